#include "DavivEruZiv/Coordination/ParticipantWorkflow.h"

#include <QPointer>

#include <optional>
#include <string>
#include <utility>

#include "DivorMacCore/Foundation/Log.h"

ParticipantWorkflow::ParticipantWorkflow(LifecycleStore& lifecycle, CampaignRepository& repository,
                                         std::shared_ptr<CollectionTokenStoring> tokenStore,
                                         CredentialSweep sweepCredentials,
                                         std::unique_ptr<IdentityConsentCoordinator> identity,
                                         std::unique_ptr<TaskCaptureCoordinator> tasks,
                                         std::unique_ptr<UploadCoordinator> uploads,
                                         std::unique_ptr<QuitPolicyCoordinator> quit)
    : identity_(std::move(identity)),
      uploads_(std::move(uploads)),
      tasks_(std::move(tasks)),
      quit_(std::move(quit)),
      lifecycle_(lifecycle),
      repository_(repository),
      tokenStore_(std::move(tokenStore)),
      sweepCredentials_(std::move(sweepCredentials)) {
    installConnections();
}

ParticipantWorkflow::~ParticipantWorkflow() = default;

void ParticipantWorkflow::installConnections() {
    const QPointer<ParticipantWorkflow> self(this);
    const QPointer<TaskCaptureCoordinator> tasks(tasks_.get());

    identity_->onAuthorized = [tasks](const AuthorizedCapture& capture) {
        if (tasks) tasks->acceptAuthorization(capture);
    };
    identity_->onFailure = [self](const std::exception_ptr& error, IdentityFailureStage stage) {
        if (self) self->fail(error, stage);
    };
    identity_->onCheckForUpdates = [self] {
        if (self && self->onCheckForUpdates) self->onCheckForUpdates();
    };

    tasks_->onFailure = [self](const std::exception_ptr& error, IdentityFailureStage stage) {
        if (self) self->fail(error, stage);
    };
    tasks_->onSignOut = [self] {
        if (self) self->switchIdentity();
    };
    tasks_->onQuit = [self] {
        if (self && self->onQuit) self->onQuit();
    };
    tasks_->onCheckForUpdates = [self] {
        if (self && self->onCheckForUpdates) self->onCheckForUpdates();
    };
    tasks_->onWorkspacePresented = [self] {
        if (self && self->onWorkspacePresented) self->onWorkspacePresented();
    };

    uploads_->setOnPersistenceFailure([self](const std::exception_ptr& error) {
        if (self) self->fail(error, IdentityFailureStage::persistence);
    });
    uploads_->setOnChange([self, tasks] {
        if (tasks) tasks->uploadChanged();
        // A quit question on screen says what waits now.
        if (self) self->quit_->waitingChanged();
    });
    uploads_->setOnSettled([self] {
        if (self) self->uploadsSettled();
    });
}

void ParticipantWorkflow::uploadsSettled() {
    if (lifecycle_.state() != SessionLifecycle::quitting(SessionQuitMode::afterUpload)) return;
    // Ending only once everything was sent would wait for ever on an item
    // that only the participant can move on; once nothing runs and nothing
    // is scheduled, the quit ends as "Quit Now" would, and says why.
    if (!uploads_->isSettled()) return;
    const QuitPolicyCoordinator::Dependencies& quit = quit_->dependencies();
    // The rule the question asked by: a folder that could not be listed may
    // hold what was never sent.
    const WaitingUploads waiting = quit.waiting ? quit.waiting() : WaitingUploads{};
    const long long sessions = waiting.sessions();
    const bool events = waiting.events;
    const std::optional<UploadQueueSnapshot> queue = uploads_->snapshot().queue;
    const bool unread = waiting.folderUnreadable && queue && queue->sessionsUnreadable;
    if (!waiting.any()) {
        if (quit.notifyComplete) quit.notifyComplete();
    } else {
        Log::app("quit after upload: nothing more can be sent without the participant (" + std::to_string(sessions) +
                 " session(s)" + (events ? " and client events" : "") + " left" +
                 (unread ? "; " + Log::escaped(*queue->sessionsUnreadable) : "") + "); quitting");
        if (quit.notifyWaiting) quit.notifyWaiting();
    }
    try {
        lifecycle_.apply(LifecycleEvent::quit(SessionQuitMode::immediately));
    } catch (const InvalidLifecycleTransition&) {
        // The lifecycle has logged and reported the refusal; the application
        // does not end from here then.
        return;
    }
    if (quit.terminate) quit.terminate();
}

void ParticipantWorkflow::switchIdentity() {
    const SessionLifecycle state = lifecycle_.state();
    if (state != SessionLifecycle::workspaceIdle() &&
        state != SessionLifecycle::quitting(SessionQuitMode::afterUpload)) {
        return;
    }
    // Read once while nothing has changed yet, so that a folder that cannot
    // be read keeps the participant where they are; read again once the
    // uploads have paused, since a finished upload changes what is needed.
    try {
        if (sweepCredentials_) sweepCredentials_();
    } catch (const std::exception& error) {
        // Everything as it was: the workspace, which took the confirmation
        // as its decision, offers its cards, uploads and sign-out again.
        if (onSignOutRefused) onSignOutRefused(error.what());
        if (tasks_->workspace()) tasks_->showOverview();
        return;
    }
    try {
        lifecycle_.apply(LifecycleEvent::switchIdentity());
    } catch (...) {
        return fail(std::current_exception(), IdentityFailureStage::session);
    }
    tasks_->previewCamera().stop();
    if (TaskWorkspacePresenting* workspace = tasks_->workspace()) workspace->setPreparingCapture(true);
    const QPointer<ParticipantWorkflow> self(this);
    uploads_->pause([self] {
        if (self) self->signOutAfterPause();
    });
}

void ParticipantWorkflow::signOutAfterPause() {
    if (lifecycle_.state() != SessionLifecycle::switchingIdentity()) return;
    try {
        // Everything that can fail to be read is read before anything goes:
        // a sign-out that stops here has removed nothing.
        const std::function<void()> clearUnneeded = sweepCredentials_ ? sweepCredentials_() : nullptr;
        // What no work needs goes first: a store that refuses then leaves
        // the participant signed in, to try again, rather than half gone.
        if (clearUnneeded) clearUnneeded();
        repository_.forget(*tokenStore_);
    } catch (...) {
        return fail(std::current_exception(), IdentityFailureStage::persistence);
    }
    identity_->reset();
    tasks_->resetForIdentity();
    uploads_->resetForIdentity();
    quit_->resetInteraction();
    if (onSignedOut) onSignedOut();
    identity_->showIdentity();
}

void ParticipantWorkflow::fail(const std::exception_ptr& error, IdentityFailureStage stage) {
    if (onFailure) onFailure(error, stage);
}
