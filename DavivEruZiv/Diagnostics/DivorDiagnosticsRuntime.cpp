/*
 * Joins the reporting facade and the error reporter to the Qt application. Receipts from the
 * facade are written to the settings on the main thread, and its events go to the error reporter.
 * Starting hands the reporter a last-run callback, then installs the menu and observes the
 * lifecycle. A crash told through that callback is queued to the main thread, becomes a pending
 * receipt, and is shown when the phase allows it. Each lifecycle change updates the tag and
 * breadcrumbs and gives a pending notice another chance.
 */
#include "DavivEruZiv/Diagnostics/DivorDiagnosticsRuntime.h"

#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QClipboard>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QThread>

#include <stdexcept>

#include "DavivEruZiv/Copy/CopyDiagnostics.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/Diagnostics/DiagnosticTags.h"
#include "DavivEruZiv/Diagnostics/DivorDiagnosticPrivacy.h"
#include "DavivEruZiv/Diagnostics/ErrorReportContexts.h"
#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Windows/ApplicationMenus.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DavivEruZiv/Windows/PlainTextAlert.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/WireJSON.h"

namespace {

// A missing value, text that does not parse and JSON refused with a WireDecodingError all give
// none, so a damaged setting does not stop the constructor, which calls this while initializing
// the facade.
std::optional<DiagnosticReceipt> restoredReceipt(const QSettings& defaults) {
    const QByteArray data = defaults.value(DivorDiagnosticsRuntime::latestReceiptKey).toByteArray();
    if (data.isEmpty()) return std::nullopt;
    const auto parsed = JSONText::parse(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
    if (!parsed) return std::nullopt;
    try {
        return DiagnosticReceipt::fromJSON(*parsed);
    } catch (const WireDecodingError&) {
        return std::nullopt;
    }
}

// Claiming, preparing, capturing and finalizing hold a participant's work;
// launching and quitting have no window to speak from.
bool isSafeForNotice(SessionLifecycle::Phase phase) {
    // There is no default case, so compilers can warn when a phase is added without a decision
    // here. A value outside the enumeration reaches the last return and counts as unsuitable.
    switch (phase) {
    case SessionLifecycle::Phase::identifying:
    case SessionLifecycle::Phase::consenting:
    case SessionLifecycle::Phase::workspaceIdle:
    case SessionLifecycle::Phase::cleaningUp:
    case SessionLifecycle::Phase::switchingIdentity: return true;
    case SessionLifecycle::Phase::launching:
    case SessionLifecycle::Phase::claiming:
    case SessionLifecycle::Phase::preparing:
    case SessionLifecycle::Phase::capturing:
    case SessionLifecycle::Phase::finalizing:
    case SessionLifecycle::Phase::quitting: return false;
    }
    return false;
}

void putOnClipboard(const DiagnosticReceipt& receipt) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(q(receipt.copyText()));
}

// An alert that only informs: its default button and nothing else.
void inform(const char* objectName, const std::string& message, const std::string& informativeText) {
    QMessageBox box;
    box.setObjectName(objectName);
    box.setIcon(QMessageBox::Information);
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowTitle(q(message));
    PlainTextAlert::setTexts(box, q(message), q(informativeText));
    QPushButton* ok = PlainTextAlert::addButton(box, q(Copy::Diagnostics::okButton()), QMessageBox::AcceptRole);
    ok->setObjectName("diagnostics-ok");
    box.setDefaultButton(ok);
    // Escape ends the box through the same button as Enter, so there is one way to answer it.
    box.setEscapeButton(ok);
    MessageBox::exec(box);
}

}  // namespace

// `reporter_` is declared last in the class, so `errorReporter_` is already set when the lambdas
// copy it; the parameter itself has been moved from by then. Those copies keep the error reporter
// alive as long as the facade. The null clock makes the facade use the system clock.
DivorDiagnosticsRuntime::DivorDiagnosticsRuntime(const CollectorBuildInfo& build, LifecycleStore& lifecycle,
                                                 QSettings& defaults, std::shared_ptr<ErrorReporter> errorReporter)
    : lifecycle_(lifecycle),
      defaults_(defaults),
      errorReporter_(std::move(errorReporter)),
      reporter_(
          build, nullptr, restoredReceipt(defaults),
          [this](const DiagnosticReceipt& receipt) { persist(receipt); },
          [reporter = errorReporter_](const ErrorReportEvent& event) { reporter->capture(event); },
          [reporter = errorReporter_] { return reporter->isSending(); }) {}

