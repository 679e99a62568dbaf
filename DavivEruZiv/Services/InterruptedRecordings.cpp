#include "DavivEruZiv/Services/InterruptedRecordings.h"

#include <exception>
#include <optional>

#include "DivorCaptureEngine/UnusableSessionArchive.h"
#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SystemRandom.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/InterruptedRecording.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"
#include "DivorMacCore/Upload/SessionFolderLock.h"

namespace InterruptedRecordings {

std::vector<std::filesystem::path> find(const std::filesystem::path& dataRoot) {
    std::vector<std::filesystem::path> found;
    for (const std::filesystem::path& folder : InterruptedRecordingScanner::candidates(dataRoot)) {
        try {
            const std::optional<SessionFolderLock> lock = SessionFolderLock::tryAcquire(folder);
            if (lock && InterruptedRecordingScanner::isInterrupted(folder)) found.push_back(folder);
        } catch (const std::exception&) {
            // A folder that cannot be opened is not one setAside would take.
        }
    }
    return found;
}

std::vector<std::string> setAside(const std::filesystem::path& dataRoot, std::chrono::system_clock::time_point now) {
    std::vector<std::string> setAsideIDs;
    for (const std::filesystem::path& folder : InterruptedRecordingScanner::candidates(dataRoot)) {
        const std::string collectionID = SessionFolderListing::folderName(folder);
        try {
            const std::optional<SessionFolderLock> lock = SessionFolderLock::tryAcquire(folder);
            // Held: another process of ours is recording or uploading it.
            if (!lock || !InterruptedRecordingScanner::isInterrupted(folder)) continue;
            // The event first: a folder set aside without it would never be
            // reported. One saved by a launch whose move then failed is not
            // saved twice.
            CollectionClientEventStore events(dataRoot);
            const std::string identifier = SystemRandom::uuidString();
            if (!events.hasPendingEvent(collectionID)) {
                events.save(CollectionClientEvent(CollectionClientEvent::makeEventID(identifier), collectionID,
                                                  CollectionClientEventOutcome::failed,
                                                  CollectionClientEventReason::unknown, std::nullopt));
            }
            const auto archived = UnusableSessionArchive::archive(folder, collectionID, archiveReason, now, identifier);
            Log::app("interrupted recording " + collectionID + " set aside as " +
                     Log::escaped(archived.filename().string()));
            setAsideIDs.push_back(collectionID);
        } catch (const std::exception& error) {
            Log::app("interrupted recording " + collectionID +
                     " could not be set aside: " + Log::escaped(error.what()));
        }
    }
    return setAsideIDs;
}

}  // namespace InterruptedRecordings
