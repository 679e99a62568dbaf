/*
 * Writes the five texts of a consent record as one flat JSON object and reads them back under the
 * same keys.
 */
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

ConsentReference ConsentReference::fromJSON(const nlohmann::json& object) {
    WireJSON::object(object, "consent");
    // Filled by position in the order of the struct's fields; all are strings, so a swapped pair
    // would still compile.
    return {WireJSON::requiredString(object, "consent_record_id"), WireJSON::requiredString(object, "policy_version"),
            WireJSON::requiredString(object, "policy_hash"), WireJSON::requiredString(object, "retention_option_id"),
            WireJSON::requiredString(object, "recorded_at")};
}
