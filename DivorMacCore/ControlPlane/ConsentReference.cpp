#include "DivorMacCore/ControlPlane/ConsentReference.h"

#include <nlohmann/json.hpp>

#include "DivorMacCore/Foundation/WireJSON.h"

nlohmann::json ConsentReference::toJSON() const {
    return nlohmann::json{{"consent_record_id", consentRecordID},
                          {"policy_version", policyVersion},
                          {"policy_hash", policyHash},
                          {"retention_option_id", retentionOptionID},
                          {"recorded_at", recordedAt}};
}

ConsentReference ConsentReference::fromJSON(const nlohmann::json& json) {
    WireJSON::object(json, "consent");
    return {WireJSON::requiredString(json, "consent_record_id"), WireJSON::requiredString(json, "policy_version"),
            WireJSON::requiredString(json, "policy_hash"), WireJSON::requiredString(json, "retention_option_id"),
            WireJSON::requiredString(json, "recorded_at")};
}
