#pragma once
// What the onboarding claim gives a participant (the identity of one
// collection with its bearer token) and the ways the control plane refuses
// it. Refusals carry the server's message for diagnostics; what the
// participant reads comes from `localizedDescription`, never from that message.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "DivorMacCore/ControlPlane/CollectionToken.h"
#include "DivorMacCore/ControlPlane/ConsentReference.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

struct OnboardingIdentity {
    std::string maskedLabel;
    std::string collectionID;
    // A secret: never logged, never put into an error text.
    std::string collectionToken;
    std::optional<std::string> expiresAt;
    std::optional<ConsentReference> existingConsent;
    std::optional<SessionTaskSnapshot> task;

    bool operator==(const OnboardingIdentity&) const = default;

    // The credential as the token stores keep it.
    CollectionToken token() const;
};

struct OnboardingError : std::runtime_error {
    // The address is not invited.
    struct NotEligible {
        std::string message;
        bool operator==(const NotEligible&) const = default;
    };
    // Too many attempts.
    struct Locked {
        std::string message;
        std::optional<std::int64_t> retryAfterSeconds;
        bool operator==(const Locked&) const = default;
    };
    // The participant's collection plan is finished.
    struct PlanComplete {
        std::string message;
        bool operator==(const PlanComplete&) const = default;
    };
    // Any other refusal.
    struct Server {
        int status;
        std::string message;
        bool operator==(const Server&) const = default;
    };
    // Refused before sending: the address is not plausible.
    struct MalformedEmail {
        bool operator==(const MalformedEmail&) const = default;
    };
    using Case = std::variant<NotEligible, Locked, PlanComplete, Server, MalformedEmail>;

    // `what()` is the Chinese participant text.
    explicit OnboardingError(Case value);

    std::string localizedDescription(bool isChinese) const;
    static std::string localizedDescription(const Case& value, bool isChinese);

    bool operator==(const OnboardingError& other) const { return value == other.value; }

    Case value;
};
