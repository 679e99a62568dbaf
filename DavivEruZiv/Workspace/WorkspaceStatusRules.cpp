/*
 * Turns a snapshot of the window's state into the texts, colours and enabled flags of the footer,
 * and leaves the snapshot unchanged. footer() asks blockingReason() first; in the overview that
 * one answer both fills the status line and disables the primary button, so the two agree. Both
 * functions test the upload exit before the overview and the overview before the form, and must
 * keep the same order. lastPreparationFailed() judges the message after normalizedStatusMessage()
 * has trimmed it, so blank text is no failure.
 */
#include "DavivEruZiv/Workspace/WorkspaceStatusRules.h"

#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Copy/CopyTask.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"

namespace WorkspaceStatusRules {
namespace {

bool exitingAfterUpload(const WorkspaceStatusState& state) {
    return state.upload && state.upload->isExitingAfterUpload;
}

std::string overviewPrimaryTitle(const WorkspaceStatusState& state, const SessionCardState& cardState) {
    // Busy is tested first, so an error still held in the upload state does not put the retry
    // title on the button while a preparation runs.
    if (state.busy) return Copy::Workspace::preparingSession();
    if (lastPreparationFailed(state)) return Copy::Setup::retryCardButton(state.card);
    return Copy::Setup::overviewButton(state.card, cardState);
}

}  // namespace

std::optional<CampaignProgressMessage> normalizedStatusMessage(
    const std::optional<CampaignProgressPresentation>& upload, bool diagnosticsMenu) {
    if (!upload || !upload->message) return std::nullopt;
    // A copy, because the hint is appended below: written into the state it would grow by one hint
    // with each call.
    CampaignProgressMessage message = *upload->message;
    if (message.wording) message.text = message.wording();
    // Without the menu the hint would name a way to copy that is not there.
    if (message.diagnosticsHint && diagnosticsMenu) message.text += "\n" + Copy::Setup::diagnosticsHint();
    // Trimmed after the hint is joined: an empty wording with a hint starts as a newline and the
    // hint, and ends as the hint alone.
    message.text = UserPerceivedText::trimmingWhitespaceAndNewlines(message.text);
    if (message.text.empty()) return std::nullopt;
    return message;
}

bool lastPreparationFailed(const WorkspaceStatusState& state) {
    const SessionCardState* cardState = state.mode.overviewState();
    if (!cardState || !cardState->isAvailable()) return false;
    // Asked without the diagnostics menu, so the message's own text decides whether there is an
    // error, not a hint added to it.
    const auto message = normalizedStatusMessage(state.upload);
    // An upload problem is the upload card's business, not the card's.
    return message && message->tone == CampaignProgressMessage::Tone::error &&
           (!state.upload || !state.upload->uploadProblem);
}

std::optional<std::string> blockingReason(const WorkspaceStatusState& state) {
    using namespace Copy::Workspace;
    if (exitingAfterUpload(state)) return quitsAfterUpload();
    if (const SessionCardState* cardState = state.mode.overviewState()) {
        if (cardState->isCompleted()) return allTasksComplete();
        if (const auto* locked = std::get_if<SessionCardState::Locked>(&cardState->value)) {
            return Copy::Task::lockReason(locked->lock);
        }
        // Tested after completed and locked: those cards keep their own reason even while
        // something is being prepared.
        if (state.busy) return preparingSession();
        return std::nullopt;
    }
    // Reached in preparation mode, as the overview branch above returns on each path. Without a
    // form there are no answers to judge, and the action stays blocked.
    if (state.form) return state.form->blockingReason;
    return tickConfirmationFirst();
}

std::optional<WorkspaceFooterFace> footer(const WorkspaceStatusState& state) {
    using namespace Copy::Workspace;
    if (!state.form) return std::nullopt;
    const std::optional<std::string> reason = blockingReason(state);

    WorkspaceFooterFace face;
    if (exitingAfterUpload(state)) {
        face.kind = WorkspaceFooterFace::Kind::exitingAfterUpload;
        face.primaryTitle = quitAfterUpload();
        face.status = {quitsAfterUpload(), Palette::sub()};
        face.note = readyToUpload();
    } else if (const SessionCardState* cardState = state.mode.overviewState()) {
        face.kind = WorkspaceFooterFace::Kind::overview;
        face.primaryTitle = overviewPrimaryTitle(state, *cardState);
        // Available, but not ready to be had as it is after a failed
        // preparation: the footer must not say all is well under the notice.
        face.status = reason                         ? WorkspaceStatusLine{*reason, Palette::sub()}
                      : lastPreparationFailed(state) ? WorkspaceStatusLine{preparationFailedStatus(), Palette::sub()}
                                                     : WorkspaceStatusLine{sessionAvailable(), Palette::ok()};
        face.note = cardState->isCompleted() ? collectionCompleteNote() : previewOpensBeforeStart();
    } else {
        face.kind = WorkspaceFooterFace::Kind::preparation;
        face.primaryTitle = startThisSession();
        face.status = state.form->status;
        face.note = answersFormSnapshot();
    }
    // A sent decision disables the button without giving a reason: an available card that is not
    // busy but decided has no reason, yet primaryEnabled is false.
    face.primaryEnabled = !reason && !state.decided;
    face.secondaryTitle = collectLater();
    face.secondaryVisible = state.mode.isPreparation();
    face.secondaryEnabled = !state.busy && !state.decided;
    return face;
}

}  // namespace WorkspaceStatusRules
