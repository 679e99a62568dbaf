#include "DavivEruZiv/Coordination/StandaloneCollectionDelegate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QImage>
#include <QMenuBar>
#include <QPointer>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "DavivEruZiv/Windows/ApplicationMenus.h"
#include "DavivEruZiv/Windows/BlockingFailurePage.h"
#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopyCollection.h"
#include "DavivEruZiv/Copy/RecorderCopy.h"
#include "DivorCaptureEngine/CameraSession.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

std::uint8_t clampedByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// One preview pixel per 2x2 block, the chroma planes' own resolution: the
// preview is a small mirror, and converting a full-size frame on the capture
// thread would steal time from the recording.
QImage previewImage(const VideoFrame& frame) {
    const int width = frame.chromaWidth();
    const int height = frame.chromaHeight();
    QImage image(width, height, QImage::Format_RGB32);
    for (int row = 0; row < height; ++row) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
        const int lumaRow = std::min(row * 2, frame.height - 1);
        for (int column = 0; column < width; ++column) {
            const int lumaColumn = std::min(column * 2, frame.width - 1);
            const auto chromaIndex = static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                                     static_cast<std::size_t>(column);
            const int y = frame.y[static_cast<std::size_t>(lumaRow) * static_cast<std::size_t>(frame.width) +
                                  static_cast<std::size_t>(lumaColumn)] -
                          16;
            const int u = frame.u[chromaIndex] - 128;
            const int v = frame.v[chromaIndex] - 128;
            // BT.601 limited range, the range the camera path delivers.
            const int c = 298 * y + 128;
            line[column] = qRgb(clampedByte((c + 409 * v) >> 8), clampedByte((c - 100 * u - 208 * v) >> 8),
                                clampedByte((c + 516 * u) >> 8));
        }
    }
    return image;
}

