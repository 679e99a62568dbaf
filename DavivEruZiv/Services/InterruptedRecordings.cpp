#include "DavivEruZiv/Services/InterruptedRecordings.h"

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "DivorCaptureEngine/UnusableSessionArchive.h"
#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/SystemRandom.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/InterruptedRecording.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"
#include "DivorMacCore/Upload/SessionFolderLock.h"

namespace InterruptedRecordings {
namespace {

namespace fs = std::filesystem;

// Hands every interrupted recording under `dataRoot` whose lock no other
// process holds to `take`, with the lock held. Only a folder that looks
// interrupted is locked, so an uploader of another process is never refused
// a folder this scan merely passes; it is looked at again under the lock,
// since a recorder that ended in between would otherwise be taken for a
// crash. A folder that cannot be locked goes to `unlocked` with the reason.
void forEachUnheld(const fs::path& dataRoot, const std::function<void(const fs::path&)>& take,
                   const std::function<void(const fs::path&, const std::exception&)>& unlocked) {
    const auto entries = SessionFolderListing::visibleEntries(dataRoot / "sessions" / "");
    if (!entries) return;
    for (const fs::path& folder : *entries) {
        if (!InterruptedRecordingScanner::isInterrupted(folder)) continue;
        try {
            const std::optional<SessionFolderLock> lock = SessionFolderLock::tryAcquire(folder);
            // Held: another process of ours is recording or uploading it.
            if (lock && InterruptedRecordingScanner::isInterrupted(folder)) take(folder);
        } catch (const FileReadError& error) {
            // Only the lock throws this; `take` answers for its own failures.
            unlocked(folder, error);
        }
    }
}

}  // namespace

std::vector<fs::path> find(const fs::path& dataRoot) {
    std::vector<fs::path> found;
    // A folder that cannot be opened is not one setAside would take.
    forEachUnheld(dataRoot, [&](const fs::path& folder) { found.push_back(folder); },
                  [](const fs::path&, const std::exception&) {});
    return found;
}

std::vector<std::string> setAside(const fs::path& dataRoot, std::chrono::system_clock::time_point now) {
    return setAside(dataRoot, CollectionClientEventStore(dataRoot), now);
}

std::vector<std::string> setAside(const fs::path& dataRoot, const CollectionClientEventStoring& events,
                                  std::chrono::system_clock::time_point now) {
    std::vector<std::string> setAsideIDs;
    // The outbox is read once, at the first folder to set aside, and kept up
    // to date here: asking it afresh for every folder read every stored event
    // again, which made a start over many leftovers cost the square of them.
    std::optional<std::set<std::string>> reported;
    forEachUnheld(
        dataRoot,
        [&](const fs::path& folder) {
            const std::string collectionID = SessionFolderListing::folderName(folder);
            try {
                if (!reported) {
                    // Kept only once the whole outbox was read: a set half
                    // filled by a failed read would have the next folder's
                    // event saved a second time.
                    std::set<std::string> read;
                    for (const CollectionClientEvent& event : events.pendingEvents()) {
                        read.insert(event.collectionID);
                    }
                    reported = std::move(read);
                }
                // The event first: a folder set aside without it would never
                // be reported. One saved by a launch whose move then failed is
                // not saved twice.
                const std::string identifier = SystemRandom::uuidString();
                if (!reported->contains(collectionID)) {
                    events.save(CollectionClientEvent(CollectionClientEvent::makeEventID(identifier), collectionID,
                                                      CollectionClientEventOutcome::failed,
                                                      CollectionClientEventReason::unknown, std::nullopt));
                    reported->insert(collectionID);
                }
                const auto archived =
                    UnusableSessionArchive::archive(folder, collectionID, archiveReason, now, identifier);
                Log::app("interrupted recording " + collectionID + " set aside as " +
                         Log::escaped(archived.filename().string()));
                setAsideIDs.push_back(collectionID);
            } catch (const std::exception& error) {
                Log::app("interrupted recording " + collectionID +
                         " could not be set aside: " + Log::escaped(error.what()));
            }
        },
        [](const fs::path& folder, const std::exception& error) {
            Log::app("interrupted recording " + SessionFolderListing::folderName(folder) +
                     " could not be set aside: " + Log::escaped(error.what()));
        });
    return setAsideIDs;
}

}  // namespace InterruptedRecordings
