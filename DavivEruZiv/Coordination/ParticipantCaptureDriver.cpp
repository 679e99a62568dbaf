/*
 * Takes one recording from camera preparation to its result page. `prepare` builds the window, its
 * view and the recorder and connects them; from then on recorder events become pages and callbacks
 * to the owner, and the view's keys come back as start, abort or close. `prepare` must come first
 * and works once per driver; `showStimulus` then reveals the window. `close` may come at any
 * moment, even from within a callback, so the connections hold weak references and check them on
 * each call.
 */
#include "DavivEruZiv/Coordination/ParticipantCaptureDriver.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopyCollection.h"
#include "DavivEruZiv/Copy/RecorderCopy.h"
#include "DavivEruZiv/Windows/RecordingScreenLanguage.h"
#include "DivorCaptureEngine/CameraSession.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

// Every page the driver sets keeps the display state's defaults (the target
// at the centre, the neutral background, "Camera") apart from these fields.
CollectorDisplayState page(CollectorScreenPhase phase, std::string status, std::vector<std::string> detailLines,
                           std::string instruction, bool resultSucceeded) {
    CollectorDisplayState state;
    state.screenPhase = phase;
    state.status = std::move(status);
    state.detailLines = std::move(detailLines);
    state.instruction = std::move(instruction);
    // Not for results alone: the preflight page passes its readiness here, and the result page
    // passes trainingReady.
    state.resultSucceeded = resultSucceeded;
    return state;
}

// Fills the view until the recorder's first preflight update replaces it.
CollectorDisplayState preparingPage(const std::string& mode) {
    return page(CollectorScreenPhase::preflight, Copy::pick("正在准备摄像头", "Preparing camera"),
                {Copy::Collection::modeLine(mode),
                 Copy::pick("请等待摄像头完成初始化。", "Please wait for camera negotiation.")},
                Copy::pick("空格键开始 | Q/Esc 取消", "Space start | Q/Esc cancel"), false);
}

// The heading, when there is one, stands above the details, which keep the order the recorder gave
// them.
CollectorDisplayState preflightPage(const PreflightInfo& info, const std::optional<std::string>& heading) {
    std::vector<std::string> lines;
    if (heading) lines.push_back(*heading);
    for (const PreflightDetail& item : info.details) lines.push_back(RecorderCopy::detail(item));
    return page(CollectorScreenPhase::preflight, RecorderCopy::status(info), std::move(lines),
                info.ready ? Copy::pick("按空格键开始 | Q/Esc 取消", "Press Space to start | Q/Esc cancel")
                           : Copy::pick("等待摄像头就绪 | Q/Esc 取消", "Wait for Ready | Q/Esc cancel"),
                info.ready);
}

// Why the preflight is not ready, as its page says it, with the measures
// behind it.
std::string preflightJudgementText(const PreflightInfo& info) {
    // Builds one log line such as "status (rate; lateness)". Disk space counts as a measure only
    // when the phase is insufficientDisk, since otherwise it is not the reason for the wait.
    std::string text = RecorderCopy::status(info);
    std::string measures;
    for (const PreflightDetail& item : info.details) {
        const bool measure = std::holds_alternative<PreflightDetail::MeasuredCameraRate>(item.value) ||
                             std::holds_alternative<PreflightDetail::CameraLateness>(item.value) ||
                             (info.phase == PreflightPhase::insufficientDisk &&
                              std::holds_alternative<PreflightDetail::Disk>(item.value));
        if (measure) measures += (measures.empty() ? "" : "; ") + RecorderCopy::detail(item);
    }
    // With no measures the status stands alone, without empty brackets.
    return measures.empty() ? text : text + " (" + measures + ")";
}

CollectorDisplayState finishingPage(const CaptureFinishReason& reason) {
    return page(CollectorScreenPhase::finishing, RecorderCopy::finishingStatus(),
                {RecorderCopy::finishReason(reason), RecorderCopy::finishingDetail()}, RecorderCopy::pleaseWait(),
                false);
}

CollectorDisplayState resultPage(const SessionOutcome& outcome) {
    CollectorDisplayState state =
        page(CollectorScreenPhase::result, RecorderCopy::resultStatus(outcome), RecorderCopy::lines(outcome),
             RecorderCopy::resultInstruction(), outcome.trainingReady);
    // The outcome travels with the page as well as its text, so the view has the values and not
    // just the lines made from them.
    state.sessionOutcome = outcome;
    return state;
}

// Hidden and deleted on a later turn: the window may be in the middle of
// delivering the very key that closes it.
void dismiss(TargetWindow* window) {
    // Null is accepted because `close` also runs before anything was prepared and again from the
    // destructor.
    if (!window) return;
    window->hide();
    window->deleteLater();
}

}  // namespace

