#pragma once
// The participant application: its composition root and its rules for
// starting, failing and ending. It owns the one lifecycle every coordinator
// shares, builds the coordinators and the workflow around it, and decides at
// launch whether collection may start at all.
//
// It fails closed: a library collection needs that cannot be opened (said
// first, before any window or server), a missing or unacceptable control-plane address, saved
// progress that cannot be read or saved, or a server answer that contradicts
// what this computer has recorded ends in a blocking page and the end of the
// application (exit status 1), so that nothing is recorded or uploaded on a
// doubtful basis. Passing server trouble only sends the participant back to
// the task overview or the identity page with a retry text. Quitting, failing
// closed and signing out delete nothing recorded: a running upload is only
// cancelled, an interrupted client event stays in its outbox.
//
// Every quit is one request to its ApplicationTermination, answered by the
// quit policy once the coordinators exist; SIGINT and SIGTERM quit without
// asking, after a running recording has finished. At the end every worker is
// told to stop and waited for before the event loop ends.
//
// Main thread only. Every closure handed out holds the delegate (or the
// object it serves) weakly and does nothing once it is gone.
#include <QCoreApplication>
#include <QObject>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/OnboardingOptions.h"
#include "DavivEruZiv/Coordination/ApplicationTermination.h"
#include "DavivEruZiv/Diagnostics/IdentityFailureStage.h"
#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Diagnostics/DiagnosticReceipt.h"
#include "DavivEruZiv/Diagnostics/DiagnosticStage.h"
#include "DavivEruZiv/Diagnostics/ErrorReporter.h"
#include "DavivEruZiv/Services/BackgroundWork.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DavivEruZiv/Services/ControlPlaneTransportFactory.h"
#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DavivEruZiv/Services/RequiredLibraries.h"
#include "DavivEruZiv/Services/WorkScheduler.h"
#include "DivorMacCore/ControlPlane/CollectionToken.h"
#include "DivorMacCore/Protocol/CollectionConfig.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"

class DivorDiagnosticsRuntime;
class DivorUpdateManager;
class IdentityConsentCoordinator;
class ParticipantWindowHost;
class ParticipantWorkflow;
class QSettings;
class QuitPolicyCoordinator;
class TaskCaptureCoordinator;
class UploadCoordinator;

class AppDelegate final : public QObject {
public:
    using Reply = QuitPolicyCoordinator::TerminateReply;

    // What the process gives the application; tests give their own.
    struct Platform {
        // Token and campaign stores, the plain-http switch, the reporter's options.
        ProcessEnvironment::Environment environment = ProcessEnvironment::current();
        // The network.
        std::shared_ptr<const ControlPlaneTransportFactory> transports =
            std::make_shared<URLSessionTransportFactory>();
        // The installed program's error reporter, made at launch; none: the
        // error-report client of this build.
        std::function<std::shared_ptr<ErrorReporter>()> makeErrorReporter;
        // The coordinators' delayed work (upload retries, card unlocks).
        std::shared_ptr<WorkScheduling> scheduler = std::make_shared<MainQueueScheduler>();
        // Ends the event loop with a status.
        std::function<void(int status)> exitEventLoop = &QCoreApplication::exit;
        // The first library collection needs that cannot be opened.
        std::function<std::optional<RequiredLibraries::Missing>()> missingLibrary = [] {
            return RequiredLibraries::firstMissing({.video = true, .server = true});
        };
    };

    // `installed`: the program runs from its installation (diagnostics and
    // the update manager exist only then). Reads no store yet.
    AppDelegate(CollectionConfig config, CollectionPlan plan, OnboardingOptions onboarding, bool installed,
                Platform platform);
    // With this process's platform.
    AppDelegate(CollectionConfig config, CollectionPlan plan, OnboardingOptions onboarding, bool installed);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Makes the application's launch and end follow this delegate: the
    // launch runs on the event loop's first turn; quitting, SIGINT and
    // SIGTERM and the session's end come here. The signals must be
    // intercepted already (TerminationSignals::intercept). Call once.
    void install();

