#pragma once
// The three checks that stand before anything is recorded or uploaded: the
// policy is intact, the participant's answer meets its every demand, and the
// control plane recorded consent to exactly this policy. Pure; any thread.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "DivorMacCore/ControlPlane/ConsentDecision.h"
#include "DivorMacCore/ControlPlane/ConsentPolicy.h"
#include "DivorMacCore/ControlPlane/ConsentReference.h"

inline constexpr std::size_t consentSignerNameLimit = 64;
inline constexpr std::size_t consentSignatureMaxBytes = 204800;
// The largest consent document that is shown: many times any real policy in
// both languages, and small enough that the page lays it out at once. Laying
// out grows with the bytes, with the check boxes, with the line breaks, and
// faster than any of them with the longest run of text that cannot be
// wrapped, so each has its bound.
inline constexpr std::size_t consentPolicyMaxBytes = 128 * 1024;  // of the body's canonical form
inline constexpr std::size_t consentPolicyMaxAcknowledgements = 1000;
inline constexpr std::size_t consentPolicyMaxLineBreaks = 2048;  // in all its texts together
inline constexpr std::size_t consentPolicyMaxUnbrokenBytes = 512;  // between two line-break opportunities

struct ConsentError : std::runtime_error {
    struct PolicyHashMismatch {
        std::string stated;
        std::string computed;
        bool operator==(const PolicyHashMismatch&) const = default;
    };
    struct MissingAcknowledgements {
        std::vector<std::string> ids;
        bool operator==(const MissingAcknowledgements&) const = default;
    };
    struct UnknownRetentionOption {
        std::string id;
        bool operator==(const UnknownRetentionOption&) const = default;
    };
    struct PolicyVersionMismatch {
        std::string recorded;
        std::string current;
        bool operator==(const PolicyVersionMismatch&) const = default;
    };
    struct Declined {
        bool operator==(const Declined&) const = default;
    };
    struct NoConsentRecord {
        bool operator==(const NoConsentRecord&) const = default;
    };
    struct MissingSignerName {
        bool operator==(const MissingSignerName&) const = default;
    };
    struct MissingDrawnSignature {
        bool operator==(const MissingDrawnSignature&) const = default;
    };
    struct InvalidDrawnSignature {
        bool operator==(const InvalidDrawnSignature&) const = default;
    };
    struct DrawnSignatureTooLarge {
        bool operator==(const DrawnSignatureTooLarge&) const = default;
    };
    struct PolicyTooLong {
        std::string measure;  // "bytes", "acknowledgements", "line breaks" or "unbroken bytes"
        std::size_t value = 0;
        std::size_t limit = 0;
        bool operator==(const PolicyTooLong&) const = default;
    };
    using Case = std::variant<PolicyHashMismatch, MissingAcknowledgements, UnknownRetentionOption,
                              PolicyVersionMismatch, Declined, NoConsentRecord, MissingSignerName,
                              MissingDrawnSignature, InvalidDrawnSignature, DrawnSignatureTooLarge, PolicyTooLong>;

    explicit ConsentError(Case value);
    static std::string describe(const Case& value);

    Case value;
};

namespace ConsentGate {

// The stated hash must equal the body's digest, as exact text.
void verifyPolicyIntegrity(const ConsentPolicy& policy);

// Before the participant is asked: a body beyond any of the limits above is
// refused (PolicyTooLong, the first measure over its limit), never laid out.
void verifyPolicyShowable(const ConsentPolicy& policy);

// Throws the first failing rule: declined, unknown retention option, missing
// acknowledgements, then the signer name and the drawn PNG signature where the
// policy demands them.
void requireAcceptance(const ConsentDecision& decision, const ConsentPolicy& policy);

// The record must exist and name this policy's version and stated hash.
void authorizeUpload(const std::optional<ConsentReference>& consent, const ConsentPolicy& policy);

// Standard base64 with padding; absent when any character is outside the
// alphabet (white space included) or the padding is wrong.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace ConsentGate
