#include "DivorMacCore/Upload/CollectionCredentialNeeds.h"

#include <optional>
#include <system_error>

#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/InterruptedRecording.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/RecoverableCollection.h"
#include "DivorMacCore/Upload/ResumeScan.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"
#include "DivorMacCore/Upload/UploadQueue.h"

namespace fs = std::filesystem;

namespace CollectionCredentialNeeds {

namespace {

// The collection whose credential the folder still needs, if any.
std::optional<std::string> neededBy(const fs::path& folder) {
    const std::string name = SessionFolderListing::folderName(folder);
    std::optional<PersistedUploadState> record;
    try {
        record = PersistedUploadState::load(folder);
    } catch (const std::exception&) {
        return name;
    }
    if (record) {
        if (record->state == UploadState::trainingReady) return std::nullopt;
        return record->collectionID;
    }
    // Not begun: as the upload queue finds them, a complete recording or one
    // that an earlier quality policy failed; or one cut short, which the
    // next launch reports.
    if (UploadQueueScanner::isLocallyComplete(folder, name) || RecoverableCollectionScanner::candidate(folder) ||
        InterruptedRecordingScanner::isInterrupted(folder)) {
        return name;
    }
    return std::nullopt;
}

}  // namespace

std::set<std::string> neededCollectionIDs(const fs::path& dataRoot) {
    std::set<std::string> needed;
    // Only a folder that is not there holds nothing: one that cannot be
    // listed may hold a recording that still needs its credential.
    const SessionFolderListing::Listing sessions =
        SessionFolderListing::list(dataRoot / ResumeScanner::sessionsDirectoryName);
    if (sessions.failure) throw FileReadError(*sessions.failure);
    for (const fs::path& entry : sessions.entries.value_or(std::vector<fs::path>{})) {
        std::error_code error;
        if (!fs::is_directory(entry, error)) continue;
        if (auto id = neededBy(entry)) needed.insert(std::move(*id));
    }
    for (const CollectionClientEvent& event : CollectionClientEventStore(dataRoot).pendingEvents()) {
        needed.insert(event.collectionID);
    }
    return needed;
}

std::vector<std::string> unneededStoredIDs(const fs::path& dataRoot, const CollectionTokenStore::Environment& environment) {
    const std::set<std::string> needed = neededCollectionIDs(dataRoot);
    std::vector<std::string> unneeded;
    for (std::string& id : CollectionTokenStore::storedCollectionIDs(environment)) {
        if (!needed.contains(id)) unneeded.push_back(std::move(id));
    }
    return unneeded;
}

std::vector<std::string> forgetUnneeded(const fs::path& dataRoot, const CollectionTokenStore::Environment& environment) {
    const std::vector<std::string> unneeded = unneededStoredIDs(dataRoot, environment);
    CollectionTokenStore::clearStores(unneeded, environment);
    return unneeded;
}

}  // namespace CollectionCredentialNeeds
