/*
 * Runs the workspace page: it holds the content last applied, pushes it into the page's views and
 * turns the participant's clicks into outcomes for the receiver in the hooks. apply takes new
 * content, and show builds the page on first use. From then on applyPresentation refreshes the
 * whole page, refreshInteraction what depends on the busy and decided flags, and refreshFooter the
 * footer alone. preparingCapture_ marks a capture being prepared, decided_ an outcome already
 * given; either one closes the form and the sidebar's actions, and apply clears both.
 */
#include "DavivEruZiv/Workspace/SessionSetupWindowController.h"

#include <utility>

#include <QDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>

#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/Windows/ApplicationMenus.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/Windows/PendingQuitAlert.h"
#include "DavivEruZiv/Windows/PlainTextAlert.h"
#include "DavivEruZiv/Workspace/TaskSidebarView.h"
#include "DavivEruZiv/Workspace/WorkspaceFooterView.h"
#include "DavivEruZiv/Workspace/WorkspaceFormColumn.h"
#include "DavivEruZiv/Workspace/WorkspaceHeaderView.h"
#include "DavivEruZiv/Workspace/WorkspaceLayoutView.h"
#include "DavivEruZiv/Workspace/WorkspaceNoticeView.h"
#include "DavivEruZiv/Workspace/WorkspacePresentation.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewColumn.h"

namespace {

// A mode with no overview state counts as not completed.
bool isCompletedOverview(const WorkspaceMode& mode) {
    const SessionCardState* state = mode.overviewState();
    return state && state->isCompleted();
}

}  // namespace

// A null host or an empty clock is replaced here, so the other methods use both without a check.
SessionSetupWindowController::SessionSetupWindowController(TaskWorkspaceContent content, Hooks hooks,
                                                           bool showsUpdateControl, ClientSupportInfo supportInfo,
                                                           std::shared_ptr<ParticipantWindowHost> host, Clock now)
    : content_(std::move(content)),
      hooks_(std::move(hooks)),
      showsUpdateControl_(showsUpdateControl),
      supportInfo_(std::move(supportInfo)),
      host_(host ? std::move(host) : std::make_shared<ParticipantWindowHost>()),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

SessionSetupWindowController::~SessionSetupWindowController() {
    // The page is the controller's; the host only shows it.
    delete view_.data();
}

// The first call builds and fills the page. Later calls only bring it back and leave its content
// as it is, which is why apply refreshes an existing page itself.
void SessionSetupWindowController::show() {
    if (view_) {
        // Another page may have been shown meanwhile.
        if (view_->window() != host_->window()) {
            present();
            startKeyboardOnTheWork();
        }
        host_->bringToFront();
        return;
    }
    build();
    present();
    applyPresentation();
    // Comes after applyPresentation, which sets what is enabled: a control still disabled would be
    // passed over.
    startKeyboardOnTheWork();
}

void SessionSetupWindowController::startKeyboardOnTheWork() {
    if (!view_) return;
    // Set while the window may not have the keyboard yet: it is the focus
    // the window gives the page once it has, instead of its first stop.
    const auto takes = [](const QWidget* widget) {
        // Visibility is asked relative to the window, so a control counts even while the window
        // itself is still hidden.
        return widget != nullptr && widget->isEnabled() && widget->isVisibleTo(widget->window()) &&
               (widget->focusPolicy() & Qt::TabFocus) != 0;
    };
    if (content_.mode.isPreparation()) {
        WorkspaceFormColumn* form = view_->form();
        // The form's controls are made after the rest of the window, so they
        // lie further round its focus chain: the first met is the first field.
        for (QWidget* stop = form->nextInFocusChain(); stop != form; stop = stop->nextInFocusChain()) {
            // The scroll area lies inside the form and can take the focus itself; without this
            // test it could be chosen in place of a field.
            if (form->isAncestorOf(stop) && takes(stop) && stop != static_cast<QWidget*>(form->scroll())) {
                stop->setFocus(Qt::OtherFocusReason);
                return;
            }
        }
    }
    // Reached outside a preparation, and in one whose form has no control to offer. Without a
    // usable primary button the focus stays where it is.
    if (QWidget* primary = view_->footer()->primary(); takes(primary)) primary->setFocus(Qt::OtherFocusReason);
}

