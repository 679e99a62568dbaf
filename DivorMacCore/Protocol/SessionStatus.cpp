/*
 * Converts the recording status to and from text and JSON, with both decoders relying on the
 * spellings in rawValue.
 */
#include "DivorMacCore/Protocol/SessionStatus.h"

#include <nlohmann/json.hpp>
#include <string>

std::string_view rawValue(SessionStatus status) {
    switch (status) {
    case SessionStatus::complete: return "complete";
    case SessionStatus::aborted: return "aborted";
    case SessionStatus::failed: return "failed";
    }
    // A value outside the enum reads as "failed", so it cannot pass for a completed session.
    return "failed";
}

std::optional<SessionStatus> sessionStatusFromRawValue(std::string_view text) {
    for (const SessionStatus status : allSessionStatuses) {
        if (rawValue(status) == text) return status;
    }
    return std::nullopt;
}

bool permitsTrainingReady(SessionStatus status, bool artifactValidationPassed, bool qualityPassed) {
    return status == SessionStatus::complete && artifactValidationPassed && qualityPassed;
}

void to_json(nlohmann::json& json, SessionStatus status) { json = std::string(rawValue(status)); }

void from_json(const nlohmann::json& json, SessionStatus& status) {
    // A JSON value that is not a string already throws here, as a type error.
    const std::string text = json.get<std::string>();
    const auto decoded = sessionStatusFromRawValue(text);
    // Throwing before the assignment leaves the caller's status unchanged.
    if (!decoded) throw nlohmann::json::out_of_range::create(403, "unknown session status " + text, &json);
    status = *decoded;
}
