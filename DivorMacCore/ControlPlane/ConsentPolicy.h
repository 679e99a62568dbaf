#pragma once
// The consent document the control plane issues, and the digest that proves
// the body shown and accepted here is byte for byte the one it issued: the
// lowercase hex SHA-256 of the body's canonical JSON. Nothing is validated on
// construction or decoding; the consent gate is the only judge. Values and
// pure functions; any thread.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ConsentPolicy {
    struct RetentionOption {
        std::string id;
        std::string title;
        std::string detail;
        std::string tradeoff;
        bool operator==(const RetentionOption&) const = default;
    };

    struct Acknowledgement {
        std::string id;
        std::string text;
        bool operator==(const Acknowledgement&) const = default;
    };

    struct SignatureRequirement {
        bool required = false;
        bool legalNameRequired = false;
        bool drawnSignatureRequired = false;
        std::string statement;
        bool operator==(const SignatureRequirement&) const = default;
    };

    struct Body {
        std::string version;
        std::string purpose;
        std::vector<std::string> uploadedArtifacts;
        std::string retentionDefaultID;
        std::vector<RetentionOption> retentionOptions;
        std::string deletionDescription;
        std::string sharedModelNotice;
        std::vector<Acknowledgement> requiredAcknowledgements;
        std::optional<std::string> collectingParty;
        std::optional<std::string> dataLocation;
        std::optional<std::string> licenseGrant;
        std::optional<std::string> compensation;
        std::optional<SignatureRequirement> signature;
        bool operator==(const Body&) const = default;
    };

    // Keeps the stated hash as given.
    ConsentPolicy(std::string hash, Body body);
    // States the body's own digest.
    explicit ConsentPolicy(Body body);

    std::string hash;
    Body body;

    bool operator==(const ConsentPolicy&) const = default;

    // The canonical bytes: compact, keys sorted by bytes, optional members left
    // out when absent, "/" and non-ASCII written raw, control characters
    // escaped (\b \f \n \r \t, others as \u00xx in lowercase hex).
    static std::string canonicalData(const Body& body);
    // Lowercase hex SHA-256 of canonicalData; always 64 characters.
    static std::string hashOf(const Body& body);
    std::string computedHash() const;

    const std::string& version() const { return body.version; }
    const std::string& purpose() const { return body.purpose; }
    const std::vector<std::string>& uploadedArtifacts() const { return body.uploadedArtifacts; }
    const std::string& retentionDefaultID() const { return body.retentionDefaultID; }
    const std::vector<RetentionOption>& retentionOptions() const { return body.retentionOptions; }
    const std::string& deletionDescription() const { return body.deletionDescription; }
    const std::string& sharedModelNotice() const { return body.sharedModelNotice; }
    const std::vector<Acknowledgement>& requiredAcknowledgements() const { return body.requiredAcknowledgements; }
    const std::optional<std::string>& collectingParty() const { return body.collectingParty; }
    const std::optional<std::string>& dataLocation() const { return body.dataLocation; }
    const std::optional<std::string>& licenseGrant() const { return body.licenseGrant; }
    const std::optional<std::string>& compensation() const { return body.compensation; }
    const std::optional<SignatureRequirement>& signature() const { return body.signature; }

    bool requiresSignerName() const;
    bool requiresDrawnSignature() const;
    // The first offered option with exactly this id.
    std::optional<RetentionOption> retentionOption(std::string_view id) const;

    // {"hash": ..., "body": {...}}; decoding keeps the stated hash unchecked and
    // throws WireDecodingError on a missing member or a wrong JSON type.
    nlohmann::json toJSON() const;
    static ConsentPolicy fromJSON(const nlohmann::json& json);
    static nlohmann::json bodyJSON(const Body& body);
    static Body bodyFromJSON(const nlohmann::json& json);
};
