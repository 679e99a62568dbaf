#pragma once
// The diagnostics of the participant application: starts the error reporter
// with the privacy hooks, owns the reporting facade with its latest receipt
// kept in the user defaults, follows the lifecycle with tags and
// breadcrumbs, turns a crash of the previous run into a receipt and a notice
// shown at a safe moment (once per crash, across runs), and installs the
// Diagnostics menu. One per process, created and started once by the
// application delegate, and only for the installed program.
//
// Main thread, except the reporter's own calls (DivorDiagnostics) and the
// last-run callback, which only scrubs before it hops to the main thread.
#include <QObject>
#include <QUuid>

#include <memory>
#include <optional>
#include <string>

#include "DavivEruZiv/Diagnostics/DiagnosticReceipt.h"
#include "DavivEruZiv/Diagnostics/DiagnosticStage.h"
#include "DavivEruZiv/Diagnostics/DivorDiagnostics.h"
#include "DavivEruZiv/Diagnostics/ErrorReporter.h"
#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DivorMacCore/Foundation/CollectorBuildInfo.h"

class LifecycleStore;
class SessionLifecycle;
class QMenuBar;
class QSettings;

class DivorDiagnosticsRuntime final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* latestReceiptKey = "divor.diagnostics.latest.v1";
    static constexpr const char* noticedCrashKey = "divor.diagnostics.noticedCrash";

    // Restores the latest receipt from `defaults` (unreadable data is none)
    // and creates the reporting facade, whose events go to `errorReporter`.
    DivorDiagnosticsRuntime(const CollectorBuildInfo& build, LifecycleStore& lifecycle, QSettings& defaults,
                            std::shared_ptr<ErrorReporter> errorReporter);
    ~DivorDiagnosticsRuntime() override;

    // Once: starts the error reporter with `options` and this runtime's
    // last-run callback, installs the Diagnostics menu at the end of
    // `mainMenu` (none: no menu) and follows the lifecycle.
    void start(ErrorReporterOptions options, QMenuBar* mainMenu);

    // The reporter's settings for this build: `endpoint` (the build
    // setting), the outbox "$XDG_DATA_HOME/DavivEruZiv/error-reports", plain
    // http to this machine only with the development override of
    // `environment`, the privacy hooks, 24 breadcrumbs, 30 unsent events, a
    // one-second shutdown, and the machine contexts.
    static ErrorReporterOptions options(const CollectorBuildInfo& build, const std::string& endpoint,
                                        const ProcessEnvironment::Environment& environment);

    // A new diagnostic stage begins: tagged and left as a breadcrumb.
    void mark(DiagnosticStage stage);

    // `message` unchanged without a receipt; else followed by an empty line,
    // the error identifier and where to copy the diagnostics from.
    static std::string explanation(const std::string& message, const std::optional<DiagnosticReceipt>& receipt);

    // The participant signed out: the reporter forgets their receipts and
    // the stored latest one is removed from the user defaults.
    void forgetReceipts();

    DivorDiagnostics& reporter() { return reporter_; }
    const std::optional<DiagnosticReceipt>& pendingCrash() const { return pendingCrash_; }

    // Ends the error reporter's sending (at most its shutdown time).
    void close();

    // Menu commands.
    void copyDiagnosticInformation();
    void showPrivacy();

    // Shows the previous run's crash notice when one waits, the lifecycle is
    // in a phase where nothing is at stake and no modal window is open.
    void showCrashNoticeIfSafe();

private:
    void installMenu(QMenuBar* mainMenu);
    void persist(const DiagnosticReceipt& receipt);
    void follow(const SessionLifecycle& state);

    LifecycleStore& lifecycle_;
    QSettings& defaults_;
    std::shared_ptr<ErrorReporter> errorReporter_;
    std::optional<QUuid> observer_;
    std::optional<DiagnosticReceipt> pendingCrash_;
    bool started_ = false;
    DivorDiagnostics reporter_;
};
