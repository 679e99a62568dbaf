#include "DivorMacCore/Upload/InterruptedRecording.h"

#include <nlohmann/json.hpp>

#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"
#include "DivorMacCore/Protocol/SessionValidator.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/RecoverableCollection.h"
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

bool isRecordingEntryRegular(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// What the recorder leaves between locking a new folder and writing its first
// configuration: labels.csv with its header and no row (rows follow the
// configuration), perhaps timing.csv, and the temporaries of an atomic write
// that a crash cut short; labels.csv itself may be only such a temporary, with
// part of its header. labels.csv and its temporary are written only once the
// recorder holds the folder's lock, so a folder without either may be one
// whose recorder has made it and not locked it yet. Anything else in the
// folder, and it is no such folder.
bool holdsOnlyAnUnstartedRecording(const fs::path& folder) {
    const std::string header = std::string(SessionValidator::labelsHeader) + "\n";
    // Only a file as short as the header can be one, so no more is read; a
    // link or anything but a regular file is not read at all.
    const auto readLabels = [&](const fs::path& file) { return SessionFolderListing::readWhole(file, header.size()); };
    bool labelsWritten = false;
    std::error_code error;
    fs::directory_iterator entry(folder, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!isRecordingEntryRegular(entry->path())) return false;
        if (name == "labels.csv") {
            if (readLabels(entry->path()) != header) return false;
            labelsWritten = true;
        } else if (name.starts_with(".labels.csv.tmp-")) {
            const auto part = readLabels(entry->path());
            if (!part || !header.starts_with(*part)) return false;
            labelsWritten = true;
        } else if (name != "timing.csv" && !name.starts_with(".timing.csv.tmp-") &&
                   !name.starts_with(".config.partial.json.tmp-")) {
            return false;
        }
    }
    return !error && labelsWritten;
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
    if (!present(folder / "config.partial.json")) {
        // No configuration says whose recording this was: only a folder named
        // as the control plane names collections is the participant's (the
        // standalone recorder names its folders by their start time).
        return RecoverableCollectionScanner::isCollectionFolderName(name) && holdsOnlyAnUnstartedRecording(folder);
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