// A runtime that was not started has no observer to remove. `lifecycle_` is a reference, so the
// store must outlive this object.
DivorDiagnosticsRuntime::~DivorDiagnosticsRuntime() {
    if (observer_) lifecycle_.removeObserver(*observer_);
}

ErrorReporterOptions DivorDiagnosticsRuntime::options(const CollectorBuildInfo& build, const std::string& endpoint,
                                                      const ProcessEnvironment::Environment& environment) {
    ErrorReporterOptions options;
    options.endpoint = endpoint;
    options.allowInsecureLoopback = ControlPlaneURLPolicy::insecureLoopbackAllowed(environment);
    options.outbox = BundleRuntimeConfig::dataHome(environment) / "DavivEruZiv" / "error-reports";
    // Same form as the release the facade writes into its events, and the form rememberCrash takes
    // apart to find version and build.
    options.release = CollectorBuildInfo::defaultBundleIdentifier + "@" + build.version + "+" + build.build;
    options.dist = build.build;
    options.environment = "production";
    options.crashHandler = true;
    options.maximumBreadcrumbs = 24;
    options.maximumCachedEvents = 30;
    options.shutdownTime = std::chrono::seconds(1);
    // ErrorReportClient runs this hook before an event is written to the outbox, so the stored
    // file already holds the scrubbed form.
    options.beforeSend = [](const ErrorReportEvent& event) { return DivorDiagnosticPrivacy::scrub(event); };
    options.beforeBreadcrumb = [](const ErrorReportBreadcrumb& breadcrumb) {
        return DivorDiagnosticPrivacy::scrubBreadcrumb(breadcrumb);
    };
    // ErrorReportClient also reads this tag from the initial tags when it prepares the crash
    // handler's header. Without a release SHA the tag is absent and the header's SHA is empty.
    if (build.hasReleaseCodeSHA()) options.initialTags[std::string(DiagnosticTags::sourceSHA)] = build.codeSHA;
    // Stands until the first lifecycle change replaces it, so an early event or crash has a phase
    // too.
    options.initialTags[std::string(DiagnosticTags::lifecyclePhase)] = "launching";
    options.contexts = ErrorReportContexts::currentMachine();
    // ErrorReportClient uses the position of a name in these lists as the number it gives the
    // crash handler, and passes the same lists along when it reads a crash record.
    options.phaseNames = DiagnosticTags::phaseNames();
    options.stageNames = DiagnosticTags::stageNames();
    return options;
}

void DivorDiagnosticsRuntime::start(ErrorReporterOptions options, QMenuBar* mainMenu) {
    // A second call throws before anything is touched. The flag is set ahead of the work, so a
    // start that throws part-way cannot be repeated either.
    if (started_) throw std::logic_error("diagnostics: start() refused: the runtime was started before");
    started_ = true;
    const QPointer<DivorDiagnosticsRuntime> self(this);
    // Must be in the options before the reporter starts, because ErrorReportClient calls it from
    // within its own start.
    options.lastRunStatus = [self](const std::optional<ErrorReportEvent>& crashEvent) {
        if (!crashEvent) return;
        // The client delivers the stored event itself; this copy only feeds
        // the receipt.
        const ErrorReportEvent scrubbed = DivorDiagnosticPrivacy::scrub(*crashEvent);
        if (!self) return;
        // Queued even when the callback already runs on the main thread: the receipt and a modal
        // notice then wait for the event loop, by which time start() has installed the menu and
        // the observer.
        QMetaObject::invokeMethod(
            self.data(),
            [self, scrubbed] {
                if (!self) return;
                self->pendingCrash_ = self->reporter_.rememberCrash(scrubbed);
                // If the phase does not suit yet, the receipt stays pending and follow() tries
                // again at the next lifecycle change.
                self->showCrashNoticeIfSafe();
            },
            Qt::QueuedConnection);
    };
    errorReporter_->start(std::move(options));
    installMenu(mainMenu);
    observer_ = lifecycle_.addObserver([self](const SessionLifecycle& state) {
        if (self) self->follow(state);
    });
}

