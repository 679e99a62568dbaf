#pragma once
// The composition root of the workspace preview: for one scenario, the same
// coordinators the participant application builds (lifecycle, identity and
// consent, task capture, uploads, quit policy, workflow) in one participant
// window, fed by the in-memory back end instead of the control plane, the
// keyring and the recorder. A failure prints one line and leaves the
// preview without a participant window; nothing is reported and no failure
// window shows.
//
// GUI thread only. Every closure handed to the coordinators holds its target
// weakly: the workflow owns the coordinators, this object owns the workflow.
#include <QCoreApplication>
#include <QObject>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/Diagnostics/IdentityFailureStage.h"
#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Coordination/ParticipantWorkflow.h"
#include "DavivEruZiv/Preview/WorkspacePreviewServices.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DavivEruZiv/Services/WorkScheduler.h"
#include "DavivEruZiv/Workspace/PreviewCameraSession.h"
#include "DavivEruZiv/Workspace/SessionSetupWindowController.h"
#include "DavivEruZiv/Workspace/WorkspaceCameraAccess.h"
#include "DavivEruZiv/Preview/WorkspaceScenario.h"

class ParticipantWindowHost;

class WorkspacePreviewCoordinator final : public QObject {
public:
    // Supplies the workspace's camera session for a mode; none when it has
    // none to give.
    using PreviewSessionProvider =
        std::function<std::shared_ptr<PreviewCameraSession>(const SessionSetupWindowController::Mode& mode)>;

    struct Options {
        // Handed to every workspace window; replaces its sign-out sheet.
        SessionSetupWindowController::ConfirmSwitchEmail confirmSwitchEmail;
        // When present it supplies the workspace's camera, and camera access
        // counts as granted.
        PreviewSessionProvider previewSessionProvider;
        // stop() calls it, for a session the provider handed out.
        std::function<void()> stopProvidedPreview = [] {};
        // The workflow's and the workspace's check-for-updates action.
        std::function<void()> onCheckForUpdates;
        bool showsUpdateControl = false;
        // Camera access without a provider; the system's by default.
        std::function<CameraAuthorizationStatus()> cameraAuthorizationStatus = WorkspaceCameraAccess::live().status;
        std::function<void(std::function<void(bool granted)>)> requestCameraAccess =
            WorkspaceCameraAccess::live().request;
        // Asks the application to terminate: the quit policy's and the
        // workflow's way out. By default Qt's own quit; the application
        // delegate passes its one quit path instead.
        std::function<void()> onQuit = [] { QCoreApplication::quit(); };
        // Sees the back end's identity closures before the identity
        // coordinator gets them; tests put failures in this way.
        std::function<IdentityConsentCoordinator::Dependencies(IdentityConsentCoordinator::Dependencies)>
            adjustIdentity;
    };

    // The state names --preview-workspace takes, in scenario order.
    static const std::vector<std::string>& states();

    // An unknown state name runs the `available` scenario. Nothing shows
    // until start().
    WorkspacePreviewCoordinator(const std::string& stateName, Options options);
    // With the default options: the system's camera, no update control.
    explicit WorkspacePreviewCoordinator(const std::string& stateName);
    // Ends a preview upload still outstanding; the data directory goes with
    // the services.
    ~WorkspacePreviewCoordinator() override;

    WorkspacePreviewCoordinator(const WorkspacePreviewCoordinator&) = delete;
    WorkspacePreviewCoordinator& operator=(const WorkspacePreviewCoordinator&) = delete;

    // Loads and reconciles the scenario's campaign, then shows the workspace
    // overview (the identity page without a task); in `preparation` it also
    // prepares the scenario's first card. A load failure is kept in
    // lastFailure() and nothing shows.
    void start();
    // Quits the lifecycle at once, resets the identity and task sides, ends
    // the running upload and the provided camera.
    void stop();
    // Only while the participant identifies or the workspace is idle, with
    // no upload running and no client event being delivered.
    bool mayCheckUpdates() const;

    WorkspaceScenario scenario() const { return scenario_; }
    const std::exception_ptr& lastFailure() const { return lastFailure_; }
    LifecycleStore& lifecycle() { return lifecycle_; }
    WorkspacePreviewServices& services() const { return *services_; }
    CampaignRepository& repository() { return repository_; }
    ParticipantWorkflow* workflow() const { return workflow_.get(); }
    // The one participant window of the preview.
    const std::shared_ptr<ParticipantWindowHost>& windowHost() const { return windowHost_; }

private:
    void fail(const std::exception_ptr& error, IdentityFailureStage stage);
    void quitImmediately();
    void cancelActiveUpload();

    LifecycleStore lifecycle_;
    WorkspaceScenario scenario_;
    std::unique_ptr<WorkspacePreviewServices> services_;
    CampaignRepository repository_;
    std::function<void()> stopProvidedPreview_;
    std::exception_ptr lastFailure_;
    MainQueueScheduler scheduler_;
    std::shared_ptr<ParticipantWindowHost> windowHost_;
    // The running preview upload's token, as the upload closure was given it.
    // Last, so it goes first: its coordinators hold the members above.
    std::unique_ptr<ParticipantWorkflow> workflow_;
};
