/*
 * Builds the preview's coordinators in dependency order and hands them to one workflow, which then
 * owns them. Services supply the data root, stores and back-end closures; the uploads side is made
 * before the task side that refers to it, and the quit policy last, from both. start() loads the
 * campaign and picks the first page. Later failures arrive through the workflow's failure callback
 * at fail(), which shares its teardown steps with stop().
 */
#include "DavivEruZiv/Preview/WorkspacePreviewCoordinator.h"

#include <QCoreApplication>
#include <QPointer>

#include <utility>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Coordination/QuitPolicyCoordinator.h"
#include "DavivEruZiv/Coordination/TaskCaptureCoordinator.h"
#include "DavivEruZiv/Coordination/UploadCoordinator.h"
#include "DavivEruZiv/Coordination/WorkspaceQuitDependencies.h"
#include "DavivEruZiv/Diagnostics/ErrorTypeName.h"
#include "DavivEruZiv/Preview/PreviewCaptureDriver.h"
#include "DavivEruZiv/Services/ClientSupportInfo.h"
#include "DavivEruZiv/Services/CollectionServices.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewCamera.h"
#include "DivorMacCore/Foundation/HostFacts.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Protocol/CollectionConfig.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"

namespace {

constexpr std::string_view logPrefix = "[WorkspacePreview] ";

}  // namespace

// The list is built once, on the first call, so the returned reference stays valid until the
// program ends.
const std::vector<std::string>& WorkspacePreviewCoordinator::states() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> made;
        for (const WorkspaceScenario scenario : allWorkspaceScenarios) made.emplace_back(rawValue(scenario));
        return made;
    }();
    return names;
}

// Members initialise in declaration order, and the repository takes its data root and campaign
// store from the services, so `services_` must stay declared before `repository_`.
WorkspacePreviewCoordinator::WorkspacePreviewCoordinator(const std::string& stateName, Options options)
    : scenario_(workspaceScenarioFromRawValue(stateName).value_or(WorkspaceScenario::available)),
      services_(std::make_unique<WorkspacePreviewServices>(scenario_)),
      repository_(services_->dataRoot(), services_->campaignStore()),
      stopProvidedPreview_(options.stopProvidedPreview ? std::move(options.stopProvidedPreview) : [] {}),
      windowHost_(std::make_shared<ParticipantWindowHost>()) {
    // This one config gives the identity side its seed, builds the plan and goes to the task side,
    // so all three work from the same values.
    CollectionConfig config(std::uint64_t{1});
    config.dataDir = services_->dataRoot().string();

    IdentityConsentCoordinator::Dependencies identityDependencies = services_->identityDependencies();
    if (options.adjustIdentity) identityDependencies = options.adjustIdentity(std::move(identityDependencies));
    auto identity = std::make_unique<IdentityConsentCoordinator>(lifecycle_, repository_, config.randomSeed,
                                                                 std::move(identityDependencies), windowHost_);

    // The task side below keeps to this object by reference. Moving the unique_ptr into the
    // workflow later moves only the pointer, so the object's address does not change.
    auto uploads = std::make_unique<UploadCoordinator>(lifecycle_, services_->uploadDependencies(repository_), scheduler_);

    const PreviewSessionProvider provider = options.previewSessionProvider;
    WorkspacePreviewCamera::Opener opener;
    if (provider) {
        opener = [provider]() -> std::shared_ptr<PreviewCameraSession> {
            std::shared_ptr<PreviewCameraSession> session =
                provider(SessionSetupWindowController::Mode::overview(SessionCardState::available()));
            // A provider may return no session; throwing here means a caller of this opener gets
            // either a usable session or an exception, never null.
            if (!session) throw RuntimeError("preview camera unavailable");
            return session;
        };
    } else {
        opener = [] { return WorkspacePreviewServices::openBuiltInCamera(); };
    }

    WorkspaceCameraAccess access;
    // Access counts as authorized with a provider, and also when no status function was given. A
    // missing request function is treated the other way: it answers false.
    access.status = [provider, status = options.cameraAuthorizationStatus] {
        if (provider || !status) return CameraAuthorizationStatus::authorized;
        return status();
    };
    access.request = [request = options.requestCameraAccess](std::function<void(bool)> completion) {
        auto deliver = [completion = std::move(completion)](bool granted) {
            // The answer may come on any thread; the task side takes it on
            // the main queue only.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [completion, granted] { completion(granted); }, Qt::QueuedConnection);
        };
        if (request) {
            request(std::move(deliver));
        } else {
            // The refusal takes the same queued route as a real answer, so the completion runs on
            // a later turn and not inside this request.
            deliver(false);
        }
    };

    const CollectionPlan plan = TargetGenerator(config).buildPlan();
    // Taken before `identity` is moved into the workflow. It follows the object, not the local
    // pointer, and turns null once the coordinator is destroyed, which makes a late claim do
    // nothing.
    const QPointer<IdentityConsentCoordinator> weakIdentity(identity.get());
    const std::shared_ptr<ParticipantWindowHost> host = windowHost_;
    SessionSetupWindowController::ConfirmSwitchEmail confirmSwitchEmail = options.confirmSwitchEmail;
    const bool showsUpdateControl = options.showsUpdateControl;
    auto tasks = std::make_unique<TaskCaptureCoordinator>(
        lifecycle_, repository_, *uploads, config, plan,
        [weakIdentity](const std::string& email, const std::optional<SessionCode>& code) {
            if (weakIdentity) weakIdentity->claimNext(email, code);
        },
        [](const CollectionConfig&, const CollectionPlan&, const AuthorizedCapture&) {
            return std::make_shared<PreviewCaptureDriver>();
        },
        [host, confirmSwitchEmail, showsUpdateControl](
            const TaskWorkspaceContent& content, std::function<void(const TaskCaptureCoordinator::Outcome&)> outcome,
            std::function<void()> uploadNow,
            std::function<void()> checkForUpdates) -> std::unique_ptr<TaskWorkspacePresenting> {
            SessionSetupWindowController::Hooks hooks;
            hooks.onOutcome = std::move(outcome);
            hooks.onUploadRequested = std::move(uploadNow);
            hooks.onCheckForUpdates = std::move(checkForUpdates);
            hooks.confirmSwitchEmail = confirmSwitchEmail;
            return std::make_unique<SessionSetupWindowController>(
                content, std::move(hooks), showsUpdateControl,
                ClientSupportInfo::make(CollectionServices::collectorBuildInfo(), HostFacts::currentMachine()), host);
        },
        std::make_unique<WorkspacePreviewCamera>(std::move(opener)), std::move(access), scheduler_, windowHost_);

    const QPointer<WorkspacePreviewCoordinator> self(this);
    const std::function<void()> onQuit = options.onQuit;
    // The preview notifies nobody.
    auto quit = std::make_unique<QuitPolicyCoordinator>(
        lifecycle_, WorkspaceQuitDependencies::make(tasks.get(), uploads.get(), false, [onQuit] {
            if (onQuit) onQuit();
        }));

    // The preview keeps its one token in memory and no collection's own.
    workflow_ = std::make_unique<ParticipantWorkflow>(lifecycle_, repository_, services_->tokenStore(), nullptr,
                                                      std::move(identity), std::move(tasks), std::move(uploads),
                                                      std::move(quit));
    // Set after construction because the workflow must exist first. The weak pointer lets a
    // failure that arrives after this coordinator has gone pass without effect.
    workflow_->onFailure = [self](const std::exception_ptr& error, IdentityFailureStage stage) {
        if (self) self->fail(error, stage);
    };
    workflow_->onCheckForUpdates = std::move(options.onCheckForUpdates);
    workflow_->onQuit = onQuit;
}

