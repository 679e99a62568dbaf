#include "DavivEruZiv/Coordination/AppDelegate.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <utility>
#include <vector>

#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/Coordination/ParticipantCaptureDriving.h"
#include "DavivEruZiv/Diagnostics/ParticipantFailurePresentation.h"
#include "DavivEruZiv/Coordination/ParticipantWorkflow.h"
#include "DavivEruZiv/Coordination/QuitPolicyCoordinator.h"
#include "DavivEruZiv/Coordination/TaskCaptureCoordinator.h"
#include "DavivEruZiv/Coordination/UploadCoordinator.h"
#include "DavivEruZiv/Coordination/WorkspaceQuitDependencies.h"
#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopyLaunch.h"
#include "DavivEruZiv/Services/InterruptedRecordings.h"
#include "DavivEruZiv/Onboarding/ConsentPageCopy.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DavivEruZiv/Diagnostics/ErrorTypeName.h"
#include "DavivEruZiv/Diagnostics/DivorDiagnosticsRuntime.h"
#include "DavivEruZiv/Diagnostics/ErrorReportClient.h"
#include "DavivEruZiv/Diagnostics/ErrorReportEndpoint.h"
#include "DavivEruZiv/Services/CollectionServices.h"
#include "DavivEruZiv/Services/DivorUpdateManager.h"
#include "DavivEruZiv/Coordination/LiveUploadServices.h"
#include "DavivEruZiv/Windows/ApplicationFeedback.h"
#include "DavivEruZiv/Windows/ApplicationMenus.h"
#include "DavivEruZiv/Windows/BlockingFailurePage.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/Windows/X11Activation.h"
#include "DavivEruZiv/Workspace/WorkspaceCameraAccess.h"
#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorMacCore/Campaign/CampaignOperationFailurePolicy.h"
#include "DivorMacCore/Campaign/CampaignWriteMerge.h"
#include "DivorMacCore/Campaign/CollectionCampaignStoring.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Upload/CollectionCredentialNeeds.h"

namespace {

using Phase = SessionLifecycle::Phase;

// A store's failure in the log's words: the stores' own texts are Chinese
// and call every record they keep a credential.
std::string storeFailureText(const std::exception& error) {
    if (const auto* store = dynamic_cast<const CollectionTokenStoreError*>(&error)) {
        if (const auto* keychain = std::get_if<CollectionTokenStoreError::Keychain>(&store->value)) {
            return "the desktop keyring's " + keychain->operation + " failed (Secret Service code " +
                   std::to_string(keychain->status) + ")";
        }
        return std::get<CollectionTokenStoreError::Unreadable>(store->value).detail;
    }
    return error.what();
}

DiagnosticStage diagnosticStage(IdentityFailureStage stage) {
    return diagnosticStageFromRawValue(rawValue(stage)).value_or(DiagnosticStage::session);
}

std::string failClosedText(IdentityFailureStage stage) {
    switch (stage) {
        case IdentityFailureStage::identity:
            return Copy::Launch::identityFailed();
        case IdentityFailureStage::consent:
            return Copy::Launch::consentFailed();
        case IdentityFailureStage::session:
        case IdentityFailureStage::persistence:
            break;
    }
    return Copy::Launch::sessionFailed();
}

std::string conflictText(CampaignIdentityConflict::Case value) {
    switch (value) {
        case CampaignIdentityConflict::Case::profile:
            return Copy::Launch::profileConflict();
        case CampaignIdentityConflict::Case::taskAbsent:
            return Copy::Launch::taskAbsent();
        case CampaignIdentityConflict::Case::task:
            break;
    }
    return Copy::Launch::taskConflict();
}

const char* conflictCaseName(CampaignIdentityConflict::Case value) {
    switch (value) {
        case CampaignIdentityConflict::Case::profile:
            return "profile";
        case CampaignIdentityConflict::Case::task:
            return "task";
        case CampaignIdentityConflict::Case::taskAbsent:
            return "taskAbsent";
    }
    return "unknown";
}

// A failure as the log names it: its type, a conflict's case (the type alone
// says the same of a changed profile and of an answer without a task), and
// the category of the page's diagnostic line; never its message, which may
// hold a server's text.
std::string loggedFailure(const std::exception_ptr& error) {
    std::string name = ErrorTypeName::of(error);
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CampaignIdentityConflict& conflict) {
        name += std::string("(") + conflictCaseName(conflict.value) + ")";
    } catch (...) {
    }
    return name + ", category " + ParticipantFailurePresentation::category(error);
}

}  // namespace

