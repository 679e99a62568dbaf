#pragma once
// The task side of the participant application: from an authorized
// collection to the workspace overview of the participant's cards, from a
// picked card to a prepared recording (fresh target plan, paused uploads,
// live camera, preparation form), Start, and back to the overview with what
// the recording left behind: a pending-upload marker and a card completion,
// or a client event and an archived folder. It owns no window: the workspace
// is reached through TaskWorkspacePresenting and the recorder through
// ParticipantCaptureDriving. Failures it cannot handle leave through
// `onFailure`; calling it ends the step, since its receiver may reset this
// coordinator inside it.
//
// GUI thread only. Answers that come later (the uploads' pause, the camera
// permission, scheduled work, driver callbacks) are matched against what was
// current when they were asked for: the lifecycle's claim for the pause, the
// camera request id for the permission, the capture generation for driver
// callbacks. Every closure handed out holds the coordinator weakly.
#include <QObject>
#include <QUuid>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DavivEruZiv/Coordination/AuthorizedCapture.h"
#include "DavivEruZiv/Diagnostics/IdentityFailureStage.h"
#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Coordination/ParticipantCaptureDriving.h"
#include "DavivEruZiv/Workspace/TaskWorkspacePresenting.h"
#include "DavivEruZiv/Coordination/UploadCoordinator.h"
#include "DavivEruZiv/Diagnostics/DiagnosticReceipt.h"
#include "DavivEruZiv/Diagnostics/DiagnosticStage.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DavivEruZiv/Services/WorkScheduler.h"
#include "DavivEruZiv/Workspace/CampaignProgressMessage.h"
#include "DavivEruZiv/Workspace/CampaignProgressPresentation.h"
#include "DavivEruZiv/Workspace/SessionSetupWindowController.h"
#include "DavivEruZiv/Workspace/WorkspaceCameraAccess.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewCamera.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"
#include "DivorMacCore/Protocol/CollectionConfig.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"

namespace date {
class time_zone;
}

class ParticipantCaptureDriver;
class ParticipantWindowHost;

class TaskCaptureCoordinator final : public QObject {
public:
    using Date = std::chrono::system_clock::time_point;
    using Outcome = SessionSetupWindowController::Outcome;

    // The wall clock and the participant's calendar zone: card states, the
    // unlock timer and every time this coordinator writes follow them. The
    // live capture driver's recordings read the host time and the display's
    // ticks from `recording`.
    struct Clock {
        std::function<Date()> now;
        std::function<const date::time_zone&()> calendar;
        RecorderClocks recording;

        // The system clock and the user's current zone.
        static Clock system();
    };

    // Asks the identity side for a further collection of this e-mail, for
    // the card's preparation.
    using Claim = std::function<void(const std::string& email, const std::optional<SessionCode>& code)>;
    // One driver per preparation.
    using MakeDriver = std::function<std::shared_ptr<ParticipantCaptureDriving>(
        const CollectionConfig& config, const CollectionPlan& plan, const AuthorizedCapture& capture)>;
    // The workspace, made when none exists; the handlers are its outcome,
    // upload-now and check-for-updates actions.
    using MakeWorkspace = std::function<std::unique_ptr<TaskWorkspacePresenting>(
        const TaskWorkspaceContent& content, std::function<void(const Outcome&)> onOutcome,
        std::function<void()> onUploadNow, std::function<void()> onCheckForUpdates)>;
    // Reports a failure to diagnostics; the receipt, when there is one,
    // names the report for the participant.
    using ReportDiagnostic =
        std::function<std::optional<DiagnosticReceipt>(const std::exception& error, DiagnosticStage stage)>;
    using MarkDiagnosticStage = std::function<void(DiagnosticStage stage)>;
    using FailureHandler = std::function<void(const std::exception_ptr& error, IdentityFailureStage stage)>;

    // The live driver of a card's preparation, as the coordinator makes it
    // when given no factory: the recording goes into the collection's folder
    // and the card of `task` heads the preflight.
    static std::shared_ptr<ParticipantCaptureDriver> liveDriver(
        const CollectionConfig& config, const CollectionPlan& plan, const std::string& collectionID,
        const SessionTaskSnapshot& task, std::function<void(const std::exception& error, DiagnosticStage stage)> report,
        MarkDiagnosticStage markDiagnosticStage, RecorderClocks clocks);

    // `lifecycle`, `repository`, `uploader` and `scheduler` outlive the
    // coordinator. Absent factories and preview camera get the live ones:
    // the capture driver, the workspace window in `windowHost` (a host of
    // its own without one) and the camera named by `config`.
    TaskCaptureCoordinator(LifecycleStore& lifecycle, CampaignRepository& repository, UploadCoordinator& uploader,
                           CollectionConfig config, CollectionPlan plan, Claim claim, MakeDriver makeDriver,
                           MakeWorkspace makeWorkspace, std::unique_ptr<WorkspacePreviewCamera> previewCamera,
                           WorkspaceCameraAccess cameraAccess, WorkScheduling& scheduler,
                           std::shared_ptr<ParticipantWindowHost> windowHost, ReportDiagnostic reportDiagnostic = {},
                           MarkDiagnosticStage markDiagnosticStage = {}, Clock clock = Clock::system());
    // Cancels a pending unlock refresh and closes the driver; a finish still
    // on its way reaches no coordinator.
    ~TaskCaptureCoordinator() override;

