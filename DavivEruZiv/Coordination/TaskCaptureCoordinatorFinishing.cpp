// The second half of the task coordinator: what a finished recording or an
// abandoned preparation leaves behind, the progress the workspace shows, how
// it follows the uploads, and the timer that redraws the overview when a
// locked card unlocks.
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Coordination/TaskCaptureCoordinator.h"
#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Diagnostics/CaptureDiagnosticFailure.h"
#include "DavivEruZiv/Workspace/CampaignPresentationBuilder.h"
#include "DivorCaptureEngine/UnusableSessionArchive.h"
#include "DivorMacCore/Campaign/TaskSchedule.h"
#include "DivorMacCore/Foundation/SystemRandom.h"

namespace {

// The path a recorder gives when it never made a session folder.
const std::string notCreated = "Not created";

// Copies the recorder's measurements field by field into the metrics of a failure event. `finish`
// uses it only for a recording that was neither aborted nor ready for training. A field added to
// both types has to be copied here too, or its measurement never reaches the event.
CollectionClientEventMetrics metricsOf(const SessionOutcome& outcome) {
    CollectionClientEventMetrics metrics;
    metrics.actualFPS = outcome.actualFPS;
    metrics.maximumFrameIntervalMilliseconds = outcome.maximumFrameIntervalMilliseconds;
    metrics.maximumLabelAgeMilliseconds = outcome.maximumLabelAgeMilliseconds;
    metrics.abnormalFrameIntervalCount = outcome.abnormalFrameIntervalCount;
    metrics.abnormalFrameIntervalFraction = outcome.abnormalFrameIntervalFraction;
    metrics.longestAbnormalFrameIntervalStreak = outcome.longestAbnormalFrameIntervalStreak;
    metrics.abnormalLabelAgeCount = outcome.abnormalLabelAgeCount;
    metrics.abnormalLabelAgeFraction = outcome.abnormalLabelAgeFraction;
    metrics.longestAbnormalLabelAgeStreak = outcome.longestAbnormalLabelAgeStreak;
    metrics.droppedFrameCount = outcome.droppedFrameCount;
    metrics.droppedFrameFraction = outcome.droppedFrameFraction;
    metrics.longestDroppedFrameStreak = outcome.longestDroppedFrameStreak;
    metrics.videoFrames = outcome.videoFrames;
    metrics.labelRows = outcome.labelRows;
    metrics.plannedFrames = outcome.plannedFrames;
    return metrics;
}

// The number the success notice shows: the one-based place of the collection among the captured
// ones. With captured IDs a, b, c, collection b is at distance 1 and gives 2. An unlisted
// collection gets the campaign's local count, and no campaign gives 1.
long long sessionNumber(const std::optional<CollectionCampaign>& campaign, const std::string& collectionID) {
    if (!campaign) return 1;
    const auto& captured = campaign->capturedCollectionIDs;
    const auto listed = std::find(captured.begin(), captured.end(), collectionID);
    if (listed != captured.end()) return std::distance(captured.begin(), listed) + 1;
    return campaign->localCollectionCount();
}

}  // namespace

