/*
 * Chooses the words, bar and button for one upload state. The checks run from top to bottom and
 * each returns a finished face, so their order is the ranking, and the closing lines are reached
 * only when no check held. Nothing is kept between calls. The helper for the bar serves both a
 * running upload and one that stopped on the way.
 */
#include "DavivEruZiv/Workspace/UploadCardFace.h"

#include <algorithm>

#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"

namespace {

// Confirmed parts over all parts: 3 of 12 gives 0.25. A total below 1 gives no fraction, which
// also keeps the division from meeting a zero, and the clamp holds a count above the total at 1.0.
std::optional<double> activeBar(const CampaignUploadPresentation& upload) {
    if (upload.totalParts < 1) return std::nullopt;
    const double fraction = static_cast<double>(upload.confirmedParts) / upload.totalParts;
    return std::clamp(fraction, 0.0, 1.0);
}

}  // namespace

UploadCardFace UploadCardFace::of(const CampaignProgressPresentation& presentation) {
    using namespace Copy::Workspace;
    // A fresh face has an empty bar and no button, so a branch that sets neither shows exactly
    // that.
    UploadCardFace face;
    // The session being uploaded is one of the pending ones.
    const int waiting = std::max(presentation.pendingCount - 1, 0);
    if (const auto& upload = presentation.activeUpload) {
        face.bar = activeBar(*upload);
        if (upload->awaitingServerConfirmation) {
            face.which = Case::verifying;
            face.title = Copy::Completion::serverConfirmationTitle(upload->sessionNumber);
            face.detail = Copy::Completion::serverConfirmationDetail(waiting);
        } else {
            face.which = Case::uploading;
            face.title = Copy::Completion::backgroundUploadTitle(upload->sessionNumber);
            // With 4 of 10 parts confirmed the text gets 4 and 6; the remainder stops at 0 if more
            // parts are confirmed than the total names.
            face.detail = Copy::Completion::uploadQueueDetail(
                upload->confirmedParts, std::max(upload->totalParts - upload->confirmedParts, 0), waiting);
        }
        return face;
    }
    if (presentation.uploadRequiresSignIn) {
        face.which = Case::signInRequired;
        face.title = signInAgainTitle();
        face.detail = signInAgainDetail();
        return face;
    }
    if (presentation.uploadInterrupted) {
        face.which = Case::interrupted;
        const auto& problem = presentation.uploadProblem;
        face.title = problem ? problem->shortTitle() : uploadPausedTitle();
        face.detail = problem ? problem->shortDetail() : uploadPausedDetail();
        face.button = retryUpload();
        // Parts the server confirmed stay confirmed while the upload waits
        // for the connection: the card keeps showing them.
        if (const auto& stopped = presentation.waitingUpload; stopped && stopped->totalParts >= 1) {
            face.bar = activeBar(*stopped);
            // The counts go first and the reason for the stop follows on a line of its own, so the
            // detail set above must already be in place here.
            face.detail = Copy::Completion::uploadQueueDetail(
                              stopped->confirmedParts, std::max(stopped->totalParts - stopped->confirmedParts, 0),
                              waiting) +
                          "\n" + face.detail;
        }
        return face;
    }
    if (const auto& problem = presentation.sessionsUnreadable) {
        face.which = Case::unreadable;
        face.title = sessionsUnreadableTitle();
        face.detail = sessionsUnreadableDetail(*problem);
        return face;
    }
    if (presentation.pendingCount >= 1) {
        face.which = Case::queued;
        face.title = Copy::Completion::queuedUploadTitle(presentation.pendingCount);
        face.detail = readyToUpload();
        face.button = uploadNow();
        return face;
    }
    if (presentation.localCount > 0) {
        face.which = Case::allUploaded;
        face.title = allUploadedTitle();
        face.detail = allUploadedDetail();
        face.bar = 1.0;
        return face;
    }
    face.which = Case::idle;
    face.title = nothingWaitingTitle();
    face.detail = nothingWaitingDetail();
    return face;
}