void SessionSetupWindowController::build() {
    // The callbacks hold a guarded pointer rather than this, so one that runs after the controller
    // is gone does nothing.
    const QPointer<SessionSetupWindowController> self(this);
    view_ = new WorkspaceLayoutView(content_.card, content_.task, supportInfo_, [self] {
        if (self) self->applyPresentation();
    });
    view_->header()->onUpdate = [self] {
        if (self) self->checkForUpdatesTapped();
    };
    // An upload request goes straight to its hook. It is no outcome, so decided_ stays as it is
    // and the page remains in use.
    view_->sidebar()->onUpload = [self] {
        if (self && self->hooks_.onUploadRequested) self->hooks_.onUploadRequested();
    };
    view_->sidebar()->onSignOut = [self] {
        if (self) self->presentSwitchEmailConfirmation();
    };
    view_->footer()->onStart = [self] {
        if (self) self->startTapped();
    };
    view_->footer()->onPostpone = [self] {
        if (self) self->postponeTapped();
    };
    view_->form()->onValidationChanged = [self] {
        if (self) self->refreshFooter();
    };
}

void SessionSetupWindowController::present() {
    const QPointer<SessionSetupWindowController> self(this);
    host_->present(view_, q(Copy::Workspace::windowTitle()), ParticipantWindowHost::Placement::workspace(), [self] {
        // With the controller gone the answer is true, the same that closeRequested gives after a
        // decision.
        return self ? self->closeRequested() : true;
    });
}

// Tells whether the form's answers belong to something else now. Attempt 2 of the same card after
// attempt 1 resets them; new advisories or a changed camera flag during one preparation do not.
// Leaving a preparation for the same card's overview does not reset either, but the next
// preparation does.
bool SessionSetupWindowController::draftResets(const TaskWorkspaceContent& current, const TaskWorkspaceContent& next) {
    const bool preparationBegins = !current.mode.isPreparation() && next.mode.isPreparation();
    return preparationBegins || next.card.code != current.card.code || next.task.attempt != current.task.attempt ||
           next.task.participantNo != current.task.participantNo;
}

void SessionSetupWindowController::apply(const TaskWorkspaceContent& content) {
    // Must run before content_ is overwritten, as it compares the old content with the new. The
    // local copy below is needed because applyPresentation clears the member.
    resetDraftOnApply_ = draftResets(content_, content);
    const bool newStage = resetDraftOnApply_;
    content_ = content;
    decided_ = false;
    preparingCapture_ = false;
    const bool existed = view_;
    show();
    // show has already applied the presentation if it had to build the page; only a page that
    // existed needs it here.
    if (existed) applyPresentation();
    // A new stage of the page (a preparation begins, another card) starts
    // the keyboard on its work again.
    if (existed && newStage) startKeyboardOnTheWork();
}

bool SessionSetupWindowController::offersDiagnosticsMenu() const {
    return ApplicationMenus::offersDiagnosticsCopy(*host_->window());
}

bool SessionSetupWindowController::isExitingAfterUpload() const {
    return content_.uploads && content_.uploads->isExitingAfterUpload;
}

// Gathers what the status rules read. Until the page exists there is no form to ask, and the gate
// keeps its default.
WorkspaceStatusState SessionSetupWindowController::statusState() const {
    WorkspaceStatusState state;
    state.card = content_.card;
    state.mode = content_.mode;
    state.busy = preparingCapture_;
    state.decided = decided_;
    state.upload = content_.uploads;
    if (view_) state.form = view_->form()->gate();
    return state;
}

std::optional<std::string> SessionSetupWindowController::blockingReason() const {
    return WorkspaceStatusRules::blockingReason(statusState());
}

void SessionSetupWindowController::applyPresentation() {
    if (!view_) return;
    host_->window()->setWindowTitle(q(Copy::Workspace::windowTitle()));
    const bool preparation = content_.mode.isPreparation();
    view_->header()->apply(content_.card, content_.task, showsUpdateControl_, preparingCapture_);

    TaskSidebarView* sidebar = view_->sidebar();
    sidebar->setCard(content_.card);
    sidebar->setTask(content_.task);
    sidebar->setTaskCards(content_.cards);
    sidebar->setUploadPresentation(content_.uploads);
    sidebar->setPreparing(preparation);
    // The sidebar's actions belong to the overview: a preparation, a capture being prepared or a
    // decision turns them off. refreshInteraction repeats this condition, so change both together.
    sidebar->setActionsEnabled(!preparation && !preparingCapture_ && !decided_);
    if (sidebar->width() > 0) sidebar->rebuild();

    view_->notice()->apply(content_.card,
                           WorkspaceStatusRules::normalizedStatusMessage(content_.uploads, offersDiagnosticsMenu()));
    view_->preview()->apply(content_.previewSession, content_.cameraIsBuiltIn,
                            WorkspacePresentation::emptyPreviewMessage(content_.mode, isExitingAfterUpload(),
                                                                       offersDiagnosticsMenu(), content_.previewFailure),
                            content_.previewFailure ? content_.previewFailure->camera : std::nullopt);
    // A decided presentation keeps its form closed, also through a language
    // switch.
    view_->form()->apply(content_.card,
                         isCompletedOverview(content_.mode) ? std::vector<SessionCardAdvisory>{} : content_.advisories,
                         content_.cameraIsBuiltIn, preparation && !preparingCapture_ && !decided_,
                         WorkspacePresentation::formDisabledHint(content_.card, content_.mode, preparingCapture_,
                                                                 WorkspaceStatusRules::lastPreparationFailed(statusState())),
                         resetDraftOnApply_);
    // The reset holds for one pass. Left set, a later refresh of the same content would clear what
    // the participant has typed since.
    resetDraftOnApply_ = false;
    refreshFooter();
}

