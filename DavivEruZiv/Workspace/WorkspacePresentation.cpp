/*
 * Chooses the text for an empty camera preview and the hint for a disabled form. Both functions
 * are chains of early returns without stored state, so the order of the tests is the priority of
 * the messages, and moving one changes what is shown when several conditions hold.
 */
#include "DavivEruZiv/Workspace/WorkspacePresentation.h"

#include "DavivEruZiv/Copy/CameraFailurePresentation.h"
#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"

namespace WorkspacePresentation {

std::string emptyPreviewMessage(const WorkspaceMode& mode, bool exitingAfterUpload, bool diagnosticsMenu,
                                const std::optional<WorkspacePreviewCamera::Failure>& failure) {
    using namespace Copy::Workspace;
    if (exitingAfterUpload) return cameraOffWhileUploading();
    // Preparation has no overview state and skips both tests, as an available card passes them;
    // these two cases go on to the camera failure.
    if (const SessionCardState* state = mode.overviewState()) {
        if (state->isCompleted()) return cameraOffCollectionComplete();
        if (!state->isAvailable()) return cameraOffUntilOpen();
    }
    // This text is the same with or without the Diagnostics menu, so diagnosticsMenu is not
    // consulted.
    if (failure && failure->reason == CaptureErrorReason::cameraPermissionDenied) {
        return CameraFailurePresentation::text(CaptureErrorReason::cameraPermissionDenied);
    }
    // Not "unavailable, this does not block the session": preparing it
    // would meet the same program.
    if (failure && CameraFailurePresentation::cameraInUseElsewhere(failure->diagnostics)) {
        return CameraFailurePresentation::text(failure->reason,
                                               diagnosticsMenu ? CameraFailurePresentation::DiagnosticsCopy::offered
                                                               : CameraFailurePresentation::DiagnosticsCopy::unavailable,
                                               failure->diagnostics);
    }
    return diagnosticsMenu ? Copy::Setup::previewUnavailable() : Copy::Setup::previewUnavailableLine();
}

std::optional<std::string> formDisabledHint(const SessionCard& card, const WorkspaceMode& mode, bool busy,
                                            bool lastPreparationFailed) {
    using namespace Copy::Workspace;
    // Busy comes first because it disables the form in preparation too, where the next test would
    // return no hint.
    if (busy) return preparingSession();
    const SessionCardState* state = mode.overviewState();
    if (!state) return std::nullopt;
    if (state->isCompleted()) return campaignCompleteHint();
    if (!state->isAvailable()) return sessionNotOpenHint();
    if (lastPreparationFailed) return Copy::Setup::prepareAgainToFill(card.code);
    return Copy::Setup::prepareToFill(card.code);
}

}  // namespace WorkspacePresentation
