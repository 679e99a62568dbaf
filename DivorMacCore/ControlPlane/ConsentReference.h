#pragma once
// The control plane's record of one consent. It travels with the collection
// from then on (authorized session, token, upload state, manifest).
#include <nlohmann/json_fwd.hpp>
#include <string>

struct ConsentReference {
    std::string consentRecordID;
    std::string policyVersion;
    std::string policyHash;
    std::string retentionOptionID;
    // The server's text; never parsed here.
    std::string recordedAt;

    bool operator==(const ConsentReference&) const = default;

    nlohmann::json toJSON() const;
    // All five members are required texts; throws WireDecodingError otherwise.
    static ConsentReference fromJSON(const nlohmann::json& json);
};