// The lighter refresh after a flag changes: it switches controls on or off and leaves the form's
// answers, the notice and the preview alone.
void SessionSetupWindowController::refreshInteraction() {
    if (!view_) return;
    const bool preparation = content_.mode.isPreparation();
    view_->header()->apply(content_.card, content_.task, showsUpdateControl_, preparingCapture_);
    TaskSidebarView* sidebar = view_->sidebar();
    const bool actions = !preparation && !preparingCapture_ && !decided_;
    sidebar->setActionsEnabled(actions);
    if (ZoruzoButton* logout = sidebar->logout()) logout->setEnabled(actions);
    sidebar->configureUploadCard();
    view_->form()->setControlsEnabled(
        preparation && !preparingCapture_ && !decided_,
        WorkspacePresentation::formDisabledHint(content_.card, content_.mode, preparingCapture_,
                                                WorkspaceStatusRules::lastPreparationFailed(statusState())));
    refreshFooter();
}

void SessionSetupWindowController::refreshFooter() {
    if (!view_) return;
    // When the rules give no face, the footer keeps the one it shows.
    if (const auto face = WorkspaceStatusRules::footer(statusState())) view_->footer()->apply(*face);
}

// Takes upload progress without a full refresh, so the form is not applied again while the
// participant fills it in. The value is stored even before the page exists, and a later build
// shows it.
void SessionSetupWindowController::updateUpload(const CampaignProgressPresentation& presentation) {
    content_.uploads = presentation;
    if (view_) {
        view_->sidebar()->updateUpload(presentation);
        view_->notice()->apply(content_.card,
                               WorkspaceStatusRules::normalizedStatusMessage(content_.uploads, offersDiagnosticsMenu()));
    }
    refreshFooter();
}

// Passing false ends the busy state that startTapped began, without new content having to be
// applied.
void SessionSetupWindowController::setPreparingCapture(bool preparing) {
    preparingCapture_ = preparing;
    refreshInteraction();
}

void SessionSetupWindowController::close() {
    // Set before the page is dismissed, so that a close request arriving meanwhile is answered
    // with true instead of sending QuitRequested.
    decided_ = true;
    if (view_) host_->dismiss(view_);
}

// Leaves the page and both flags untouched, so show can bring the same state back.
void SessionSetupWindowController::hide() { host_->window()->hide(); }

void SessionSetupWindowController::send(const Outcome& outcome) {
    // The receiver may let go of this controller: nothing follows the call.
    const auto receiver = hooks_.onOutcome;
    // Calls the local copy: the function object outlives the call even if the receiver destroys
    // this controller and its hooks with it.
    if (receiver) receiver(outcome);
}

// One button, two meanings: in an overview it asks for the preparation of the card, in a
// preparation it hands over the form's answers. A press that cannot be honoured only refreshes the
// footer.
void SessionSetupWindowController::startTapped() {
    if (decided_) return;
    if (const SessionCardState* state = content_.mode.overviewState()) {
        if (state->isAvailable() && !preparingCapture_ && !isExitingAfterUpload()) {
            // Decided stays false: the coordinator answers with the preparation,
            // or ends the busy state when the preparation fails.
            preparingCapture_ = true;
            // The refresh has to come before send, after which the controller may no longer exist.
            refreshInteraction();
            send(Prepare{content_.card.code});
            return;
        }
        refreshFooter();
        return;
    }
    if (!preparingCapture_ && view_) {
        // The clock's time at the press is handed to the form. Without a result nothing is decided
        // and the form stays open.
        if (auto result = view_->form()->result(now_())) {
            // Set before sending, so a second press returns at the top and the answers go out
            // once.
            decided_ = true;
            refreshInteraction();
            send(Start{std::move(*result)});
            return;
        }
    }
    refreshFooter();
}

