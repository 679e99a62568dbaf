#pragma once
// The participant application's coordinators put together: identity and
// consent, the task side, the uploads and the quit policy around one
// lifecycle. It wires their callbacks to one another once, at construction,
// and offers the application one place for what leaves them (failures,
// update checks, the workspace being shown, a quit request). Of its own it
// ends a quit that waited for the uploads once nothing more can be sent
// without the participant, and signs the participant out so that another
// identity can be claimed.
//
// GUI thread only. The workflow owns the coordinators; every closure it
// installs holds its target weakly and does nothing once the target is gone.
#include <QObject>

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/Diagnostics/IdentityFailureStage.h"
#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Coordination/QuitPolicyCoordinator.h"
#include "DavivEruZiv/Coordination/TaskCaptureCoordinator.h"
#include "DavivEruZiv/Coordination/UploadCoordinator.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DivorMacCore/ControlPlane/CollectionToken.h"

class ParticipantWorkflow final : public QObject {
public:
    using FailureHandler = std::function<void(const std::exception_ptr& error, IdentityFailureStage stage)>;
    // Reads which stored credentials no work left on this computer needs,
    // removing nothing, and returns the step that clears them; throws when
    // what it must read cannot be read. The step throws when a store refuses.
    using CredentialSweep = std::function<std::function<void()>()>;

    // `lifecycle` and `repository` outlive the workflow; `tasks` must have
    // been made with `uploads` as its uploader. A sign-out first reads what
    // `sweepCredentials` must know, then runs the sweep's step, then clears
    // `tokenStore` and forgets the campaign, both or neither.
    ParticipantWorkflow(LifecycleStore& lifecycle, CampaignRepository& repository,
                        std::shared_ptr<CollectionTokenStoring> tokenStore, CredentialSweep sweepCredentials,
                        std::unique_ptr<IdentityConsentCoordinator> identity,
                        std::unique_ptr<TaskCaptureCoordinator> tasks, std::unique_ptr<UploadCoordinator> uploads,
                        std::unique_ptr<QuitPolicyCoordinator> quit);
    ~ParticipantWorkflow() override;

    ParticipantWorkflow(const ParticipantWorkflow&) = delete;
    ParticipantWorkflow& operator=(const ParticipantWorkflow&) = delete;

    // Signs the participant out and opens the identity page for another
    // e-mail, once the uploads have paused; ignored unless the workspace is
    // idle or the application quits after the uploads.
    void switchIdentity();

    IdentityConsentCoordinator& identity() const { return *identity_; }
    TaskCaptureCoordinator& tasks() const { return *tasks_; }
    UploadCoordinator& uploads() const { return *uploads_; }
    QuitPolicyCoordinator& quit() const { return *quit_; }
    LifecycleStore& lifecycle() const { return lifecycle_; }
    CampaignRepository& repository() const { return repository_; }
    const std::shared_ptr<CollectionTokenStoring>& tokenStore() const { return tokenStore_; }

    // Every coordinator failure leaves here, with its coordinator's stage.
    FailureHandler onFailure;
    std::function<void()> onCheckForUpdates;
    std::function<void()> onWorkspacePresented;
    // The participant asked to quit from the workspace.
    std::function<void()> onQuit;
    // A participant was signed out, before the identity page opens for the
    // next one: what belonged to them goes.
    std::function<void()> onSignedOut;
    // A sign-out stopped before anything was removed, since what it must read
    // first could not be read: the participant stays signed in where they
    // were and is told why: `problem` names what and the error.
    std::function<void(const std::string& problem)> onSignOutRefused;

private:
    void installConnections();
    void uploadsSettled();
    void signOutAfterPause();
    void fail(const std::exception_ptr& error, IdentityFailureStage stage);

    // Destroyed in reverse: the task side before the uploads it refers to.
    std::unique_ptr<IdentityConsentCoordinator> identity_;
    std::unique_ptr<UploadCoordinator> uploads_;
    std::unique_ptr<TaskCaptureCoordinator> tasks_;
    std::unique_ptr<QuitPolicyCoordinator> quit_;
    LifecycleStore& lifecycle_;
    CampaignRepository& repository_;
    std::shared_ptr<CollectionTokenStoring> tokenStore_;
    CredentialSweep sweepCredentials_;
};
