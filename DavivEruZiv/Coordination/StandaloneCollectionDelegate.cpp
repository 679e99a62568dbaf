#include "DavivEruZiv/Coordination/StandaloneCollectionDelegate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenuBar>
#include <QPointer>
#include <QSettings>
#include <QTimer>


#include <cstdio>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "DavivEruZiv/Coordination/ParticipantCaptureDriver.h"
#include "DavivEruZiv/Coordination/TerminationSignals.h"
#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/RecorderCopy.h"
#include "DavivEruZiv/Windows/ApplicationMenus.h"
#include "DavivEruZiv/Windows/BlockingFailurePage.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorCaptureEngine/SyntheticCameraPlan.h"
#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace {

// The session path of an outcome whose folder was never made.
constexpr std::string_view sessionNotCreated = "Not created";

std::string errorDescription(const std::exception& error) {
    if (const auto* selection = dynamic_cast<const DeviceSelectionError*>(&error)) return describe(*selection);
    return error.what();
}

// A preparation that failed could not have the display or the camera.
RecorderCopy::StartFailure preparationFailure(const std::exception& error) {
    if (const auto* selection = dynamic_cast<const DeviceSelectionError*>(&error)) {
        return std::holds_alternative<DeviceSelectionError::MonitorNotFound>(selection->detail)
                   ? RecorderCopy::StartFailure::display
                   : RecorderCopy::StartFailure::camera;
    }
    if (dynamic_cast<const CaptureEngineError*>(&error) != nullptr) return RecorderCopy::StartFailure::camera;
    return RecorderCopy::StartFailure::unknown;
}

// The page says ready exactly when the recorder's last report did; Space
// means nothing before that.
bool saysReady(const CollectorDisplayState& page) {
    return page.screenPhase == CollectorScreenPhase::preflight && page.resultSucceeded;
}

// Closing the target window by the window manager ends the run like the
// close key does.
class WindowCloseWatcher final : public QObject {
public:
    WindowCloseWatcher(QObject* parent, std::function<void()> onClose) : QObject(parent), onClose_(std::move(onClose)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && onClose_) onClose_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> onClose_;
};

}  // namespace

StandaloneCollectionDelegate::StandaloneCollectionDelegate(CollectionConfig config, CollectionPlan plan,
                                                           Platform platform)
    : config_(std::move(config)), plan_(std::move(plan)), platform_(std::move(platform)) {}

StandaloneCollectionDelegate::StandaloneCollectionDelegate(CollectionConfig config, CollectionPlan plan)
    : StandaloneCollectionDelegate(std::move(config), std::move(plan), Platform{}) {}

// A recording that could not start had its camera: what stopped it lies
// between the preflight and the session folder.
StandaloneCollectionDelegate::StartFailure StandaloneCollectionDelegate::recordingFailure(
    const std::exception& error) const {
    using Cause = RecorderCopy::StartFailure;
    if (dynamic_cast<const RecordingStartRefused*>(&error) != nullptr) return {Cause::preflightNotReady, {}};
    if (const auto* taken = dynamic_cast<const SessionFolderTaken*>(&error)) {
        return {Cause::sessionFolderTaken, taken->folder};
    }
    if (dynamic_cast<const FileWriteError*>(&error) != nullptr || dynamic_cast<const std::system_error*>(&error) != nullptr) {
        return {Cause::dataFolderUnwritable, config_.dataDir};
    }
    return {Cause::unknown, {}};
}

StandaloneCollectionDelegate::~StandaloneCollectionDelegate() {
    if (driver_) {
        driver_->setOnFinished(nullptr);
        driver_->setOnPreflightCancelled(nullptr);
        driver_->close();
        driver_.reset();
    }
}

TargetWindow* StandaloneCollectionDelegate::window() const { return driver_ ? driver_->window() : nullptr; }

void StandaloneCollectionDelegate::install() {
    // The delegate decides when the run ends and with which exit code; a
    // closing alert must not end it behind the delegate's back.
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { applicationShouldTerminate(); });
    QTimer::singleShot(0, this, [this] { applicationDidFinishLaunching(); });

    new TerminationSignals(
        [this] {
            Log::app("quitting on signal");
            terminate(0);
        },
        this);
}

