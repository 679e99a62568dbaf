#pragma once
// The final status of one recording, written into its configuration file as
// the raw text.
#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

enum class SessionStatus {
    complete,
    aborted,
    failed,
};

inline constexpr std::array<SessionStatus, 3> allSessionStatuses = {
    SessionStatus::complete, SessionStatus::aborted, SessionStatus::failed};

std::string_view rawValue(SessionStatus status);

// Exact, case-sensitive match; absent for any other text.
std::optional<SessionStatus> sessionStatusFromRawValue(std::string_view text);

// A session counts for training only when it completed and both the artifact
// validation and the capture quality gate passed.
bool permitsTrainingReady(SessionStatus status, bool artifactValidationPassed, bool qualityPassed);

// JSON is the raw text; decoding any other value throws a nlohmann::json exception.
void to_json(nlohmann::json& json, SessionStatus status);
void from_json(const nlohmann::json& json, SessionStatus& status);