    // The launch: language, menus, diagnostics, the address and the saved
    // campaign checked, the coordinators assembled, the first page shown.
    void applicationDidFinishLaunching();
    // Before assembly "now"; afterwards the quit policy's answer.
    Reply applicationShouldTerminate();
    // The coordinators reset, the lifecycle quitting, every worker told to
    // stop and waited for, the error reporter closed.
    void applicationWillTerminate();

    // Another start of the application was refused by the lock (a launcher
    // clicked again): the window the participant works in comes forward,
    // with any question open on it, unless a recording runs, when nothing
    // may cover the target. The first time, one line says which: starts
    // asking again and again (a launcher held down, a script) must not fill
    // the log; the channel counts them all in one line at its end.
    void anotherStartAsked();

    // Every failure of a coordinator after assembly.
    void operationFailed(const std::exception_ptr& error, IdentityFailureStage stage);

    // The one way to ask to quit.
    ApplicationTermination& termination() { return termination_; }
    LifecycleStore& lifecycle() { return lifecycle_; }
    CampaignRepository& repository() { return repository_; }
    const std::shared_ptr<ParticipantWindowHost>& windowHost() const { return windowHost_; }
    // None before assembly, and for ever after a launch that failed closed.
    ParticipantWorkflow* workflow() const { return workflow_.get(); }
    IdentityConsentCoordinator* identity() const;
    TaskCaptureCoordinator* tasks() const;
    UploadCoordinator* uploads() const;
    // Only in the installed program.
    DivorDiagnosticsRuntime* diagnostics() const { return diagnostics_.get(); }
    DivorUpdateManager* updateManager() const { return updateManager_.get(); }

protected:
    // The target window closed by the window manager, or Ctrl+Q pressed in
    // it, asks to quit like the Quit command, instead of hiding a recording
    // that goes on or taking the shortcut for Q.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void assemble(const std::string& controlPlane);
    // The blocking page with `message` and the failure's own receipt, if any;
    // no passage of `keptWhole` in it is broken across lines.
    void failClosed(const std::string& message, const std::optional<DiagnosticReceipt>& receipt,
                    const std::exception_ptr& error = nullptr,
                    std::optional<IdentityFailureStage> stage = std::nullopt,
                    const std::vector<std::string>& keptWhole = {});
    std::optional<DiagnosticReceipt> report(const std::exception& error, DiagnosticStage stage);
    std::optional<DiagnosticReceipt> report(const std::exception_ptr& error, DiagnosticStage stage);
    std::string explained(const std::string& message, const std::optional<DiagnosticReceipt>& receipt) const;
    void cancelUpload();
    bool mayUpdate() const;
    // SIGINT, SIGTERM or a session end that may not ask.
    void forcedQuit();
    void endWait();
    // As "Quit Now": a preparation left with its event, the camera off, quitting.
    void quitNow();
    void recordingEnded();

    const CollectionConfig config_;
    const CollectionPlan plan_;
    const OnboardingOptions onboarding_;
    const bool installed_;
    Platform platform_;
    std::unique_ptr<QSettings> defaults_;
    LifecycleStore lifecycle_;
    std::shared_ptr<CollectionTokenStoring> tokenStore_;
    CampaignRepository repository_;
    std::shared_ptr<BackgroundWork::Termination> workers_ = std::make_shared<BackgroundWork::Termination>();
    std::unique_ptr<DivorDiagnosticsRuntime> diagnostics_;
    std::shared_ptr<ParticipantWindowHost> windowHost_;
    // Owns the coordinators.
    std::unique_ptr<ParticipantWorkflow> workflow_;
    std::unique_ptr<DivorUpdateManager> updateManager_;
    std::optional<QUuid> recordingObserver_;
    bool waitingForRecording_ = false;
    bool anotherStartTold_ = false;
    ApplicationTermination termination_;
};