WorkspacePreviewCoordinator::WorkspacePreviewCoordinator(const std::string& stateName)
    : WorkspacePreviewCoordinator(stateName, Options{}) {}

WorkspacePreviewCoordinator::~WorkspacePreviewCoordinator() = default;

// One handler covers loading, setting aside and reconciling, so a throw from any of them ends the
// start before a page is chosen. A campaign that exists but has no task still leads to the
// identity page.
void WorkspacePreviewCoordinator::start() {
    try {
        repository_.load();
        repository_.setAsideUndecodableUploadRecords();
        repository_.reconcile();
    } catch (...) {
        lastFailure_ = std::current_exception();
        return;
    }
    const std::optional<CollectionCampaign>& campaign = repository_.value();
    if (campaign && campaign->task) {
        workflow_->tasks().showOverview();
    } else {
        workflow_->identity().showIdentity();
    }
    if (scenario_ == WorkspaceScenario::preparation) workflow_->tasks().requestPreparation(initialCode(scenario_));
}

// The lifecycle quits first, so the resets that follow run against a session already told to end.
// The services stop last because the coordinators being reset were built on them.
void WorkspacePreviewCoordinator::stop() {
    quitImmediately();
    workflow_->identity().reset();
    workflow_->tasks().resetForIdentity();
    cancelActiveUpload();
    stopProvidedPreview_();
    services_->stop();
}

// Both conditions must hold: an idle workspace with no active upload but an event still being
// delivered gives false, and so does any other phase with no upload activity at all.
bool WorkspacePreviewCoordinator::mayCheckUpdates() const {
    using Phase = SessionLifecycle::Phase;
    const Phase phase = lifecycle_.state().phase();
    if (phase != Phase::identifying && phase != Phase::workspaceIdle) return false;
    const UploadActivitySnapshot snapshot = workflow_->uploads().snapshot();
    return !snapshot.active && !snapshot.deliveringEvents;
}

// Unlike stop(), this leaves the provided camera and the services alone; a later stop() still ends
// them. The error is stored before the teardown, so lastFailure() already holds it while the sides
// reset. The log line carries the stage and the error's type name.
void WorkspacePreviewCoordinator::fail(const std::exception_ptr& error, IdentityFailureStage stage) {
    lastFailure_ = error;
    quitImmediately();
    workflow_->identity().reset();
    workflow_->tasks().resetForIdentity();
    cancelActiveUpload();
    Log::line(logPrefix, "stopped at " + std::string(rawValue(stage)) + ": " + ErrorTypeName::of(error));
}

// Only a refused transition is absorbed, which lets stop() run its remaining steps after fail()
// has already asked the lifecycle to quit. Other exceptions pass to the caller.
void WorkspacePreviewCoordinator::quitImmediately() {
    try {
        lifecycle_.apply(LifecycleEvent::quit(SessionQuitMode::immediately));
    } catch (const InvalidLifecycleTransition&) {
        // The lifecycle has logged the refusal; the preview goes on stopping.
    }
}

void WorkspacePreviewCoordinator::cancelActiveUpload() {
    if (workflow_) workflow_->uploads().cancelActiveUpload();
}