AppDelegate::AppDelegate(CollectionConfig config, CollectionPlan plan, OnboardingOptions onboarding, bool installed,
                         Platform platform)
    : config_(std::move(config)),
      plan_(std::move(plan)),
      onboarding_(std::move(onboarding)),
      installed_(installed),
      platform_(std::move(platform)),
      defaults_(std::make_unique<QSettings>()),
      tokenStore_(CollectionTokenStore::resolve(platform_.environment)),
      repository_(BundleRuntimeConfig::resolveDataRoot(config_.dataDir),
                  CollectionCampaignStore::resolve(platform_.environment)),
      termination_(
          ApplicationTermination::Handlers{
              [this] { return applicationShouldTerminate(); }, [this] { applicationWillTerminate(); },
              [this] { forcedQuit(); }, [this] { endWait(); }},
          platform_.exitEventLoop) {}

AppDelegate::AppDelegate(CollectionConfig config, CollectionPlan plan, OnboardingOptions onboarding, bool installed)
    : AppDelegate(std::move(config), std::move(plan), std::move(onboarding), installed, Platform{}) {}

AppDelegate::~AppDelegate() {
    if (recordingObserver_) lifecycle_.removeObserver(*recordingObserver_);
    // Nothing may answer into coordinators that are going away.
    workers_->terminate();
    workflow_.reset();
    // Windows retired on the last turn wait in posted work; they go now,
    // while the application exists. Left to the application's own end, they
    // would be destroyed under its event-queue lock and wait on it for ever.
    QCoreApplication::sendPostedEvents();
}

