/*
 * Counts each pending collection of a snapshot at most once, by matching its id against the
 * recorded failures and the blocked sign-ins.
 */
#include "DavivEruZiv/Services/UploadWaiting.h"

#include <variant>

namespace UploadWaiting {
namespace {

const UploadProblem* failureOf(const UploadActivitySnapshot& uploads, const QueuedCollection& collection) {
    const auto found = uploads.failures.find(collection.collectionID);
    return found == uploads.failures.end() ? nullptr : &found->second;
}

}  // namespace

WaitingUploads of(const UploadActivitySnapshot& uploads, bool eventsWait) {
    WaitingUploads waiting;
    waiting.events = eventsWait;
    // Without a scanned queue only the events flag is set; the rest keeps its defaults.
    if (!uploads.queue) return waiting;
    waiting.folderUnreadable = uploads.queue->sessionsUnreadable.has_value();
    for (const QueuedCollection& collection : uploads.queue->pending) {
        const UploadProblem* failure = failureOf(uploads, collection);
        // Tested before the sign-in block, so a foreign recording is left out even when its id is
        // also blocked.
        if (failure != nullptr && isOfAnotherCollection(*failure)) continue;
        if (uploads.authorizationBlocked.contains(collection.collectionID)) {
            // Wins over a recorded failure: a blocked collection whose failure is not retried
            // counts here, not as held for review.
            ++waiting.awaitingSignIn;
        } else if (failure != nullptr && !failure->canRetryAutomatically()) {
            ++waiting.heldForReview;
        } else {
            ++waiting.uploading;
        }
    }
    return waiting;
}

bool isOfAnotherCollection(const UploadProblem& problem) {
    const auto* local = std::get_if<UploadProblem::LocalData>(&problem.value);
    return local != nullptr && local->why == UploadProblem::LocalData::Why::foreignRecording;
}

}  // namespace UploadWaiting
