/*
 * Picks from one snapshot the single problem to show, and the queued upload behind it when that
 * problem is retried automatically.
 */
#include "DavivEruZiv/Services/UploadActivitySnapshot.h"

std::optional<UploadProblem> UploadActivitySnapshot::problem() const {
    if (!authorizationBlocked.empty()) return UploadProblem::authorization();
    if (eventQueueProblem) return eventQueueProblem;
    if (!failures.empty()) return failures.begin()->second;
    return std::nullopt;
}

std::optional<QueuedCollection> UploadActivitySnapshot::waitingUpload() const {
    // Mirrors the order of problem(): past this line, failures.begin() is the very entry that
    // problem() returns.
    if (active || !queue || !authorizationBlocked.empty() || eventQueueProblem || failures.empty()) return std::nullopt;
    const auto& [collectionID, failure] = *failures.begin();
    if (!failure.canRetryAutomatically()) return std::nullopt;
    for (const QueuedCollection& item : queue->pending) {
        if (item.collectionID == collectionID) return item;
    }
    return std::nullopt;
}
