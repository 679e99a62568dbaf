/*
 * Turns upload states into their raw texts and back, and answers yes-or-no questions about a
 * state. One switch holds the texts; the reverse lookup and both JSON hooks go through it, so a
 * text changed there changes what is written and what is accepted together.
 */
#include "DivorMacCore/Upload/UploadState.h"

#include <nlohmann/json.hpp>
#include <string>

std::string_view rawValue(UploadState state) {
    switch (state) {
    case UploadState::capturing: return "capturing";
    case UploadState::validating: return "validating";
    case UploadState::uploadPending: return "upload_pending";
    case UploadState::multipartUploading: return "multipart_uploading";
    case UploadState::manifestUploaded: return "manifest_uploaded";
    case UploadState::remoteVerified: return "remote_verified";
    case UploadState::trainingReady: return "training_ready";
    case UploadState::failed: return "failed";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "failed";
}

std::optional<UploadState> uploadStateFromRawValue(std::string_view text) {
    // A state left out of this array could still be written but would no longer be read back.
    for (const UploadState state : allUploadStates) {
        if (rawValue(state) == text) return state;
    }
    return std::nullopt;
}

bool isTerminal(UploadState state) { return state == UploadState::trainingReady; }

bool allowsUploadRecovery(UploadState state) {
    return state == UploadState::uploadPending || state == UploadState::multipartUploading;
}

bool allowsLocalRawDeletionPrompt(UploadState state) {
    return state == UploadState::remoteVerified || state == UploadState::trainingReady;
}

// Until the server has verified an upload, the client's record is the truth.
bool isClientAuthoritative(UploadState state) {
    return state != UploadState::remoteVerified && state != UploadState::trainingReady;
}

void to_json(nlohmann::json& value, UploadState state) { value = std::string(rawValue(state)); }

void from_json(const nlohmann::json& value, UploadState& state) {
    const std::string text = value.get<std::string>();
    const auto decoded = uploadStateFromRawValue(text);
    // Thrown before the assignment, so the caller's state keeps its old value; a JSON value that
    // is not a string already throws in get above.
    if (!decoded) throw nlohmann::json::out_of_range::create(403, "unknown upload state " + text, &value);
    state = *decoded;
}
