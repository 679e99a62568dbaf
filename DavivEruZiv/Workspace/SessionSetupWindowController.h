#pragma once
// The participant's task workspace: the page in which the participant sees
// the task cards, prepares the next session (live camera picture and label
// form) and starts, postpones or leaves it. In the overview it offers to
// prepare the current card; in preparation it offers Start and "Collect
// later". It renders the values the task coordinator gives it and reports
// one decision per presentation through its outcome callback; it never
// reaches the server, the schedule or the recorder. Requests that do not fit
// the state (a second decision, a click while busy, a second quit question)
// are ignored; the footer says why.
//
// Its alerts are window-modal sheets of the participant window, opened
// without a nested event loop; a second quit question while a sheet is up
// answers `cancel` at once. Callbacks the page, the sheets and the host hold
// on the controller do nothing once it is gone. Main thread only.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <QObject>
#include <QPointer>

#include "DavivEruZiv/Workspace/TaskWorkspacePresenting.h"
#include "DavivEruZiv/Services/ClientSupportInfo.h"
#include "DavivEruZiv/Workspace/SessionSetupResult.h"
#include "DavivEruZiv/Workspace/WorkspaceLayoutView.h"
#include "DavivEruZiv/Workspace/WorkspaceMode.h"
#include "DavivEruZiv/Workspace/WorkspaceStatusRules.h"

class ParticipantWindowHost;
class QMessageBox;

class SessionSetupWindowController final : public QObject, public TaskWorkspacePresenting {
    Q_OBJECT

public:
    using Mode = WorkspaceMode;

    // Start in preparation with a complete form.
    struct Start {
        SessionSetupResult result;
    };
    // The primary button in the overview of an available card.
    struct Prepare {
        SessionCode code;
    };
    // The participant confirmed signing out.
    struct SwitchEmail {};
    // "Collect later" in preparation.
    struct Postponed {};
    // The window's close button while undecided.
    struct QuitRequested {};
    using Outcome = std::variant<Start, Prepare, SwitchEmail, Postponed, QuitRequested>;

    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Replaces the sign-out sheet; the completion says whether to sign out.
    using ConfirmSwitchEmail = std::function<void(std::function<void(bool confirmed)> completion)>;

    struct Hooks {
        std::function<void(const Outcome&)> onOutcome;
        std::function<void()> onUploadRequested;
        std::function<void()> onCheckForUpdates;
        ConfirmSwitchEmail confirmSwitchEmail;
    };

    // Builds nothing: the first show() builds and presents the page. Without
    // a host the controller makes its own; without a clock it reads the
    // system clock.
    SessionSetupWindowController(TaskWorkspaceContent content, Hooks hooks, bool showsUpdateControl,
                                 ClientSupportInfo supportInfo, std::shared_ptr<ParticipantWindowHost> host,
                                 Clock now = {});
    ~SessionSetupWindowController() override;
    SessionSetupWindowController(const SessionSetupWindowController&) = delete;
    SessionSetupWindowController& operator=(const SessionSetupWindowController&) = delete;

    void show() override;
    void apply(const TaskWorkspaceContent& content) override;
    void updateUpload(const CampaignProgressPresentation& presentation) override;
    void showPendingQuitAlert(const WaitingUploads& waiting,
                              std::function<void(PendingUploadQuitChoice)> completion) override;
    void setPreparingCapture(bool preparing) override;
    void close() override;
    void hide() override;

    // Why the primary action is not available, or none.
    std::optional<std::string> blockingReason() const;

    // Whether presenting `next` after `current` clears the form's answers: a
    // preparation that begins, another card, another attempt or participant.
    static bool draftResets(const TaskWorkspaceContent& current, const TaskWorkspaceContent& next);

    const TaskWorkspaceContent& content() const { return content_; }
    bool isDecided() const { return decided_; }
    bool isPreparingCapture() const { return preparingCapture_; }
    // The next presentation clears the form's answers.
    bool resetsDraftOnApply() const { return resetDraftOnApply_; }
    // None before the first show().
    WorkspaceLayoutView* view() const { return view_; }
    const std::shared_ptr<ParticipantWindowHost>& host() const { return host_; }

private:
    void build();
    void present();
    void applyPresentation();
    // The keyboard on the page's own work: the form's first field while a
    // card is prepared, else the main action, never a header control.
    void startKeyboardOnTheWork();
    void refreshInteraction();
    void refreshFooter();
    void startTapped();
    void postponeTapped();
    void checkForUpdatesTapped();
    void presentSwitchEmailConfirmation();
    void switchEmailConfirmed();
    bool closeRequested();
    bool windowHasSheet() const;
    bool isExitingAfterUpload() const;
    // The hints to copy diagnostics name that menu only where it exists.
    bool offersDiagnosticsMenu() const;
    WorkspaceStatusState statusState() const;
    void send(const Outcome& outcome);

    TaskWorkspaceContent content_;
    const Hooks hooks_;
    const bool showsUpdateControl_;
    const ClientSupportInfo supportInfo_;
    const std::shared_ptr<ParticipantWindowHost> host_;
    const Clock now_;
    QPointer<WorkspaceLayoutView> view_;
    bool resetDraftOnApply_ = false;
    bool decided_ = false;
    bool preparingCapture_ = false;
    QPointer<QMessageBox> pendingQuitAlert_;
};