std::string errorDescription(const std::exception& error) {
    if (const auto* selection = dynamic_cast<const DeviceSelectionError*>(&error)) return describe(*selection);
    return error.what();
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

StandaloneCollectionDelegate::StandaloneCollectionDelegate(CollectionConfig config, CollectionPlan plan)
    : config_(std::move(config)), plan_(std::move(plan)) {}

StandaloneCollectionDelegate::~StandaloneCollectionDelegate() {
    detachPreview();
    if (recorder_) {
        recorder_->setOnPreflightUpdate(nullptr);
        recorder_->setOnFinishing(nullptr);
        recorder_->setOnFinished(nullptr);
        recorder_->shutdownWithoutSession();
        recorder_.reset();
    }
    delete window_;
}

void StandaloneCollectionDelegate::blockTerminationSignals() {
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
}

void StandaloneCollectionDelegate::install() {
    // The delegate decides when the run ends and with which exit code; a
    // closing alert must not end it behind the delegate's back.
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { applicationShouldTerminate(); });
    QTimer::singleShot(0, this, [this] { applicationDidFinishLaunching(); });

    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    signalDescriptor_.reset(::signalfd(-1, &termination, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signalDescriptor_) return;
    auto* notifier = new QSocketNotifier(signalDescriptor_.get(), QSocketNotifier::Read, this);
    QObject::connect(notifier, &QSocketNotifier::activated, this, [this] {
        signalfd_siginfo received{};
        while (::read(signalDescriptor_.get(), &received, sizeof received) == static_cast<ssize_t>(sizeof received)) {
        }
        Log::app("quitting on signal");
        terminate(0);
    });
}

void StandaloneCollectionDelegate::applicationDidFinishLaunching() {
    Copy::chooseLanguageIfUnset(QSettings());
    mainMenu_ = std::make_unique<QMenuBar>();
    ApplicationMenus::installStandardEditing(*mainMenu_);

    MonitorInfo monitor;
    CameraInfo camera;
    try {
        monitor = DeviceSelection::selectedMonitor(config_.monitorIndex);
        camera = DeviceSelection::selectedCamera(config_.cameraIndex);
    } catch (const std::exception& error) {
        failToStart(errorDescription(error));
        return;
    }

    auto* view = new TargetWindowView;
    view->resize(monitor.framePoints().size());
    view->setTransitionDiscard(config_.transitionDiscard);
    CollectorDisplayState preparing;
    preparing.screenPhase = CollectorScreenPhase::preflight;
    preparing.status = Copy::pick("正在准备摄像头", "Preparing camera");
    preparing.detailLines = {Copy::Collection::modeLine(config_.mode),
                             Copy::pick("请等待摄像头完成初始化。", "Please wait for camera negotiation.")};
    preparing.instruction = Copy::pick("空格键开始 | Q/Esc 取消", "Space start | Q/Esc cancel");
    view->setState(std::move(preparing));

    window_ = new TargetWindow(monitor.screen, view);
    window_->installEventFilter(new WindowCloseWatcher(this, [this] { terminate(0); }));
    window_->display();

    recorder_ = VideoRecorder::create(config_, monitor, camera, plan_, *view, std::nullopt, std::nullopt);
    const std::weak_ptr<VideoRecorder> weakRecorder = recorder_;
    RecorderCopy::install(*view, [weakRecorder] {
        if (const auto recorder = weakRecorder.lock()) recorder->refreshPreflight();
    });

    const QPointer<TargetWindowView> weakView(view);
    const QPointer<StandaloneCollectionDelegate> weakSelf(this);
    recorder_->setOnPreflightUpdate([weakView, weakSelf](const PreflightInfo& info) {
        if (weakSelf && info.ready != weakSelf->preflightReadyLogged_) {
            // The lines a script or test waits for before pressing Space.
            Log::app(info.ready ? "preflight ready" : "preflight waiting");
            weakSelf->preflightReadyLogged_ = info.ready;
        }
        if (!weakView) return;
        CollectorDisplayState state;
        state.screenPhase = CollectorScreenPhase::preflight;
        state.status = RecorderCopy::status(info);
        for (const PreflightDetail& item : info.details) state.detailLines.push_back(RecorderCopy::detail(item));
        state.instruction = info.ready ? Copy::pick("按空格键开始 | Q/Esc 取消", "Press Space to start | Q/Esc cancel")
                                       : Copy::pick("等待摄像头就绪 | Q/Esc 取消", "Wait for Ready | Q/Esc cancel");
        state.resultSucceeded = info.ready;
        weakView->setState(std::move(state));
    });
    recorder_->setOnFinishing([weakView](const CaptureFinishReason& reason) {
        if (!weakView) return;
        CollectorDisplayState state;
        state.screenPhase = CollectorScreenPhase::finishing;
        state.status = RecorderCopy::finishingStatus();
        state.detailLines = {RecorderCopy::finishReason(reason), RecorderCopy::finishingDetail()};
        state.instruction = RecorderCopy::pleaseWait();
        weakView->setState(std::move(state));
    });
    recorder_->setOnFinished([weakView](const SessionOutcome& outcome) {
        Log::app("result status=" + std::string(rawValue(outcome.status)) +
                 " training_ready=" + (outcome.trainingReady ? "true" : "false") + " session=" + outcome.sessionPath);
        if (!weakView) return;
        CollectorDisplayState state;
        state.screenPhase = CollectorScreenPhase::result;
        state.status = Copy::Collection::resultStatus(outcome.status);
        state.detailLines = RecorderCopy::lines(outcome);
        state.instruction = RecorderCopy::resultInstruction();
        state.resultSucceeded = outcome.trainingReady;
        state.sessionOutcome = outcome;
        weakView->setState(std::move(state));
    });

    view->setOnStart([weakRecorder, weakSelf] {
        const auto recorder = weakRecorder.lock();
        if (!recorder) return;
        try {
            recorder->beginRecording();
            Log::app("recording started");
            // The recording page shows no preview; converting frames for it
            // would only take time from the recording.
            if (weakSelf) weakSelf->detachPreview();
        } catch (const std::exception& error) {
            Log::app(std::string("recording could not start: ") + error.what());
            // Nothing was recorded: however the run ends now, a script must be
            // able to tell.
            if (weakSelf) weakSelf->recordingCouldNotStart_ = true;
            recorder->fail("Recording could not start", CollectionFailureReason::unknown);
        }
    });
    view->setOnAbort([weakRecorder] {
        if (const auto recorder = weakRecorder.lock()) recorder->stopEarly();
    });
    view->setOnClose([weakSelf] {
        if (!weakSelf) return;
        if (weakSelf->recorder_) weakSelf->recorder_->shutdownWithoutSession();
        weakSelf->terminate(0);
    });

    window_->bringToFront();

    try {
        const std::shared_ptr<CameraSession> session = recorder_->prepare(nullptr);
        attachPreview(session);
    } catch (const std::exception& error) {
        failToStart(errorDescription(error));
    }
}

bool StandaloneCollectionDelegate::applicationShouldTerminate() {
    detachPreview();
    if (recorder_) recorder_->shutdownWithoutSession();
    return true;
}

void StandaloneCollectionDelegate::failToStart(const std::string& description) {
    detachPreview();
    if (recorder_) recorder_->shutdownWithoutSession();
    Log::app("standalone capture could not start: " + description);
    // The target window stays above every other window; the page must not
    // open behind it.
    if (window_) window_->hide();
    BlockingFailurePage::showBlockingFailure(
        Copy::pick("无法启动摄像头采集。请检查摄像头权限和连接后重新打开 App。",
                   "Camera collection could not start. Check camera permission and connection, then reopen the App."),
        std::nullopt);
    // Nothing was recorded: the run did not do its job, and a script must be
    // able to tell.
    terminate(1);
}

void StandaloneCollectionDelegate::attachPreview(const std::shared_ptr<CameraSession>& session) {
    if (!session || !window_) return;
    TargetWindowView* view = window_->view();
    view->attachPreview();
    const QPointer<TargetWindowView> weakView(view);
    // At most one converted frame waits for the main thread; the others are
    // skipped rather than queued behind a busy screen.
    auto pending = std::make_shared<std::atomic<bool>>(false);
    CameraSink sink;
    sink.onFrame = [this, weakView, pending](const std::shared_ptr<const VideoFrame>& frame) {
        if (!frame || frame->width <= 0 || frame->height <= 0 || pending->exchange(true)) return;
        QImage image = previewImage(*frame);
        QMetaObject::invokeMethod(
            this,
            [weakView, pending, image = std::move(image)] {
                pending->store(false);
                if (weakView) weakView->setPreviewFrame(image);
            },
            Qt::QueuedConnection);
    };
    previewSession_ = session;
    previewSinkID_ = session->addSink(std::move(sink));
}

void StandaloneCollectionDelegate::detachPreview() {
    if (!previewSession_) return;
    // Once the sink is removed no frame posts to this object any more.
    previewSession_->removeSink(previewSinkID_);
    previewSession_.reset();
    if (window_) window_->view()->detachPreview();
}

void StandaloneCollectionDelegate::terminate(int exitCode) {
    QCoreApplication::exit(recordingCouldNotStart_ ? 1 : exitCode);
}
