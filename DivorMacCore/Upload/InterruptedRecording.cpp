#include "DivorMacCore/Upload/InterruptedRecording.h"

#include <nlohmann/json.hpp>

#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

bool isText(const nlohmann::json& object, const char* key, const std::string& expected) {
    const auto member = object.find(key);
    return member != object.end() && member->is_string() && member->get<std::string>() == expected;
}

}  // namespace

namespace InterruptedRecordingScanner {

bool isInterrupted(const fs::path& folder) {
    std::error_code error;
    if (fs::symlink_status(folder, error).type() != fs::file_type::directory) return false;
    const std::string name = SessionFolderListing::folderName(folder);
    if (!CollectionSessionIdentity::isSafePathComponent(name)) return false;
    // A final verdict, an upload or a marker: some other step owns the folder.
    for (const std::string& owned : {std::string("config.json"), PersistedUploadState::fileName,
                                     PendingUploadMarker::fileName}) {
        if (present(folder / owned)) return false;
    }
    const auto partial = SessionFolderListing::readObject(folder / "config.partial.json");
    if (!partial) return false;
    // The standalone recorder's folders carry no task and belong to no
    // collection of the participant's.
    const auto task = partial->find("task");
    return isText(*partial, "status", "recording") && isText(*partial, "session_id", name) &&
           task != partial->end() && task->is_object();
}

std::vector<fs::path> candidates(const fs::path& dataRoot) {
    const auto entries = SessionFolderListing::visibleEntries(dataRoot / "sessions" / "");
    if (!entries) return {};
    std::vector<fs::path> found;
    for (const auto& entry : *entries) {
        if (isInterrupted(entry)) found.push_back(entry);
    }
    return found;
}

}  // namespace InterruptedRecordingScanner