void AppDelegate::install() {
    termination_.install();
    QCoreApplication::instance()->installEventFilter(this);
    QTimer::singleShot(0, this, [this] { applicationDidFinishLaunching(); });
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && event->spontaneous() && dynamic_cast<TargetWindow*>(watched) != nullptr) {
        event->ignore();
        termination_.request();
        return true;
    }
    // The target window has no menu bar and hides the participant window,
    // so the Quit command's shortcut would never reach its menu from there.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
        dynamic_cast<TargetWindow*>(static_cast<QWidget*>(watched)->window()) != nullptr &&
        ApplicationMenus::isQuitShortcut(*static_cast<QKeyEvent*>(event))) {
        termination_.request();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// MARK: launch

void AppDelegate::applicationDidFinishLaunching() {
    Copy::chooseLanguageIfUnset(*defaults_);

    // Before anything that could open a library half-way: the error reporter
    // and every transport open libcurl, the workspace's camera FFmpeg.
    if (const std::optional<RequiredLibraries::Missing> missing = platform_.missingLibrary()) {
        Log::app(Log::escaped(RequiredLibraries::commandLineText(*missing)));
        // Typed into a terminal as they are read: each on one line.
        std::vector<std::string> keptWhole{missing->fileName, missing->packageName,
                                           Copy::Launch::reinstallCommand(missing->packageName)};
        if (!missing->function.empty()) keptWhole.push_back(missing->function);
        return failClosed(Copy::Launch::missingLibrary(missing->fileName, missing->packageName, missing->function),
                          std::nullopt, nullptr, std::nullopt, keptWhole);
    }

    // The participant window carries the application's menus: File › Quit,
    // Edit, and in the installed program Diagnostics.
    windowHost_ = std::make_shared<ParticipantWindowHost>();
    const QPointer<AppDelegate> self(this);
    windowHost_->setOnQuit([self] {
        if (self) self->termination_.request();
    });
    ApplicationMenus::installStandardEditing(*windowHost_->window());

    if (installed_) {
        const CollectorBuildInfo build = CollectionServices::collectorBuildInfo();
        std::shared_ptr<ErrorReporter> reporter =
            platform_.makeErrorReporter ? platform_.makeErrorReporter() : ErrorReportClient::live();
        diagnostics_ = std::make_unique<DivorDiagnosticsRuntime>(build, lifecycle_, *defaults_, std::move(reporter));
        diagnostics_->start(
            DivorDiagnosticsRuntime::options(build, ErrorReportEndpoint::configured(), platform_.environment),
            windowHost_->window()->menuBar());
        const QPointer<DivorDiagnosticsRuntime> runtime(diagnostics_.get());
        lifecycle_.setOnInvalidTransition([runtime](const InvalidLifecycleTransition& refused) {
            if (runtime) runtime->reporter().report(refused, DiagnosticStage::lifecycle);
        });
    }

    if (!onboarding_.controlPlane) {
        return failClosed(Copy::Launch::unsafeControlPlane(),
                          report(RuntimeError("missing control plane"), DiagnosticStage::identity));
    }
    try {
        ControlPlaneURLPolicy::validate(*onboarding_.controlPlane,
                                        ControlPlaneURLPolicy::insecureLoopbackAllowed(platform_.environment));
    } catch (const std::exception& rejected) {
        return failClosed(Copy::Launch::unsafeControlPlane(), report(rejected, DiagnosticStage::identity));
    }

    // What the start was reading when it stopped, for the log.
    const char* reading = "the collection token";
    try {
        // Before anything claims: a token that can never be read is named
        // and set aside, never written over unseen; one that may read later
        // stops the start and stays as it is.
        CollectionTokenStore::setAsideUnreadable(platform_.environment,
                                                 [](const std::string& line) { Log::app(line); });
        reading = "the campaign record";
        repository_.load();
        reading = "the upload records";
        repository_.setAsideUndecodableUploadRecords();
        reading = "the campaign record";
        repository_.reconcile();
    } catch (const std::exception& unreadable) {
        Log::app(std::string("start stopped: ") + reading + " cannot be read: " +
                 Log::escaped(storeFailureText(unreadable)));
        return failClosed(Copy::Launch::persistence(), report(unreadable, DiagnosticStage::persistence));
    }
    // Before the workspace lists anything: a recording a crash left behind
    // is reported and set aside like one that failed, and the uploads that
    // start with the workspace deliver its event.
    InterruptedRecordings::setAside(repository_.dataRoot(), std::chrono::system_clock::now());

    assemble(*onboarding_.controlPlane);

    if (installed_) {
        updateManager_ = std::make_unique<DivorUpdateManager>([self] { return self && self->mayUpdate(); });
    }

    const std::optional<CollectionCampaign>& campaign = repository_.value();
    if (campaign && campaign->task) {
        tasks()->showOverview();
    } else {
        identity()->showIdentity();
    }
}

bool AppDelegate::mayUpdate() const {
    if (!workflow_) return false;
    const Phase phase = lifecycle_.state().phase();
    if (phase != Phase::identifying && phase != Phase::workspaceIdle) return false;
    const UploadActivitySnapshot snapshot = uploads()->snapshot();
    return !snapshot.active && !snapshot.deliveringEvents;
}

void AppDelegate::anotherStartAsked() {
    const bool tell = !std::exchange(anotherStartTold_, true);
    if (lifecycle_.state().recording()) {
        if (tell) Log::app("another start was refused; the recording stays in front");
        return;
    }
    if (tell) Log::app("another start was refused; the window comes forward");
    // The preflight's target window, when it is up, is where the participant is.
    for (QWidget* shown : QApplication::topLevelWidgets()) {
        if (auto* target = dynamic_cast<TargetWindow*>(shown); target != nullptr && target->isVisible()) {
            target->bringToFront();
            return X11Activation::activateNow(*target);
        }
    }
    QWidget* forward = nullptr;
    if (windowHost_ && windowHost_->window()->isVisible()) {
        windowHost_->bringToFront();
        forward = windowHost_->window();
    }
    // A question or the blocking page above it stays above it.
    if (QWidget* question = QApplication::activeModalWidget()) {
        question->raise();
        question->activateWindow();
        forward = question;
    }
    if (forward != nullptr) X11Activation::activateNow(*forward);
}

// MARK: assembly

void AppDelegate::assemble(const std::string& controlPlane) {
    const QPointer<AppDelegate> self(this);

    auto identity = std::make_unique<IdentityConsentCoordinator>(
        lifecycle_, repository_, config_.randomSeed,
        IdentityConsentCoordinator::Dependencies::live(controlPlane, tokenStore_, workers_, platform_.environment,
                                                       platform_.transports),
        windowHost_);
    const QPointer<IdentityConsentCoordinator> weakIdentity(identity.get());

    auto uploads = std::make_unique<UploadCoordinator>(
        lifecycle_,
        LiveUploadServices::live(
            onboarding_, repository_,
            [weakIdentity]() -> std::optional<AuthorizedCollectionSession> {
                if (!weakIdentity || !weakIdentity->current()) return std::nullopt;
                return weakIdentity->current()->session;
            },
            workers_, platform_.environment, platform_.transports),
        *platform_.scheduler);

    auto tasks = std::make_unique<TaskCaptureCoordinator>(
        lifecycle_, repository_, *uploads, config_, plan_,
        [weakIdentity](const std::string& email, const std::optional<SessionCode>& code) {
            if (weakIdentity) weakIdentity->claimNext(email, code);
        },
        nullptr, nullptr, nullptr, WorkspaceCameraAccess::live(config_.cameraIndex), *platform_.scheduler, windowHost_,
        [self](const std::exception& error, DiagnosticStage stage) -> std::optional<DiagnosticReceipt> {
            return self ? self->report(error, stage) : std::nullopt;
        },
        [self](DiagnosticStage stage) {
            if (self && self->diagnostics_) self->diagnostics_->mark(stage);
        });

    uploads->setOnDiagnostic([self](const std::exception_ptr& error, DiagnosticStage stage) {
        if (self) self->report(error, stage);
    });

    auto quit = std::make_unique<QuitPolicyCoordinator>(
        lifecycle_, WorkspaceQuitDependencies::make(tasks.get(), uploads.get(), true, [self] {
            if (self) self->termination_.request();
        }));

    // What the signed-out participant's pending uploads and events still need
    // stays, so they can be sent after the next sign-in; the rest goes, and
    // with it every token copy set aside as unreadable, which no upload can
    // use, and every copy of the campaign record set aside so, which holds
    // the participant's e-mail and consent.
    auto sweepCredentials = [dataRoot = repository_.dataRoot(),
                             environment = platform_.environment]() -> std::function<void()> {
        std::vector<std::string> unneeded = CollectionCredentialNeeds::unneededStoredIDs(dataRoot, environment);
        std::vector<std::string> setAside = CollectionTokenStore::setAsideTokens(environment);
        std::vector<std::string> recordsSetAside = CollectionCampaignStore::setAsideRecords(environment);
        return [unneeded = std::move(unneeded), setAside = std::move(setAside),
                recordsSetAside = std::move(recordsSetAside), environment] {
            const auto named = [](const std::vector<std::string>& names) {
                std::string text;
                for (const std::string& name : names) text += (text.empty() ? "" : ", ") + Log::escaped(name);
                return text;
            };
            CollectionTokenStore::removeSetAsideTokens(setAside, environment);
            if (!setAside.empty()) {
                Log::app("sign-out: removed the collection tokens set aside as unreadable (" + named(setAside) + ")");
            }
            CollectionCampaignStore::removeSetAsideRecords(recordsSetAside, environment);
            if (!recordsSetAside.empty()) {
                Log::app("sign-out: removed the campaign records set aside as unreadable (" + named(recordsSetAside) +
                         ")");
            }
            CollectionTokenStore::clearStores(unneeded, environment);
            Log::app("sign-out: cleared " + std::to_string(unneeded.size()) + " stored collection credential(s)");
        };
    };
    workflow_ = std::make_unique<ParticipantWorkflow>(lifecycle_, repository_, tokenStore_,
                                                      std::move(sweepCredentials), std::move(identity),
                                                      std::move(tasks), std::move(uploads), std::move(quit));
    workflow_->onFailure = [self](const std::exception_ptr& error, IdentityFailureStage stage) {
        if (self) self->operationFailed(error, stage);
    };
    workflow_->onQuit = [self] {
        if (self) self->termination_.request();
    };
    workflow_->onSignOutRefused = [](const std::string& problem) {
        Log::app("sign-out refused, nothing removed: " + Log::escaped(problem));
        ApplicationFeedback::signOutRefused(problem);
    };
    workflow_->onSignedOut = [self] {
        if (self && self->diagnostics_) self->diagnostics_->forgetReceipts();
    };
    // On a later turn of the event loop, never inside the page's own handler.
    workflow_->onCheckForUpdates = [self] {
        QTimer::singleShot(0, self, [self] {
            if (self && self->updateManager_) self->updateManager_->checkForUpdates();
        });
    };
    workflow_->onWorkspacePresented = [self] {
        QTimer::singleShot(0, self, [self] {
            if (self && self->updateManager_) self->updateManager_->startIfNeeded();
        });
    };
}

IdentityConsentCoordinator* AppDelegate::identity() const { return workflow_ ? &workflow_->identity() : nullptr; }

TaskCaptureCoordinator* AppDelegate::tasks() const { return workflow_ ? &workflow_->tasks() : nullptr; }

UploadCoordinator* AppDelegate::uploads() const { return workflow_ ? &workflow_->uploads() : nullptr; }

// MARK: failures

std::optional<DiagnosticReceipt> AppDelegate::report(const std::exception& error, DiagnosticStage stage) {
    if (!diagnostics_) return std::nullopt;
    return diagnostics_->reporter().report(error, stage);
}

std::optional<DiagnosticReceipt> AppDelegate::report(const std::exception_ptr& error, DiagnosticStage stage) {
    if (!diagnostics_) return std::nullopt;
    return diagnostics_->reporter().report(error, stage);
}

std::string AppDelegate::explained(const std::string& message, const std::optional<DiagnosticReceipt>& receipt) const {
    return diagnostics_ ? DivorDiagnosticsRuntime::explanation(message, receipt) : message;
}

void AppDelegate::cancelUpload() {
    if (uploads()) uploads()->cancelActiveUpload();
}

void AppDelegate::failClosed(const std::string& message, const std::optional<DiagnosticReceipt>& receipt,
                             const std::exception_ptr& error, std::optional<IdentityFailureStage> stage,
                             const std::vector<std::string>& keptWhole) {
    try {
        lifecycle_.apply(LifecycleEvent::quit(SessionQuitMode::immediately));
    } catch (const InvalidLifecycleTransition&) {
        // Logged and reported by the lifecycle; failing closed goes on.
    }
    if (identity()) identity()->reset();
    if (tasks()) tasks()->stopForExit();
    cancelUpload();

    const std::string shown =
        error && stage ? ParticipantFailurePresentation::message(message, error, *stage) : message;
    // Only this failure's own receipt: the latest one kept may be another
    // participant's, or an earlier run's.
    std::optional<std::string> copyText;
    if (diagnostics_ && receipt) copyText = receipt->copyText();
    // Set before the page: a signal that ends the run while the page is open
    // still ends a run that failed closed.
    termination_.setExitStatus(1);
    BlockingFailurePage::showBlockingFailure(shown, copyText, keptWhole);
    termination_.request();
}

void AppDelegate::operationFailed(const std::exception_ptr& error, IdentityFailureStage stage) {
    if (lifecycle_.state() == SessionLifecycle::quitting(SessionQuitMode::immediately)) return;
    const std::optional<DiagnosticReceipt> receipt = report(error, diagnosticStage(stage));
    Log::app("operation failed at " + std::string(rawValue(stage)) + ": " + loggedFailure(error));

    try {
        std::rethrow_exception(error);
    } catch (const CampaignIdentityConflict& conflict) {
        return failClosed(conflictText(conflict.value), receipt, error, stage);
    } catch (const CampaignRemovedElsewhereError&) {
        // At any stage: the server answered, but the sign-in here was
        // removed meanwhile, and only signing in again brings it back.
        return failClosed(Copy::Launch::signedOutElsewhere(), receipt, error, stage);
    } catch (const ConsentError& refused) {
        if (std::holds_alternative<ConsentError::PolicyTooLong>(refused.value)) {
            return failClosed(Copy::ConsentPage::documentTooLong(), receipt, error, stage);
        }
        // The participant's own choice on the consent page, not a failure:
        // said as such, with no diagnostic line and no receipt.
        if (std::holds_alternative<ConsentError::Declined>(refused.value) && stage == IdentityFailureStage::consent) {
            return failClosed(Copy::Launch::consentDeclined(), std::nullopt);
        }
    } catch (...) {
    }
    if (stage == IdentityFailureStage::persistence) {
        return failClosed(Copy::Launch::persistence(), receipt, error, stage);
    }

    // The task overview needs a campaign with its frozen task, as at launch:
    // a campaign without one retries on the identity page, never closed.
    const bool overviewPossible = repository_.value() && repository_.value()->task;
    CampaignOperationFailureAction action = CampaignOperationFailureAction::failClosed;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        action = CampaignOperationFailurePolicy::action(thrown, overviewPossible);
    } catch (...) {
    }
    switch (action) {
        case CampaignOperationFailureAction::retryInWorkspace:
            if (identity()) identity()->reset();
            if (tasks()) {
                const bool explains = diagnostics_ != nullptr;
                auto wording = [explains, receipt] {
                    const std::string text = Copy::Launch::workspaceRetry();
                    return explains ? DivorDiagnosticsRuntime::explanation(text, receipt) : text;
                };
                tasks()->clearCapture();
                if (TaskWorkspacePresenting* workspace = tasks()->workspace()) workspace->setPreparingCapture(false);
                tasks()->showOverview(
                    CampaignProgressMessage::worded(std::move(wording), CampaignProgressMessage::Tone::error));
            }
            return;
        case CampaignOperationFailureAction::retryIdentity:
            if (identity()) {
                identity()->reset();
                identity()->showIdentity(explained(Copy::Launch::identityRetry(), receipt));
            }
            return;
        case CampaignOperationFailureAction::failClosed:
            return failClosed(failClosedText(stage), receipt, error, stage);
    }
}