// Only stores its arguments; no device is touched and no window is made until `prepare`. The
// camera choice starts as DeviceSelection's own and is held as a replaceable function.
ParticipantCaptureDriver::ParticipantCaptureDriver(CollectionConfig config, CollectionPlan plan,
                                                   std::optional<std::string> collectionID, Heading heading,
                                                   DiagnosticReporter reportDiagnostic,
                                                   StageMarker markDiagnosticStage, RecorderClocks clocks)
    : config_(std::move(config)),
      plan_(std::move(plan)),
      collectionID_(std::move(collectionID)),
      heading_(std::move(heading)),
      reportDiagnostic_(std::move(reportDiagnostic)),
      markDiagnosticStage_(std::move(markDiagnosticStage)),
      clocks_(std::move(clocks)),
      chooseCamera_(&DeviceSelection::selectedCamera) {}

// An earlier `close` does no harm here, as it leaves null pointers behind and the second call
// finds nothing to end.
ParticipantCaptureDriver::~ParticipantCaptureDriver() { close(); }

void ParticipantCaptureDriver::setExtraConfig(std::optional<CaptureExtraConfiguration> extra) {
    extraConfig_ = extra;
    if (recorder_) recorder_->setExtraConfig(std::move(extra));
}

CapturePreview ParticipantCaptureDriver::prepare(std::shared_ptr<CameraSession> reusing) {
    if (prepared_) throw std::logic_error("a capture driver prepares one recording only");
    // Set before the devices are selected, so an attempt that fails there uses the driver up too.
    // `close` does not reset it: another try needs a new driver.
    prepared_ = true;
    if (markDiagnosticStage_) markDiagnosticStage_(DiagnosticStage::cameraPreparation);
    // Selection failures leave nothing built and are the caller's to report.
    const MonitorInfo monitor = DeviceSelection::selectedMonitor(config_.monitorIndex);
    const CameraInfo camera = chooseCamera_(config_.cameraIndex);
    // A plan that depends on the camera replaces the constructor's one here, before the recorder
    // is created with plan_.
    if (choosePlan_) plan_ = choosePlan_(camera);

    auto* view = new TargetWindowView;
    view->resize(monitor.framePoints().size());
    view->setTransitionDiscard(config_.transitionDiscard);
    view->setState(preparingPage(config_.mode));
    // Covers the display but stays hidden until showStimulus.
    window_ = new TargetWindow(monitor.screen, view);
    // `close` clears this pointer without deleting the view; it is the window that gets deleted.
    view_ = view;
    // The recorder works on this very view, which is why `close` shuts the recorder down before it
    // dismisses the window.
    recorder_ = VideoRecorder::create(config_, monitor, camera, plan_, *view, collectionID_, std::nullopt);
    recorder_->setClocks(clocks_);
    // The view keeps this closure, so a strong pointer in it would hold the recorder after `close`
    // has let it go.
    const std::weak_ptr<VideoRecorder> weakRecorder = recorder_;
    RecordingScreenLanguage::install(*view, [weakRecorder] {
        if (const auto recorder = weakRecorder.lock()) recorder->refreshPreflight();
    });
    // Connected before the recorder prepares, so an update raised during preparation already
    // reaches the page and the log.
    connectEvents();

    std::shared_ptr<CameraSession> session;
    // A second reference, because the call below moves `reusing` away and the handler still has to
    // stop that session.
    const std::shared_ptr<CameraSession> given = reusing;
    try {
        session = recorder_->prepare(std::move(reusing));
    } catch (const std::exception& error) {
        if (reportDiagnostic_) reportDiagnostic_(error, DiagnosticStage::cameraPreparation);
        // A session handed in is stopped when preparation fails, so the caller cannot go on using
        // it after this exception.
        if (given) given->stop();
        close();
        throw;
    }
    // Attached only after preparation has succeeded; the failure path has already closed
    // everything and left.
    view->attachPreview(session);
    return {camera.isBuiltIn(), session};
}