// Saves what the outcome requires first, and only then clears the capture and redraws the
// overview. Every failure returns early through `fail`, so this method does not clear the capture
// in that case.
void TaskCaptureCoordinator::finish(const SessionOutcome& outcome) {
    if (!current_) return failTaskConflict(IdentityFailureStage::persistence);
    // `collectionID` refers into this local copy, so it stays valid even if a call below changes
    // `current_`.
    const AuthorizedCapture capture = *current_;
    const std::string& collectionID = capture.session.collectionID;

    // The lifecycle may already be finalizing when the outcome arrives; the event is applied only
    // if it is not.
    if (phase() != SessionLifecycle::Phase::finalizing) {
        // An authorization whose code does not parse never reaches a
        // preparation, so no recording of it can end here.
        const std::optional<SessionCode> code = sessionCodeFromRawValue(capture.task.sessionCode);
        if (!code) return failTaskConflict(IdentityFailureStage::session);
        if (const std::exception_ptr refused = tryApply(LifecycleEvent::finalize(*code))) {
            return fail(refused, IdentityFailureStage::session);
        }
    }

    std::optional<CampaignProgressMessage> notice;
    try {
        // Tested before `trainingReady`, so an aborted recording is never recorded as captured,
        // whatever its other fields say. It sets no notice, which leaves the stored one in place.
        if (outcome.status == SessionStatus::aborted) {
            // The event is saved before the folder is moved, so an archive that throws does not
            // lose it.
            saveEvent(CollectionClientEvent::userCancelled(collectionID));
            deliverNow();
            archive(outcome, collectionID, "aborted");
        } else if (outcome.trainingReady) {
            // `record_` is dereferenced below. Without one, the throw ends in the catch of this
            // method as a persistence failure, before anything is recorded.
            if (!record_) throw RuntimeError("completed capture has no confirmed task record");
            // The marker first, then the card completion; a marker written
            // before a failed campaign save stays for the upload queue.
            repository_.recordCaptured(collectionID, std::filesystem::path(outcome.sessionPath), capture.task,
                                       *record_, startedAt_, clock_.now());
            // Read from the repository again after `recordCaptured`, so that the number reflects
            // the campaign as it stands with this recording. The closure keeps the number by value
            // and needs neither the outcome nor this coordinator.
            const long long number = sessionNumber(repository_.value(), collectionID);
            notice = CampaignProgressMessage::worded([number] { return Copy::Completion::savedInBackground(number); },
                                                     CampaignProgressMessage::Tone::success);
        } else {
            // One reason serves the diagnostic, the event and the notice; an outcome that gives
            // none counts as `unknown` in all three.
            const CollectionFailureReason reason = outcome.failureReason.value_or(CollectionFailureReason::unknown);
            // The reporter is optional, and calling an empty `std::function` would throw.
            if (reportDiagnostic_) reportDiagnostic_(CaptureDiagnosticFailure(reason), DiagnosticStage::recording);
            saveEvent(CollectionClientEvent::failed(collectionID, ClientFailureReport(reason, metricsOf(outcome))));
            deliverNow();
            archive(outcome, collectionID, "failed");
            notice = CampaignProgressMessage::worded(
                [reason] { return Copy::Completion::localValidationFailedBody(reason); },
                CampaignProgressMessage::Tone::error);
        }
    } catch (...) {
        return fail(std::current_exception(), IdentityFailureStage::persistence);
    }
    // Must come after the recording is stored, because it drops `record_` and `startedAt_`, which
    // `recordCaptured` takes.
    clearCapture();
    showOverview(notice);
}

// Does nothing unless a card is being prepared, so a call that comes after the preparation has
// ended saves no second event.
void TaskCaptureCoordinator::postpone(CollectionClientEventReason reason) {
    if (phase() != SessionLifecycle::Phase::preparing || !current_) return;
    const std::string collectionID = current_->session.collectionID;
    try {
        switch (reason) {
            case CollectionClientEventReason::userCancelled:
                saveEvent(CollectionClientEvent::userCancelled(collectionID));
                break;
            case CollectionClientEventReason::conditionsUnavailable:
                saveEvent(CollectionClientEvent::conditionsUnavailable(collectionID));
                break;
            // Any other reason throws before an event is saved or delivered, and leaves through
            // the catch below with the preparation not cleared.
            default:
                throw RuntimeError("invalid prepared-collection outcome");
        }
        deliverNow();
    } catch (...) {
        return fail(std::current_exception(), IdentityFailureStage::persistence);
    }
    // Closing the driver lets the recorder set aside a folder its preflight
    // had already made.
    clearCapture();
    showOverview();
}

// Saves the same event as a `userCancelled` postponement. If saving or delivering throws, the
// capture is not cleared here.
void TaskCaptureCoordinator::finishPreparationForExit() {
    if (phase() != SessionLifecycle::Phase::preparing || !current_) return;
    try {
        saveEvent(CollectionClientEvent::userCancelled(current_->session.collectionID));
        deliverNow();
    } catch (...) {
        return fail(std::current_exception(), IdentityFailureStage::persistence);
    }
    clearCapture();
}