void StandaloneCollectionDelegate::applicationDidFinishLaunching() {
    Copy::chooseLanguageIfUnset(QSettings());
    mainMenu_ = std::make_unique<QMenuBar>();
    ApplicationMenus::installStandardEditing(*mainMenu_);

    // No collection: the recorder names the folder by date and time, and the
    // preflight has no task heading. Without diagnostics a failure's own text
    // goes to the output.
    driver_ = std::make_unique<ParticipantCaptureDriver>(
        config_, plan_, std::nullopt, nullptr,
        [this](const std::exception& error, DiagnosticStage stage) {
            Log::app("failure at " + std::string(rawValue(stage)) + ": " + Log::escaped(errorDescription(error)));
            // A recording that could not start recorded nothing: however the
            // run ends now, a script must be able to tell, and its page says why.
            if (stage == DiagnosticStage::recording) {
                nothingRecorded_ = true;
                startFailure_ = recordingFailure(error);
            }
        },
        nullptr, platform_.clocks);
    driver_->setOnFinished([this](const SessionOutcome& outcome) {
        Log::app("result status=" + std::string(rawValue(outcome.status)) + " training_ready=" +
                 (outcome.trainingReady ? "true" : "false") + " session=" + Log::escaped(outcome.sessionPath));
        // No folder: the camera or the display went away before the recording
        // began (the result page says collection could not start), which ends
        // the run as a camera that cannot be had does.
        if (outcome.sessionPath == sessionNotCreated) nothingRecorded_ = true;
    });
    if (platform_.chooseCamera) driver_->setCameraChoice(platform_.chooseCamera);
    driver_->setPlanChoice([config = config_, planned = plan_](const CameraInfo& camera) {
        if (!SyntheticCameraPlan::filmsItsOwn(camera)) return planned;
        CollectionPlan own = SyntheticCameraPlan::of(config);
        char figures[128];
        std::snprintf(figures, sizeof figures, "the synthetic camera films its own plan: planned duration=%.1fs "
                      "nominal frames=%d", own.durationSeconds(), own.plannedFrames());
        Log::app(figures);
        return own;
    });
    const QPointer<StandaloneCollectionDelegate> weakSelf(this);
    // Q or Esc in the preflight, or a close key on the result screen.
    driver_->setOnPreflightCancelled([weakSelf] {
        if (!weakSelf) return;
        weakSelf->driver_->close();
        weakSelf->terminate(0);
    });

    try {
        driver_->prepare(platform_.camera);
    } catch (const std::exception& error) {
        failToStart(errorDescription(error), preparationFailure(error));
        return;
    }
    TargetWindowView* view = driver_->view();
    // A start the recorder would refuse ends the run with nothing recorded:
    // until the preflight says ready, Space is only answered in the output.
    view->setOnStart([weakSelf, start = view->onStart()] {
        if (!weakSelf || !weakSelf->driver_ || !weakSelf->driver_->view()) return;
        const CollectorDisplayState& page = weakSelf->driver_->view()->state();
        if (!saysReady(page)) {
            Log::app("start ignored: the preflight is not ready (" + Log::escaped(page.status) + ")");
            return;
        }
        if (start) start();
    });
    // The result of a recording that could not start says why, in whichever
    // language the page is drawn, and in a terminal's words: this recorder
    // was started by a command. A camera gone during the preflight made no
    // folder and recorded nothing, as a camera that cannot be had.
    view->setPresentation([weakSelf](CollectorDisplayState state) {
        state = RecorderCopy::display(std::move(state));
        if (!weakSelf || state.screenPhase != CollectorScreenPhase::result) return state;
        // Nothing was recorded, so nothing failed to validate: the title
        // says the recording never began.
        if (const std::optional<StartFailure>& failure = weakSelf->startFailure_) {
            state.status = RecorderCopy::startFailureStatus();
            state.detailLines = RecorderCopy::startFailure(failure->cause, failure->folder);
        } else if (state.sessionOutcome && state.sessionOutcome->sessionPath == sessionNotCreated) {
            state.detailLines = RecorderCopy::startFailure(RecorderCopy::StartFailure::camera);
        }
        return state;
    });
    driver_->window()->installEventFilter(new WindowCloseWatcher(this, [this] { terminate(0); }));
    driver_->showStimulus();
}

bool StandaloneCollectionDelegate::applicationShouldTerminate() {
    if (driver_) driver_->close();
    return true;
}

void StandaloneCollectionDelegate::failToStart(const std::string& description, RecorderCopy::StartFailure cause) {
    // The driver is already closed when the camera failed; a failed device
    // selection built nothing.
    if (driver_) driver_->close();
    Log::app("standalone capture could not start: " + Log::escaped(description));
    std::string message;
    for (const std::string& line : RecorderCopy::startFailure(cause)) message += (message.empty() ? "" : "\n") + line;
    BlockingFailurePage::showBlockingFailure(message, std::nullopt);
    // Nothing was recorded: the run did not do its job, and a script must be
    // able to tell.
    terminate(1);
}

void StandaloneCollectionDelegate::terminate(int exitCode) {
    if (platform_.exitEventLoop) platform_.exitEventLoop(nothingRecorded_ ? 1 : exitCode);
}