void ParticipantCaptureDriver::connectEvents() {
    const QPointer<ParticipantCaptureDriver> weakSelf(this);
    const QPointer<TargetWindowView> weakView(view_);
    const std::weak_ptr<VideoRecorder> weakRecorder = recorder_;

    recorder_->setOnPreflightUpdate([weakSelf, weakView](const PreflightInfo& info) {
        if (!weakSelf) return;
        // A first judgement that is not ready is said too, with its measure:
        // a preflight that is never ready would otherwise say nothing at all.
        if (!weakSelf->preflightJudged_ && info.phase != PreflightPhase::waitingForCamera) {
            weakSelf->preflightJudged_ = true;
            if (!info.ready) Log::app("preflight not ready: " + preflightJudgementText(info));
        }
        // Logs changes, not updates: starting from false, the readings false, true, true, false
        // give "preflight ready" and then "preflight waiting".
        if (info.ready != weakSelf->preflightReadyLogged_) {
            // The lines a script or a test waits for before pressing Space.
            Log::app(info.ready ? "preflight ready" : "preflight waiting");
            weakSelf->preflightReadyLogged_ = info.ready;
        }
        // Checked after the logging, so the log lines do not depend on the view still being there.
        if (!weakView) return;
        std::optional<std::string> heading;
        // Asked anew at each update, so a refresh also picks up a heading that has changed.
        if (weakSelf->heading_) heading = weakSelf->heading_();
        weakView->setState(preflightPage(info, heading));
    });
    recorder_->setOnFinishing([weakSelf, weakView](const CaptureFinishReason& reason) {
        if (!weakSelf) return;
        // Runs before the page changes and may close the driver, so the view is tested afterwards
        // through its own weak pointer.
        if (weakSelf->onFinishing_) weakSelf->onFinishing_();
        if (weakView) weakView->setState(finishingPage(reason));
    });
    recorder_->setOnFinished([weakSelf, weakView](const SessionOutcome& outcome) {
        if (weakView) weakView->setState(resultPage(outcome));
        // The callback may close or release the driver.
        if (weakSelf && weakSelf->onFinished_) weakSelf->onFinished_(outcome);
    });
    view_->setOnStart([weakSelf] {
        if (weakSelf) weakSelf->start();
    });
    // Goes straight to the recorder; the finishing and result pages then follow from its events.
    view_->setOnAbort([weakRecorder] {
        if (const auto recorder = weakRecorder.lock()) recorder->stopEarly();
    });
    // Only tells the owner. The window stays until the owner calls `close`.
    view_->setOnClose([weakSelf] {
        if (weakSelf && weakSelf->onPreflightCancelled_) weakSelf->onPreflightCancelled_();
    });
}

void ParticipantCaptureDriver::start() {
    // This local reference keeps the recorder alive through onWillStart_, which may close the
    // driver, and for the `fail` call in the handler.
    const std::shared_ptr<VideoRecorder> recorder = recorder_;
    // Null before `prepare` and after `close`, when a start has nothing to act on.
    if (!recorder) return;
    const QPointer<ParticipantCaptureDriver> weakSelf(this);
    if (markDiagnosticStage_) markDiagnosticStage_(DiagnosticStage::recording);
    try {
        std::optional<CaptureExtraConfiguration> extra;
        // Inside the try, so an exception from the owner's callback counts as a failed recording.
        // Without a callback the extra configuration stays empty.
        if (onWillStart_) extra = onWillStart_(std::chrono::system_clock::now());
        // The callback may have closed or released the driver: nothing is
        // left to start then.
        if (!weakSelf || weakSelf->recorder_ != recorder) return;
        recorder->setExtraConfig(std::move(extra));
        recorder->beginRecording();
        Log::app("recording started");
    } catch (const std::exception& error) {
        // Checked again because the callback may have released the driver before it threw.
        if (weakSelf && weakSelf->reportDiagnostic_) weakSelf->reportDiagnostic_(error, DiagnosticStage::recording);
        Log::app("recording could not start");
        // The recorder reports the failed recording through onFinished.
        recorder->fail("Recording could not start", CollectionFailureReason::unknown);
    }
}

void ParticipantCaptureDriver::showStimulus() {
    // Without a window, before `prepare` or after `close`, there is nothing to show.
    if (!window_) return;
    // The window was built at Prepare; the language may have been switched
    // in the workspace since.
    if (view_) {
        const std::weak_ptr<VideoRecorder> weakRecorder = recorder_;
        RecordingScreenLanguage::followLanguage(*view_, [weakRecorder] {
            if (const auto recorder = weakRecorder.lock()) recorder->refreshPreflight();
        });
    }
    window_->display();
    window_->bringToFront();
}

// Does the same as the view's abort key, and nothing when there is no recorder.
void ParticipantCaptureDriver::stopRecording() {
    if (recorder_) recorder_->stopEarly();
}

void ParticipantCaptureDriver::close() {
    // The member is emptied before the shutdown runs, so a `close` called again from within it
    // finds null and does not shut the recorder down twice.
    if (const std::shared_ptr<VideoRecorder> recorder = std::exchange(recorder_, nullptr)) {
        recorder->shutdownWithoutSession();
    }
    if (view_) view_->detachPreview();
    view_.clear();
    // Comes last, when neither the recorder nor the preview uses the view any more.
    dismiss(std::exchange(window_, nullptr));
}