void TaskCaptureCoordinator::archive(const SessionOutcome& outcome, const std::string& collectionID,
                                     const std::string& reason) {
    // Has to come first, or the marker text would be taken for a relative folder path.
    if (outcome.sessionPath == notCreated) return;
    UnusableSessionArchive::archive(std::filesystem::path(outcome.sessionPath), collectionID, reason, clock_.now(),
                                    SystemRandom::uuidString());
}

// Takes a fresh snapshot for callers that have none. `uploadChanged` passes its own to the other
// overload, so its decision about the notice and the drawing rest on the same upload state.
std::optional<CampaignProgressPresentation> TaskCaptureCoordinator::progress() const {
    if (!repository_.value()) return std::nullopt;
    return progress(uploader_.snapshot());
}

std::optional<CampaignProgressPresentation> TaskCaptureCoordinator::progress(
    const UploadActivitySnapshot& snapshot) const {
    const std::optional<CollectionCampaign>& campaign = repository_.value();
    if (!campaign || !snapshot.queue) return std::nullopt;
    std::optional<CampaignProgressMessage> message = progressMessage_;
    // The problem is shown in place of the notice, which stays stored for
    // when the problem has cleared.
    if (const std::optional<UploadProblem> problem = snapshot.problem()) {
        // The closure takes its own copy of the problem, because the optional ends with this block
        // while the message lives on.
        message = CampaignProgressMessage::worded([problem = *problem] { return problem.participantExplanation(); },
                                                  CampaignProgressMessage::Tone::error);
        message->diagnosticsHint = true;
    }
    return CampaignPresentationBuilder::progress(*campaign, snapshot, message, clock_.now(), isQuittingAfterUpload(),
                                                 clock_.calendar());
}

void TaskCaptureCoordinator::uploadChanged() {
    // While a card is prepared or recorded, upload changes are ignored here unless the application
    // is quitting after its uploads.
    if (phase() != SessionLifecycle::Phase::workspaceIdle && !isQuittingAfterUpload()) return;
    const UploadActivitySnapshot snapshot = uploader_.snapshot();
    // A queue not yet scanned proves nothing about pending uploads, so the notice stays. An error
    // notice also stays at zero pending. The reset precedes `progress`, which reads the stored
    // notice.
    if (snapshot.queue && snapshot.queue->pendingCount() == 0 && progressMessage_ &&
        progressMessage_->tone == CampaignProgressMessage::Tone::success) {
        progressMessage_.reset();
    }
    if (!workspace_) return;
    if (const std::optional<CampaignProgressPresentation> presentation = progress(snapshot)) {
        workspace_->updateUpload(*presentation);
    }
}

// Cancels the earlier timer before any check, so at most one refresh is pending, and none remains
// when the workspace is not idle or no lock is left to wait for.
void TaskCaptureCoordinator::scheduleUnlock(Date now) {
    cancelUnlock();
    if (phase() != SessionLifecycle::Phase::workspaceIdle) return;
    const std::optional<CollectionCampaign>& campaign = repository_.value();
    if (!campaign || !campaign->task) return;
    const SessionTaskSnapshot& task = *campaign->task;
    const TaskPlan plan = TaskPlan::make(task.cardCodes(), task.planVersion, task.participantNo);
    const std::optional<Date> unlock =
        TaskSchedule::nextAutomaticUnlock(plan, campaign->cardCompletions, now, clock_.calendar());
    if (!unlock) return;
    // Just after the unlock instant; one already due refreshes at once.
    const double delay = std::max(std::chrono::duration<double>(*unlock - now).count() + 0.1, 0.1);
    const QPointer<TaskCaptureCoordinator> self(this);
    // The pointer turns null once the coordinator is destroyed. The phase is tested again when the
    // timer fires, since a preparation may have begun meanwhile. An unlock 30 seconds ahead runs
    // after 30.1 seconds; one 5 seconds past gives -4.9, raised to 0.1.
    unlockRefresh_ = scheduler_.schedule(delay, [self] {
        if (self && self->phase() == SessionLifecycle::Phase::workspaceIdle) self->showOverview();
    });
}
