#pragma once
// The fixed vocabulary of upload states, from capture until the server calls a
// session usable for training. The raw texts are what upload records store and
// what the control plane reports.
#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

enum class UploadState {
    capturing,
    validating,
    uploadPending,
    multipartUploading,
    manifestUploaded,
    remoteVerified,
    trainingReady,
    failed,
};

inline constexpr std::array<UploadState, 8> allUploadStates = {
    UploadState::capturing,        UploadState::validating,     UploadState::uploadPending,
    UploadState::multipartUploading, UploadState::manifestUploaded, UploadState::remoteVerified,
    UploadState::trainingReady,    UploadState::failed,
};

// The normal road of one session; "failed" is off it.
inline constexpr std::array<UploadState, 7> orderedUploadPipeline = {
    UploadState::capturing,        UploadState::validating,       UploadState::uploadPending,
    UploadState::multipartUploading, UploadState::manifestUploaded, UploadState::remoteVerified,
    UploadState::trainingReady,
};

std::string_view rawValue(UploadState state);

// Exact, case-sensitive match; absent for any other text.
std::optional<UploadState> uploadStateFromRawValue(std::string_view text);

bool isTerminal(UploadState state);
bool allowsUploadRecovery(UploadState state);
bool allowsLocalRawDeletionPrompt(UploadState state);
bool isClientAuthoritative(UploadState state);

// JSON is the raw text; decoding any other value throws a nlohmann::json exception.
void to_json(nlohmann::json& json, UploadState state);
void from_json(const nlohmann::json& json, UploadState& state);