    TaskCaptureCoordinator(const TaskCaptureCoordinator&) = delete;
    TaskCaptureCoordinator& operator=(const TaskCaptureCoordinator&) = delete;

    // Identity and consent produced an authorization: the overview, the
    // card's preparation, or a failure.
    void acceptAuthorization(const AuthorizedCapture& capture);
    // A given message replaces the stored notice; none keeps it.
    void showOverview(const std::optional<CampaignProgressMessage>& message = std::nullopt);
    // The participant picked a card; ignored outside the idle workspace or
    // for a card the campaign cannot take now.
    void requestPreparation(SessionCode code);
    // The workspace's outcome handler.
    void handle(const Outcome& outcome);
    // Forgets the participant: before another e-mail signs in, and when the
    // application terminates.
    void resetForIdentity();
    // Stops the overview's camera and closes the driver; nothing else.
    void stopForExit();
    // A new capture generation; the driver closed and released; answers,
    // record and start time dropped. The authorization stays.
    void clearCapture();

    // The recorder's outcome: marker and card completion, or client event
    // and archive; then the overview with a notice.
    void finish(const SessionOutcome& outcome);
    // Ends the preparation without recording: `conditionsUnavailable`
    // (collect later) or `userCancelled` (preflight closed).
    void postpone(CollectionClientEventReason reason);
    // The application quits while a card is prepared: a cancelled event,
    // the capture cleared, no overview.
    void finishPreparationForExit();
    // Moves the outcome's folder to the discarded sessions; a recording that
    // never made a folder ("Not created") moves nothing. Throws.
    void archive(const SessionOutcome& outcome, const std::string& collectionID, const std::string& reason);
    // The campaign's progress and uploads; none without a campaign or a
    // scanned queue.
    std::optional<CampaignProgressPresentation> progress() const;
    // The upload coordinator changed: the idle (or upload-only) workspace
    // follows, and a success notice goes once nothing is pending.
    void uploadChanged();
    // Redraws the overview just after the next card's time lock ends.
    void scheduleUnlock(Date now);

    const std::optional<AuthorizedCapture>& current() const { return current_; }
    const CollectionConfig& config() const { return config_; }
    const CollectionPlan& plan() const { return plan_; }
    const std::shared_ptr<ParticipantCaptureDriving>& driver() const { return driver_; }
    const std::optional<CampaignProgressMessage>& progressMessage() const { return progressMessage_; }
    // None until the first presentation and after a reset.
    TaskWorkspacePresenting* workspace() const { return workspace_.get(); }
    WorkspacePreviewCamera& previewCamera() const { return *previewCamera_; }

    FailureHandler onFailure;
    std::function<void()> onSignOut;
    std::function<void()> onQuit;
    std::function<void()> onCheckForUpdates;
    std::function<void()> onWorkspacePresented;

private:
    void prepare(const AuthorizedCapture& capture, const SessionCard& card);
    void preparationFailed(const std::exception_ptr& error, const std::shared_ptr<PreviewCameraSession>& reused,
                           const AuthorizedCapture& capture);
    void pausedForPreparation(SessionCode code);
    std::optional<CaptureExtraConfiguration> willStart(SessionCode code, Date startTime);
    void start(const SessionSetupResult& answers);
    void present(const TaskWorkspaceContent& content);
    std::shared_ptr<CameraSession> preview(const WorkspaceMode& mode);
    void cameraAnswered(const QUuid& request, bool granted);
    void deliverNow();
    void saveEvent(const CollectionClientEvent& event) const;
    std::optional<CampaignProgressPresentation> progress(const UploadActivitySnapshot& snapshot) const;
    void cancelUnlock();
    bool isQuittingAfterUpload() const;
    SessionLifecycle::Phase phase() const { return lifecycle_.state().phase(); }
    // The refusal, or none when the lifecycle took the event.
    std::exception_ptr tryApply(const LifecycleEvent& event);
    // Calls `onFailure`; the caller's step ends with it.
    void fail(const std::exception_ptr& error, IdentityFailureStage stage);
    void failTaskConflict(IdentityFailureStage stage);

    LifecycleStore& lifecycle_;
    CampaignRepository& repository_;
    UploadCoordinator& uploader_;
    Claim claim_;
    MakeDriver makeDriver_;
    MakeWorkspace makeWorkspace_;
    WorkScheduling& scheduler_;
    CollectionConfig config_;
    CollectionPlan plan_;
    std::optional<AuthorizedCapture> current_;
    std::shared_ptr<ParticipantCaptureDriving> driver_;
    std::optional<SessionSetupResult> answers_;
    std::optional<SessionTaskRecord> record_;
    std::optional<Date> startedAt_;
    QUuid captureGeneration_;
    std::shared_ptr<ScheduledWork> unlockRefresh_;
    std::optional<QUuid> cameraRequest_;
    std::optional<CampaignProgressMessage> progressMessage_;
    std::unique_ptr<TaskWorkspacePresenting> workspace_;
    std::unique_ptr<WorkspacePreviewCamera> previewCamera_;
    WorkspaceCameraAccess cameraAccess_;
    ReportDiagnostic reportDiagnostic_;
    Clock clock_;
};