void DivorDiagnosticsRuntime::follow(const SessionLifecycle& state) {
    const std::string phase(name(state.phase()));
    errorReporter_->setTag(std::string(DiagnosticTags::lifecyclePhase), phase);
    ErrorReportBreadcrumb breadcrumb;
    breadcrumb.level = "info";
    breadcrumb.category = std::string(DivorDiagnosticPrivacy::lifecycleCategory);
    breadcrumb.data = {{"phase", phase}};
    errorReporter_->addBreadcrumb(std::move(breadcrumb));
    const QPointer<DivorDiagnosticsRuntime> self(this);
    // Queued because a modal box opened right here would hold up the lifecycle's notification
    // until the participant answered. The notice reads the phase afresh when its turn comes.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) self->showCrashNoticeIfSafe();
        },
        Qt::QueuedConnection);
}

void DivorDiagnosticsRuntime::mark(DiagnosticStage stage) {
    const std::string text(rawValue(stage));
    // ErrorReportClient adds the tag to later events that have no stage of their own and passes
    // its index to the crash handler. The facade's events set their own stage tag, which then
    // stands.
    errorReporter_->setTag(std::string(DiagnosticTags::diagnosticStage), text);
    ErrorReportBreadcrumb breadcrumb;
    breadcrumb.level = "info";
    breadcrumb.category = std::string(DivorDiagnosticPrivacy::operationCategory);
    breadcrumb.data = {{"stage", text}};
    errorReporter_->addBreadcrumb(std::move(breadcrumb));
}

std::string DivorDiagnosticsRuntime::explanation(const std::string& message,
                                                 const std::optional<DiagnosticReceipt>& receipt) {
    if (!receipt) return message;
    return message + "\n\n" + Copy::Diagnostics::errorIDLabel() + receipt->eventID + "\n" +
           Copy::Diagnostics::copyHint();
}

// With ErrorReportClient behind it, isSending() is false from here on, so receipts made later say
// that their report is not kept.
void DivorDiagnosticsRuntime::close() { errorReporter_->close(); }

// The facade calls this with its lock held, so the direct path must not call `reporter_`. The
// queued function may, because it runs later, outside that call.
void DivorDiagnosticsRuntime::persist(const DiagnosticReceipt& receipt) {
    // The facade may report from any thread; the settings object is the
    // main thread's.
    if (QThread::currentThread() != thread()) {
        // With `this` as the context object, Qt discards the queued call if the runtime is
        // destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this, receipt] {
                // A sign-out or a later report may have come first: only the
                // receipt the reporter still holds is stored.
                const std::optional<DiagnosticReceipt> latest = reporter_.storedLatest();
                // This call is made on the main thread and so takes the direct path below. A
                // repeat has the event ID of its first report and therefore still matches.
                if (latest && latest->eventID == receipt.eventID) persist(receipt);
            },
            Qt::QueuedConnection);
        return;
    }
    try {
        const std::string data = JSONText::compact(receipt.toJSON());
        defaults_.setValue(latestReceiptKey, QByteArray(data.data(), static_cast<qsizetype>(data.size())));
    } catch (const JSONEncodingError&) {
        // Nothing to store; the receipt still reaches the participant.
    }
}

void DivorDiagnosticsRuntime::forgetReceipts() {
    // The facade forgets first: a persist still waiting in the queue then finds no latest receipt
    // and cannot write the removed one back.
    reporter_.forget();
    defaults_.remove(latestReceiptKey);
    // Writes the removal out now, so that a crash soon after sign-out does not let the next run
    // restore the receipt.
    defaults_.sync();
}