// MARK: termination

AppDelegate::Reply AppDelegate::applicationShouldTerminate() {
    return workflow_ ? workflow_->quit().shouldTerminate() : Reply::now;
}

void AppDelegate::applicationWillTerminate() {
    if (workflow_) {
        try {
            lifecycle_.apply(LifecycleEvent::quit(SessionQuitMode::immediately));
        } catch (const InvalidLifecycleTransition&) {
        }
        identity()->reset();
        tasks()->resetForIdentity();
        cancelUpload();
    }
    // No worker may be left running when the event loop ends: each is told to
    // stop and waited for.
    workers_->terminate();
    if (diagnostics_) diagnostics_->close();
}

void AppDelegate::forcedQuit() {
    if (!workflow_) return termination_.request();
    const Phase phase = lifecycle_.state().phase();
    if (!lifecycle_.state().recording()) return quitNow();
    // The recording stops as Q or Esc stops it, and the quit waits for its
    // finish: the session's event and archive, or its marker and campaign.
    // A Ctrl+Q refused before is no longer worth a question.
    Log::app("quitting once the recording has finished");
    workflow_->quit().dropOwedQuit();
    waitingForRecording_ = true;
    const QPointer<AppDelegate> self(this);
    recordingObserver_ = lifecycle_.addObserver([self](const SessionLifecycle& state) {
        // After the finishing step that moved it has returned.
        if (self && !state.recording()) {
            QTimer::singleShot(0, self, [self] {
                if (self) self->recordingEnded();
            });
        }
    });
    if (phase == Phase::capturing) {
        if (const std::shared_ptr<ParticipantCaptureDriving>& driver = tasks()->driver()) driver->stopRecording();
    }
}

void AppDelegate::recordingEnded() {
    if (!waitingForRecording_ || lifecycle_.state().recording()) return;
    waitingForRecording_ = false;
    if (recordingObserver_) lifecycle_.removeObserver(*std::exchange(recordingObserver_, std::nullopt));
    quitNow();
}

void AppDelegate::endWait() {
    if (!waitingForRecording_) return;
    waitingForRecording_ = false;
    if (recordingObserver_) lifecycle_.removeObserver(*std::exchange(recordingObserver_, std::nullopt));
    Log::app("quitting without waiting for the recording");
    quitNow();
}

void AppDelegate::quitNow() {
    if (tasks()) tasks()->finishPreparationForExit();
    cancelUpload();
    try {
        lifecycle_.apply(LifecycleEvent::quit(SessionQuitMode::immediately));
    } catch (const InvalidLifecycleTransition&) {
    }
    if (tasks()) tasks()->stopForExit();
    termination_.request();
}