void SessionSetupWindowController::postponeTapped() {
    // Only a preparation can be postponed, and not while the capture is being prepared or once an
    // outcome is out.
    if (!content_.mode.isPreparation() || preparingCapture_ || decided_) return;
    decided_ = true;
    send(Postponed{});
}

void SessionSetupWindowController::checkForUpdatesTapped() {
    if (preparingCapture_) return;
    if (hooks_.onCheckForUpdates) hooks_.onCheckForUpdates();
}

// Searches the window's whole tree of children, so a dialog opened from a nested widget counts
// too; one that exists but is hidden does not.
bool SessionSetupWindowController::windowHasSheet() const {
    for (const QDialog* sheet : host_->window()->findChildren<QDialog*>()) {
        if (sheet->isVisible()) return true;
    }
    return false;
}

void SessionSetupWindowController::presentSwitchEmailConfirmation() {
    if (content_.mode.isPreparation() || preparingCapture_ || decided_) return;
    const QPointer<SessionSetupWindowController> self(this);
    // A hook given for this replaces the dialog below, and the check for an open sheet is then
    // skipped. Its answer may come later, hence the guarded pointer.
    if (hooks_.confirmSwitchEmail) {
        hooks_.confirmSwitchEmail([self](bool confirmed) {
            if (self && confirmed) self->switchEmailConfirmed();
        });
        return;
    }
    // One sheet at a time: a second click on sign-out while the question is up does nothing.
    if (windowHasSheet()) return;
    auto* box = new QMessageBox(host_->window());
    box->setObjectName("sign-out-alert");
    box->setIcon(QMessageBox::Warning);
    const QString question = q(Copy::Workspace::signOutQuestion());
    box->setWindowTitle(question);
    // Data that has not gone up yet stays here; the participant is told so,
    // and when it goes up.
    const int pending = content_.uploads ? content_.uploads->pendingCount : 0;
    PlainTextAlert::setTexts(*box, question,
                             q(pending > 0 ? Copy::Workspace::signOutPendingExplanation(pending)
                                           : Copy::Workspace::signOutExplanation()));
    QPushButton* confirm =
        PlainTextAlert::addButton(*box, q(Copy::Workspace::signOutConfirm()), QMessageBox::AcceptRole);
    confirm->setObjectName("sign-out-confirm");
    QPushButton* cancel = PlainTextAlert::addButton(*box, q(Copy::Workspace::cancel()), QMessageBox::RejectRole);
    cancel->setObjectName("sign-out-cancel");
    // Return confirms and Escape cancels.
    box->setDefaultButton(confirm);
    box->setEscapeButton(cancel);
    MessageBox::open(box, [self, confirm](QAbstractButton* pressed) {
        // Only the confirm button signs out; a null button or any other one leaves the page
        // undecided.
        if (self && pressed && pressed == confirm) self->switchEmailConfirmed();
    });
}

void SessionSetupWindowController::switchEmailConfirmed() {
    // A close() or another decision may have come while the sheet was up.
    if (decided_) return;
    decided_ = true;
    send(SwitchEmail{});
}

// Asks what to do with the waiting uploads on quitting. If a sheet is already up, the caller gets
// cancel at once, so it is not left waiting for an answer.
void SessionSetupWindowController::showPendingQuitAlert(const WaitingUploads& waiting,
                                                        std::function<void(PendingUploadQuitChoice)> completion) {
    if (windowHasSheet() || pendingQuitAlert_) {
        if (completion) completion(PendingUploadQuitChoice::cancel);
        return;
    }
    auto* box = new QMessageBox(host_->window());
    const PendingQuitAlert::Buttons buttons = PendingQuitAlert::configure(*box, waiting);
    pendingQuitAlert_ = box;
    const QPointer<SessionSetupWindowController> self(this);
    MessageBox::open(box, [self, buttons, completion = std::move(completion)](QAbstractButton* pressed) {
        // Cleared before the completion runs, so that nothing here touches the controller after
        // it.
        if (self) self->pendingQuitAlert_ = nullptr;
        // The answer is owed whether or not the workspace is still there.
        if (completion) completion(PendingQuitAlert::choice(buttons, pressed));
    });
}

// Returning false refuses the close and leaves the decision to the receiver of QuitRequested. Once
// close() or another outcome has set decided_, the next request gets true. After send no member is
// read, since the controller may be gone.
bool SessionSetupWindowController::closeRequested() {
    if (decided_) return true;
    send(QuitRequested{});
    return false;
}