void DivorDiagnosticsRuntime::installMenu(QMenuBar* mainMenu) {
    if (!mainMenu) return;
    QMenu* menu = mainMenu->addMenu(QString());
    ApplicationMenus::setTitle(*mainMenu, *menu->menuAction(), Copy::Diagnostics::menuTitle);
    menu->setObjectName("diagnostics-menu");
    menu->menuAction()->setObjectName("diagnostics-menu-item");
    QAction* copy = menu->addAction(QString());
    ApplicationMenus::setTitle(*mainMenu, *copy, Copy::Diagnostics::copyDiagnosticInformation);
    copy->setObjectName("diagnostics-copy");
    // With `this` as the receiver, Qt ends the connection when the runtime is destroyed, even if
    // the menu lives on.
    connect(copy, &QAction::triggered, this, [this] { copyDiagnosticInformation(); });
    QAction* privacy = menu->addAction(QString());
    ApplicationMenus::setTitle(*mainMenu, *privacy, Copy::Diagnostics::privacyItem);
    privacy->setObjectName("diagnostics-privacy");
    connect(privacy, &QAction::triggered, this, [this] { showPrivacy(); });
}

void DivorDiagnosticsRuntime::copyDiagnosticInformation() {
    // The latest may be a receipt restored from an earlier run, so there can be something to copy
    // before anything failed in this one.
    if (const auto latest = reporter_.storedLatest()) {
        putOnClipboard(*latest);
        return;
    }
    inform("diagnostics-no-record-alert", Copy::Diagnostics::noRecordTitle(), Copy::Diagnostics::noRecordBody());
}

void DivorDiagnosticsRuntime::showPrivacy() {
    // Without a service nothing reaches one, and nothing waits to be retried.
    inform("diagnostics-privacy-alert", Copy::Diagnostics::privacyTitle(),
           errorReporter_->isSending() ? Copy::Diagnostics::privacyBody()
                                       : Copy::Diagnostics::privacyNothingSentBody());
}

void DivorDiagnosticsRuntime::showCrashNoticeIfSafe() {
    if (!pendingCrash_) return;
    // Leaving here or at the next line keeps `pendingCrash_` set, so a later call can still show
    // the notice.
    if (!isSafeForNotice(lifecycle_.state().phase())) return;
    if (QApplication::activeModalWidget() != nullptr) return;
    const DiagnosticReceipt receipt = *pendingCrash_;
    // Emptied before the box opens: lifecycle changes that arrive while it is up queue further
    // calls, and those must find nothing pending.
    pendingCrash_.reset();
    // If a crash record could not be removed, the next start reads it again with the same event
    // ID. This comparison keeps its notice from being shown twice.
    if (defaults_.value(noticedCrashKey).toString().toStdString() == receipt.eventID) return;
    // Stored first: a crash while the notice is up must not bring it back.
    defaults_.setValue(noticedCrashKey, q(receipt.eventID));
    // QSettings may hold a new value in memory for a while; this writes it out before the box
    // opens.
    defaults_.sync();

    // Without a service the crash event was neither sent nor kept.
    const std::string body = errorReporter_->isSending() ? Copy::Diagnostics::crashNoticeBody()
                                                         : Copy::Diagnostics::crashNoticeNothingKeptBody();
    QMessageBox box;
    box.setObjectName("diagnostics-crash-notice");
    box.setIcon(QMessageBox::Warning);
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowTitle(q(Copy::Diagnostics::crashNoticeTitle()));
    PlainTextAlert::setTexts(box, q(Copy::Diagnostics::crashNoticeTitle()),
                             q(body + "\n\n" + receipt.copyText()));
    QPushButton* copy =
        PlainTextAlert::addButton(box, q(Copy::Diagnostics::copyDiagnosticInformation()), QMessageBox::AcceptRole);
    copy->setObjectName("diagnostics-crash-copy");
    QPushButton* close = PlainTextAlert::addButton(box, q(Copy::Diagnostics::closeButton()), QMessageBox::RejectRole);
    close->setObjectName("diagnostics-crash-close");
    // Enter copies and Escape closes without copying.
    box.setDefaultButton(copy);
    box.setEscapeButton(close);
    // Uses the local copy, since `pendingCrash_` is already empty.
    if (MessageBox::exec(box) == copy) putOnClipboard(receipt);
}
