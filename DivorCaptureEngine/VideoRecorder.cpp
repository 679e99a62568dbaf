/*
 * Runs one recording from the camera check to the verdict. prepare() opens or takes over a camera
 * and reports readiness; beginRecording() creates the session folder and fixes the start time;
 * display ticks then show the plan's targets and note when they were presented. File work and
 * finish requests run on the capture queue, clock control and callbacks on the main thread, and
 * stateLock_ guards the phase both sides read. That phase goes from preflight through recording
 * and finalizing to finished, or straight to finished when preflight fails. Finishing closes the
 * files, checks them and delivers the outcome.
 */
#include "DivorCaptureEngine/VideoRecorder.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DivorCaptureEngine/DisplayClock.h"
#include "DivorCaptureEngine/PowerAssertion.h"
#include "DivorCaptureEngine/SerialWorkQueue.h"
#include "DivorCaptureEngine/SessionConfiguration.h"
#include "DivorCaptureEngine/SessionFolder.h"
#include "DivorCaptureEngine/TargetDisplayState.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/UnusableSessionArchive.h"
#include "DivorCaptureEngine/VideoFrame.h"
#include "DivorCaptureEngine/VideoWriter.h"
#include "DivorMacCore/Protocol/CaptureQualityGate.h"
#include "DivorMacCore/Protocol/CollectionFailureGuidance.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Protocol/SessionValidator.h"
#include "DivorMacCore/Foundation/SystemRandom.h"
#include "DivorMacCore/Protocol/VideoFrameCounter.h"

namespace fs = std::filesystem;

namespace RecorderTiming {

// Seconds per refresh: 50 Hz gives 0.02. A rate of zero, below zero, infinite or NaN falls back to
// 1/60, so callers may add the result to a host time without a check.
double refreshInterval(double refreshRate) {
    const double interval = refreshRate > 0 && std::isfinite(refreshRate) ? 1.0 / refreshRate : 0;
    return interval > 0 ? interval : 1.0 / 60.0;
}

// A tick that comes after its scheduled time cannot be seen at that time any more, so it counts
// for one refresh from now. With an interval of 0.016, a tick scheduled for 10.000 and handled at
// 10.005 gives 10.021; handled at 9.995 it stays 10.000.
double effectiveDisplayTime(double scheduledHostTime, double now, double interval) {
    return scheduledHostTime >= now ? scheduledHostTime : now + interval;
}

// Number of the background period that a moment falls into: with an interval of 3 s, 7.4 s gives
// floor(2.47) = 2. An interval of zero, below zero or NaN puts the whole recording into period 0,
// so the background does not change.
int backgroundBucket(double elapsedSeconds, double interval) {
    if (!(interval > 0)) return 0;
    return static_cast<int>(std::floor(elapsedSeconds / interval));
}

// Data rate times plan length plus a fixed reserve, but at least the floor. A plan of 60 s comes
// to 188,743,680 + 268,435,456 = 457,179,136 bytes and is raised to 536,870,912; one of 120 s
// needs 645,922,816. The floor stops mattering at a little over 85 s.
std::int64_t estimatedRequiredBytes(double planDurationSeconds) {
    constexpr std::int64_t floorBytes = 536'870'912;
    constexpr double bytesPerSecond = 3'145'728;
    constexpr std::int64_t reserveBytes = 268'435'456;
    const auto forPlan = static_cast<std::int64_t>(std::ceil(planDurationSeconds * bytesPerSecond)) + reserveBytes;
    return std::max(floorBytes, forPlan);
}

// The range is half open: a frame exposed exactly at the start belongs to the recording, one
// exposed exactly at start plus duration does not. Without a start time nothing belongs to it.
bool exposedWhileRecording(double hostTime, std::optional<double> start, double planDurationSeconds) {
    return start && hostTime >= *start && hostTime < *start + planDurationSeconds;
}

// Rate over the newest 31 capture times at most, which is 30 intervals: if they span 1.2 s, the
// result is 25. Dividing by n - 1 counts intervals, not frames. Fewer than two times, or times
// that do not increase from first to last, give 0 instead of a division by zero.
double liveFPS(const std::vector<double>& captureHostTimes) {
    const std::size_t n = std::min<std::size_t>(captureHostTimes.size(), 31);
    if (n < 2) return 0;
    const double first = captureHostTimes[captureHostTimes.size() - n];
    const double last = captureHostTimes.back();
    if (!(first < last)) return 0;
    return static_cast<double>(n - 1) / (last - first);
}

}  // namespace RecorderTiming

namespace RecordingVerdictRules {

// A recording asked to end as complete becomes failed when it does not qualify for training, while
// a requested aborted or failed stays as it is. An aborted recording gets no failure reason, since
// stopping it was a choice; for the others the classifier weighs the runtime reason together with
// the issues of both checks.
RecordingVerdict judge(SessionStatus requested, const ArtifactValidation& validation, const CaptureQuality& quality,
                       std::optional<CollectionFailureReason> runtimeFailureReason) {
    RecordingVerdict verdict;
    verdict.trainingReady = permitsTrainingReady(requested, validation.passed, quality.passed);
    if (verdict.trainingReady) {
        verdict.status = SessionStatus::complete;
    } else if (requested == SessionStatus::complete) {
        verdict.status = SessionStatus::failed;
    } else {
        verdict.status = requested;
    }
    if (requested != SessionStatus::aborted && !verdict.trainingReady) {
        verdict.failureReason =
            CollectionFailureClassifier::classify(runtimeFailureReason, validation.issues, quality.issues);
    }
    return verdict;
}

SessionOutcome outcome(const RecordingVerdict& verdict, bool published, const std::string& sessionPath,
                       const ArtifactValidation& validation, const CaptureQuality& quality, int plannedFrames) {
    SessionOutcome result;
    result.status = verdict.status;
    // A good recording whose configuration could not be written does not count as ready. Any
    // outcome that is not ready carries a reason, so an aborted one, for which judge() leaves the
    // reason empty, reports unknown.
    result.trainingReady = verdict.trainingReady && published;
    if (!result.trainingReady) result.failureReason = verdict.failureReason.value_or(CollectionFailureReason::unknown);
    result.sessionPath = sessionPath;
    result.videoFrames = validation.videoFrames;
    result.labelRows = validation.labelRows;
    result.plannedFrames = plannedFrames;
    result.actualFPS = quality.actualFPS;
    // Seconds become milliseconds here: 0.04 is reported as 40. Without a measured maximum the
    // field keeps its default.
    if (quality.maximumFrameInterval) result.maximumFrameIntervalMilliseconds = *quality.maximumFrameInterval * 1000;
    result.maximumLabelAgeMilliseconds = quality.maximumLabelAgeMilliseconds;
    result.abnormalFrameIntervalCount = quality.abnormalFrameIntervalCount;
    result.abnormalFrameIntervalFraction = quality.abnormalFrameIntervalFraction;
    result.longestAbnormalFrameIntervalStreak = quality.longestAbnormalFrameIntervalStreak;
    result.abnormalLabelAgeCount = quality.abnormalLabelAgeCount;
    result.abnormalLabelAgeFraction = quality.abnormalLabelAgeFraction;
    result.longestAbnormalLabelAgeStreak = quality.longestAbnormalLabelAgeStreak;
    result.droppedFrameCount = quality.droppedFrameCount;
    result.droppedFrameFraction = quality.droppedFrameFraction;
    result.longestDroppedFrameStreak = quality.longestDroppedFrameStreak;
    result.validationIssueCount = static_cast<int>(validation.issues.size() + quality.issues.size());
    return result;
}

// The outcome for a recorder that ended with nothing to validate: the counts and quality figures
// keep their defaults, and a missing folder is reported by the text "Not created".
SessionOutcome outcomeWithoutArtifacts(SessionStatus status, CollectionFailureReason failureReason,
                                       const std::optional<std::string>& sessionPath, int plannedFrames) {
    SessionOutcome result;
    result.status = status;
    result.trainingReady = false;
    result.failureReason = failureReason;
    result.sessionPath = sessionPath.value_or("Not created");
    result.plannedFrames = plannedFrames;
    return result;
}

}  // namespace RecordingVerdictRules

namespace {

// How a finish reason is named in the log: its case, with a failure's text.
std::string finishLogName(const CaptureFinishReason& reason) {
    if (const auto* failure = std::get_if<CaptureFinishReason::Failure>(&reason.value)) {
        return "failure(\"" + failure->description + "\")";
    }
    if (std::holds_alternative<CaptureFinishReason::StoppedByUser>(reason.value)) return "stoppedByUser";
    return "sequenceComplete";
}

// One decimal with a point, whatever the process locale says.
std::string oneDecimal(double value) {
    // Fixed notation writes out every digit before the point, so a huge value may not fit into the
    // 64 characters; to_chars then reports an error and the text becomes "nan". An ordinary 29.97
    // becomes "30.0".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return result.ec == std::errc() ? std::string(buffer, result.ptr) : "nan";
}

double wallClockSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A file that cannot be opened or read gives an empty text, the same as an empty file, so the
// caller's validation has to notice the missing content.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return in.bad() ? std::string() : text.str();
}

}  // namespace

// Hands the recorder out in a shared_ptr from the start, which requestFinish() and failPreflight()
// need: they take a reference to the recorder through weak_from_this() to keep it alive until its
// outcome is delivered.
std::shared_ptr<VideoRecorder> VideoRecorder::create(CollectionConfig config, MonitorInfo monitor, CameraInfo camera,
                                                     CollectionPlan plan, TargetWindowView& targetView,
                                                     std::optional<std::string> sessionIdentifier,
                                                     std::optional<CaptureExtraConfiguration> extraConfig) {
    return std::make_shared<VideoRecorder>(Passkey{}, std::move(config), std::move(monitor), std::move(camera),
                                           std::move(plan), targetView, std::move(sessionIdentifier),
                                           std::move(extraConfig));
}

// Must run on the main thread: mainContext_ belongs to the thread that creates it, and
// postToMain() delivers there. The frame queue holds one second of frames but at least 8, so 30
// fps gives 30 and 5 fps gives 8. Without a screen object, just the monitor's index and display ID
// are known.
VideoRecorder::VideoRecorder(Passkey, CollectionConfig config, MonitorInfo monitor, CameraInfo camera,
                             CollectionPlan plan, TargetWindowView& targetView,
                             std::optional<std::string> sessionIdentifier,
                             std::optional<CaptureExtraConfiguration> extraConfig)
    : config_(std::move(config)),
      monitor_(std::move(monitor)),
      camera_(std::move(camera)),
      plan_(std::move(plan)),
      targetView_(targetView),
      sessionIdentifier_(std::move(sessionIdentifier)),
      extraConfig_(std::move(extraConfig)),
      frameQueueCapacity_(static_cast<std::size_t>(std::max(config_.cameraFPS, 8))),
      currentBackground_(BackgroundSpec::random()),
      mainContext_(std::make_unique<QObject>()),
      displaySleepAssertion_(std::make_unique<DisplaySleepAssertion>()),
      captureQueue_(std::make_unique<SerialWorkQueue>("divor-mac-app.capture")) {
    if (monitor_.screen) {
        monitorFacts_ = monitor_.description();
        screenRefreshRate_ = monitor_.screen->refreshRate();
    } else {
        monitorFacts_.index = monitor_.index;
        monitorFacts_.displayID = monitor_.displayID;
    }
}

// By now no shared owner is left, so weak_from_this() is empty: a finish requested from here holds
// no reference to the recorder, and shutdownWithoutSession() delivers no callbacks. The shutdown
// comes first because the finish still needs the queue and the members.
VideoRecorder::~VideoRecorder() {
    shutdownWithoutSession();
    // The queue runs what is left (nothing of it records any more) and ends;
    // only then may the callbacks' context go, since the queue posts to it.
    captureQueue_.reset();
    QObject::disconnect(screenRemovedConnection_);
    mainContext_.reset();
}

void VideoRecorder::setExtraConfig(std::optional<CaptureExtraConfiguration> extra) {
    // The configuration file is written on the capture queue.
    captureQueue_->sync([&] { extraConfig_ = std::move(extra); });
}

RecorderPhase VideoRecorder::currentPhase() const {
    const std::lock_guard guard(stateLock_);
    return phase_;
}

// Queued even when the caller is already on the main thread, so a callback does not run in the
// middle of the method that posted it, and posted work keeps its order.
void VideoRecorder::postToMain(std::function<void()> work) {
    // Queued on the recorder's own context object: once the recorder is gone
    // the pending work is dropped with it.
    QMetaObject::invokeMethod(mainContext_.get(), std::move(work), Qt::QueuedConnection);
}

// MARK: Preparation and preflight

std::shared_ptr<CameraSession> VideoRecorder::prepare(std::shared_ptr<CameraSession> reusing) {
    // May be called with the session of an earlier recorder. The same device is taken over as it
    // is, without a new open; a different one is stopped and let go before this recorder's own
    // camera is opened.
    try {
        if (reusing && reusing->camera().device.uniqueID == camera_.device.uniqueID) {
            captureSession_ = std::move(reusing);
        } else {
            if (reusing) reusing->stop();
            reusing.reset();
            captureSession_ = CameraSession::open(camera_, config_);
        }
        const CameraStreamFormat format = captureSession_->format();
        {
            const std::lock_guard guard(stateLock_);
            actualWidth_ = format.width;
            actualHeight_ = format.height;
        }

        dataDirectory_ = SessionFolder::resolvedDataDir(config_.dataDir);
        SecureFiles::createPrivateDirectories(dataDirectory_);
        // The value -1 in the unsigned type is how the library says that the free space is
        // unknown. It counts as 0 bytes, which makes the disk check refuse the start; unconverted
        // it would look like a nearly endless disk. Larger real values are capped to fit the
        // signed type.
        const fs::space_info space = fs::space(dataDirectory_);
        freeDiskBytes_ = space.available == static_cast<std::uintmax_t>(-1)
                             ? 0
                             : static_cast<std::int64_t>(std::min<std::uintmax_t>(space.available, INT64_MAX));
        estimatedRequiredBytes_ = RecorderTiming::estimatedRequiredBytes(plan_.durationSeconds());

        // The sink is in place before the stream starts, so the first frames reach the recorder
        // too. The ID kept in sinkID_ stops a second prepare() from adding another sink, and a
        // session taken over may already be streaming.
        if (!sinkID_) sinkID_ = captureSession_->addSink(frameSink());
        watchScreens();
        if (!captureSession_->isStreaming()) captureSession_->start();
    } catch (const CaptureEngineError&) {
        // Errors of the engine's own type already carry their reason and pass unchanged. The order
        // of the handlers matters: std::system_error, which includes the filesystem errors of
        // fs::space, is also a std::exception, and in the later handler its error code would be
        // lost.
        throw;
    } catch (const std::system_error& error) {
        throw CaptureEngineError("Camera preparation failed.", CaptureErrorReason::cameraPreparationFailed, {},
                                 error.code());
    } catch (const std::exception&) {
        throw CaptureEngineError("Camera preparation failed.", CaptureErrorReason::cameraPreparationFailed, {},
                                 std::nullopt);
    }
    publishPreflight();
    return captureSession_;
}

void VideoRecorder::watchScreens() {
    // One connection is enough however often prepare() runs; a second one would report the same
    // disconnection twice. Without a QGuiApplication there are no screens to watch, and the
    // recorder works on without this check.
    if (screenRemovedConnection_) return;
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    screenRemovedConnection_ =
        QObject::connect(app, &QGuiApplication::screenRemoved, mainContext_.get(), [this](QScreen* removed) {
            const bool stillThere = std::any_of(QGuiApplication::screens().begin(), QGuiApplication::screens().end(),
                                                [&](QScreen* screen) {
                                                    return screen != removed && screen == monitor_.screen.data();
                                                });
            if (stillThere) return;
            Log::app("selected display was disconnected");
            fail("Selected display was disconnected", CollectionFailureReason::targetDisplayUnstable);
        });
}

// Both the readiness display and the start check come through here, so they cannot disagree about
// the same measured rate.
bool VideoRecorder::cameraRateWithinTolerance(double fps) const {
    return CaptureQualityGate::frameRateWithinTolerance(fps, static_cast<double>(config_.cameraFPS),
                                                        config_.fpsToleranceFraction);
}

PreflightInfo VideoRecorder::preflightInfo() {
    bool cameraReady = false;
    int width = 0;
    int height = 0;
    std::optional<double> cameraRate;
    std::optional<double> lateness;
    {
        // Copied in one go, so that the values belong together even while frames keep changing
        // them; the rest is built without holding up the camera's side.
        const std::lock_guard guard(stateLock_);
        cameraReady = cameraReady_;
        width = actualWidth_;
        height = actualHeight_;
        cameraRate = measuredCameraRate_;
        lateness = preflightLateness_;
    }
    PreflightInfo info;
    const bool enoughDisk = freeDiskBytes_ >= estimatedRequiredBytes_;
    // A camera too slow (or too fast) for the quality gate is not ready: the
    // recording would run its whole plan and then fail. Until a whole second
    // of frames has come, the camera is still being waited for.
    const bool rateOff = cameraRate && !cameraRateWithinTolerance(*cameraRate);
    // Frames that reach the recorder later than it accepts would end the
    // recording within a second of its start.
    const bool late = lateness && RecorderTiming::arrivedTooLate(*lateness);
    info.ready = cameraReady && cameraRate && !rateOff && !late && enoughDisk;
    // When several things are wrong, the first in this order is shown: disk, rate, lateness. What
    // is left for the last case is a camera that is not ready or has no measured rate yet.
    info.phase = info.ready   ? PreflightPhase::ready
                 : !enoughDisk ? PreflightPhase::insufficientDisk
                 : rateOff     ? PreflightPhase::cameraRateOutsideTolerance
                 : late        ? PreflightPhase::cameraFramesLate
                               : PreflightPhase::waitingForCamera;
    info.details.push_back({PreflightDetail::Plan{config_.mode, plan_.durationSeconds(), config_.cameraFPS,
                                                  plan_.plannedFrames()}});
    if (!plan_.pursuitRecipes.empty()) {
        const PursuitRecipe& recipe = plan_.pursuitRecipes.front();
        info.details.push_back({PreflightDetail::Pursuit{recipe.variantID, recipe.extentProfile, recipe.paceProfile}});
    }
    info.details.push_back({PreflightDetail::Display{monitorFacts_.index, monitorFacts_.name, monitorFacts_.widthPixels,
                                                     monitorFacts_.heightPixels, monitorFacts_.isBuiltIn}});
    info.details.push_back({PreflightDetail::Camera{camera_.index, camera_.device.localizedName, camera_.kind()}});
    info.details.push_back({PreflightDetail::MirroredPreview{}});
    info.details.push_back({PreflightDetail::NegotiatedCamera{width, height, config_.cameraFPS}});
    if (rateOff) {
        // The tolerance is passed as frames per second, not as a fraction: 0.1 at 30 fps becomes
        // 3. A negative fraction counts as 0.
        info.details.push_back({PreflightDetail::MeasuredCameraRate{
            *cameraRate, config_.cameraFPS,
            std::max(config_.fpsToleranceFraction, 0.0) * static_cast<double>(config_.cameraFPS)}});
    }
    if (late) info.details.push_back({PreflightDetail::CameraLateness{*lateness, RecorderTiming::cameraLagSeconds}});
    info.details.push_back({PreflightDetail::Capture{config_.headBucket, config_.randomSeed}});
    info.details.push_back({PreflightDetail::Output{dataDirectory_ + "/sessions"}});
    info.details.push_back({PreflightDetail::Disk{freeDiskBytes_, estimatedRequiredBytes_}});
    return info;
}

void VideoRecorder::publishPreflight() {
    // The information is gathered now, on the calling thread, and travels as a copy; whether there
    // is a callback is looked up at delivery, on the main thread.
    postToMain([this, info = preflightInfo()] {
        if (onPreflightUpdate_) onPreflightUpdate_(info);
    });
}

void VideoRecorder::refreshPreflight() {
    if (currentPhase() == RecorderPhase::preflight) publishPreflight();
}

// MARK: Start and display ticks

void VideoRecorder::beginRecording() {
    // A call in any other phase is ignored, so a second key press cannot start the recording
    // twice. The checks below throw before anything has been changed, which leaves the recorder in
    // preflight and lets the user try again.
    if (currentPhase() != RecorderPhase::preflight) return;
    bool cameraReady = false;
    std::optional<double> cameraRate;
    std::optional<double> lateness;
    {
        const std::lock_guard guard(stateLock_);
        cameraReady = cameraReady_;
        cameraRate = measuredCameraRate_;
        lateness = preflightLateness_;
    }
    if (!cameraReady || !cameraRate) {
        throw RecordingStartRefused("Camera is not delivering frames yet. Wait for Ready, then press Space.");
    }
    if (!cameraRateWithinTolerance(*cameraRate)) {
        const std::string text = "Camera delivers " + oneDecimal(*cameraRate) + " frames per second, outside " +
                                 std::to_string(config_.cameraFPS) + " \u00B1 " +
                                 oneDecimal(std::max(config_.fpsToleranceFraction, 0.0) *
                                            static_cast<double>(config_.cameraFPS)) +
                                 ". Wait for Ready, then press Space.";
        throw RecordingStartRefused(text);
    }
    if (lateness && RecorderTiming::arrivedTooLate(*lateness)) {
        throw RecordingStartRefused("Camera frames arrive " + oneDecimal(*lateness) +
                                     " seconds after they were exposed, more than a recording accepts. Wait for "
                                     "Ready, then press Space.");
    }
    if (freeDiskBytes_ < estimatedRequiredBytes_) {
        throw RecordingStartRefused("Not enough free disk space for this session.");
    }
    const double refresh = RecorderTiming::refreshInterval(screenRefreshRate_);

    // Period 0 is also what presentTarget() works out for the first ticks, so the background
    // chosen here lasts a whole interval. A number left from elsewhere would make the first tick
    // change it at once.
    backgroundBucket_ = 0;
    currentBackground_ = BackgroundSpec::random();
    const std::optional<PlanSample> first = plan_.sampleAt(0);

    // The clock already ticks while the folder and the encoder are being set up. Those ticks do
    // nothing, because presentTarget() returns until the phase is recording. The clock stays in a
    // local variable until the start has succeeded.
    std::unique_ptr<DisplayClock> clock = clocks_.displayClock(
        DisplayClockTarget::forWindow(targetView_), [this](double displayTime) { presentTarget(displayTime); });
    clock->start();
    // Needed before the block below, where configuration() writes it into the first configuration
    // file.
    displayClockSource_ = std::string(clock->sourceName());

    double startHostTime = 0;
    try {
        // The setup runs on the capture queue because the folder, the writer and the configuration
        // belong to it. The caller waits for it: the block fills startHostTime by reference, and
        // what it throws has to reach the outer handler, which stops the clock.
        captureQueue_->sync([&] {
            try {
                displaySleepAssertion_->acquire();
                const auto startDate = std::chrono::system_clock::now();
                sessionFolder_ = std::make_unique<SessionFolder>(SessionFolder::prepare(
                    dataDirectory_, sessionIdentifier_, config_.headBucket, config_.timingDiagnostics, startDate));
                sessionStartDate_ = startDate;
                // Written before any frame, so a folder whose recording was cut off still says
                // "recording" and can be told from a finished one.
                sessionFolder_->writePartialConfig(
                    configuration("recording", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
            } catch (...) {
                // Undoes what would outlast the failed start: the display may sleep again and the
                // files are closed. The phase is still preflight, and the folder object stays, so
                // that shutdownWithoutSession() can archive the folder when the session was given
                // an identifier.
                displaySleepAssertion_->release();
                if (sessionFolder_) {
                    try {
                        sessionFolder_->closeFiles();
                    } catch (...) {
                    }
                }
                throw;
            }
            // The encoder starts before the first frame is due: started by that
            // frame, it would hold up the frames behind it, and a busy
            // computer would then need many more of them in memory at once.
            // A writer that cannot start here is tried again by the first
            // frame, which ends the recording with the reason.
            try {
                ensureWriter();
            } catch (const std::exception& error) {
                Log::app("video writer could not start before the first frame: " + Log::escaped(error.what()));
            }
            // Taken after the slow setup, so the time spent on folder and encoder is not cut from
            // the plan. The start lies one refresh ahead, about 16.7 ms at 60 Hz, when the first
            // target can be on the screen.
            startHostTime = clocks_.now() + refresh;
            // Added to a host time, this gives the wall clock time: host 100 at epoch 1,000,100
            // gives 1,000,000, so a frame at host 105 was at 1,000,105. The two clocks are read
            // one right after the other to keep the error small.
            const double epochMinusHost = wallClockSeconds() - clocks_.now();
            // The first target is in the history before recording begins, so
            // that no frame of the recording finds the history empty.
            if (first) {
                presentations_.append({startHostTime, startHostTime, clocks_.now(),
                                       PresentedTarget{*first, backgroundFor(*first)}});
            }
            const std::lock_guard guard(stateLock_);
            // Set under the same lock as the phase, so whoever sees the phase recording also finds
            // the start time. Raising the last delivery to the start keeps the setup time from
            // being counted as camera silence by the first ticks.
            recordingStartHostTime_ = startHostTime;
            epochMinusHostTime_ = epochMinusHost;
            lastDeliveryHostTime_ = std::max(lastDeliveryHostTime_, startHostTime);
            phase_ = RecorderPhase::recording;
        });
    } catch (...) {
        clock->stop();
        throw;
    }

    displayClock_ = std::move(clock);
    targetView_.detachPreview();
    // Shown without present(), since the block above has already put this target into the history;
    // present() would enter it a second time.
    if (first) show(*first, backgroundFor(*first));
}

// Handles one tick of the display clock. It copies what it needs under the lock and draws without
// it. After a finish request the phase is no longer recording, so ticks that come before the clock
// is stopped change nothing.
void VideoRecorder::presentTarget(double scheduledHostTime) {
    std::optional<double> start;
    double lastDelivery = 0;
    {
        const std::lock_guard guard(stateLock_);
        if (phase_ != RecorderPhase::recording) return;
        start = recordingStartHostTime_;
        lastDelivery = lastDeliveryHostTime_;
    }
    if (!start) return;
    const double now = clocks_.now();
    // The flag limits this to one report: fail() merely queues the request, and further ticks can
    // arrive before the phase changes.
    if (!silenceReported_ && now - lastDelivery >= RecorderTiming::cameraSilenceSeconds) {
        // A stream that stops without ending (a stalled driver, a hung USB
        // link) would otherwise leave the participant looking at the last
        // target forever.
        silenceReported_ = true;
        Log::app("camera delivered no frame for 2 seconds");
        fail("Camera delivered no frame for 2 seconds", CollectionFailureReason::cameraInterrupted);
        return;
    }
    const double refresh = RecorderTiming::refreshInterval(screenRefreshRate_);
    const double effective = RecorderTiming::effectiveDisplayTime(scheduledHostTime, now, refresh);
    // The plan is asked for the moment the target will be visible, not for the moment of the call,
    // so a late tick skips ahead instead of showing an old position. Where the plan has no sample,
    // the last target stays on the screen and nothing is added to the history.
    const std::optional<PlanSample> sample = plan_.sampleAt(effective - *start);
    if (!sample) return;
    const int bucket = RecorderTiming::backgroundBucket(effective - *start, config_.bgChangeInterval);
    // A new background is drawn when the period number changes, not on every tick. If ticks are
    // missed and the number jumps from 1 to 3, it changes once.
    if (bucket != backgroundBucket_) {
        backgroundBucket_ = bucket;
        currentBackground_ = BackgroundSpec::random();
    }
    present(*sample, scheduledHostTime, effective, now);
}

// The background is worked out once and used for both the screen and the history, so the history
// holds what was shown. All three times go in, which keeps the scheduled moment apart from the
// corrected one.
void VideoRecorder::present(const PlanSample& sample, double scheduledHostTime, double effectiveHostTime,
                            double callbackHostTime) {
    const BackgroundSpec background = backgroundFor(sample);
    show(sample, background);
    presentations_.append({scheduledHostTime, effectiveHostTime, callbackHostTime, PresentedTarget{sample, background}});
}

BackgroundSpec VideoRecorder::backgroundFor(const PlanSample& sample) const {
    // The countdown uses the neutral background without touching currentBackground_, so the chosen
    // one is there again as soon as the countdown ends.
    return sample.frame.mode == "countdown" ? BackgroundSpec::neutral() : currentBackground_;
}

// Translates a plan sample into the view's state and repaints, but leaves the history alone;
// callers see to that. Only the live rate comes from the camera's side, so only that is read under
// the lock.
void VideoRecorder::show(const PlanSample& sample, const BackgroundSpec& background) {
    double fps = 0;
    {
        const std::lock_guard guard(stateLock_);
        fps = liveMetrics_.fps;
    }
    const TargetFrame& target = sample.frame;
    const double duration = plan_.durationSeconds();

    CollectorDisplayState state;
    state.screenPhase = CollectorScreenPhase::recording;
    state.targetX = target.targetX;
    state.targetY = target.targetY;
    state.mode = target.mode;
    state.roundNumber = target.roundNumber;
    state.totalRounds = target.totalRounds;
    state.secondsSinceChange = target.secondsSinceChange;
    state.countdownValue = target.countdownValue;
    state.isValid = target.isValid;
    state.trajectoryPhase = target.phase;
    // The lower bound of 0.001 s avoids a division by zero for an empty plan.
    state.progress = sample.elapsedSeconds / std::max(duration, 0.001);
    // The guide is for moments between valid targets; pursuit and countdown go without it even
    // when their target is not valid.
    state.showTransitionGuide = target.mode != "pursuit" && target.mode != "countdown" && !target.isValid;
    state.renderTick = sample.nominalIndex;
    state.headBucket = config_.headBucket;
    state.background = background;
    state.actualFPS = fps;
    state.deviceName = camera_.device.localizedName;
    state.elapsedSeconds = sample.elapsedSeconds;
    state.remainingSeconds = std::max(duration - sample.elapsedSeconds, 0.0);
    state.resultSucceeded = false;
    targetView_.setState(std::move(state));
    targetView_.repaint();
}

void VideoRecorder::stopClock() {
    // There is no clock until beginRecording() has succeeded, so a stop in preflight has nothing
    // to do.
    if (displayClock_) displayClock_->stop();
}

// MARK: Finish requests

void VideoRecorder::stopEarly() {
    // Queued, so the stop takes its place behind the work already waiting, and the phase is judged
    // when its turn comes. If a failure or the end of the plan got there first, the request is
    // dropped.
    captureQueue_->post([this] {
        if (currentPhase() != RecorderPhase::recording) return;
        requestFinish(SessionStatus::aborted, CaptureFinishReason::stoppedByUser(), std::nullopt);
    });
}

void VideoRecorder::fail(std::string reason, CollectionFailureReason failureReason) {
    // The phase is read when the task runs, not when fail() is called: a failure reported just
    // before the start may find the recording running and then ends it with its files kept. In
    // preflight there is nothing to finalize, so it takes the short way.
    captureQueue_->post([this, reason = std::move(reason), failureReason] {
        if (currentPhase() == RecorderPhase::preflight) {
            failPreflight(reason, failureReason);
        } else {
            requestFinish(SessionStatus::failed, CaptureFinishReason::failure(reason), failureReason);
        }
    });
}

// The first request wins. Changing the phase under the lock makes a later one return at once, so
// the status and reason of the first are kept: a disconnected display reported after the user's
// stop does not turn aborted into failed. The failure reason waits in runtimeFailureReason_ for
// finalizeSession().
void VideoRecorder::requestFinish(SessionStatus status, const CaptureFinishReason& reason,
                                  std::optional<CollectionFailureReason> failureReason) {
    {
        const std::lock_guard guard(stateLock_);
        if (phase_ != RecorderPhase::recording) return;
        phase_ = RecorderPhase::finalizing;
        runtimeFailureReason_ = failureReason;
        // Absent only while the owner is already destroying the recorder, which
        // then waits for the finish itself.
        finishingSelf_ = weak_from_this().lock();
    }
    Log::app("Finishing: " + finishLogName(reason));
    reportDroppedFrames();
    // The clock was started on the main thread and is stopped there too; the owner hears of the
    // finish after that, and before the outcome, which is posted later.
    postToMain([this, reason] {
        stopClock();
        if (onFinishing_) onFinishing_(reason);
    });
    displaySleepAssertion_->release();
    stopCamera();
    // Frames already queued find the phase finalizing and are dropped.
    captureQueue_->post([this, status, text = reason.diagnosticDescription()] { finishWriter(status, text); });
}

// Goes straight to finished, so a start attempted after this is ignored. The outcome is still
// delivered through the queue and the main thread, and finishingSelf_ keeps the recorder alive
// until then.
void VideoRecorder::failPreflight(const std::string& reason, CollectionFailureReason failureReason) {
    {
        const std::lock_guard guard(stateLock_);
        if (phase_ != RecorderPhase::preflight) return;
        phase_ = RecorderPhase::finished;
        finishingSelf_ = weak_from_this().lock();
    }
    stopCamera();
    captureQueue_->post(
        [this, reason, failureReason] { finishWithoutArtifacts(SessionStatus::failed, reason, failureReason); });
}

void VideoRecorder::stopCamera() {
    // Camera sessions are stopped only here, on the capture queue, so two
    // threads never stop one session at once.
    if (!captureSession_) return;
    // The sink goes first, so the session stops handing frames to this recorder before it is
    // stopped. The session itself is kept, and shutdownWithoutSession() comes here again after a
    // finish, so its stop() has to bear repeated calls.
    if (sinkID_) {
        captureSession_->removeSink(*sinkID_);
        sinkID_.reset();
    }
    captureSession_->stop();
}

// Can be called by the owner and runs again in the destructor. The second time finds the phase
// finished and the preflight folder gone, so nothing is finished or archived twice.
void VideoRecorder::shutdownWithoutSession() {
    stopClock();
    const RecorderPhase phase = currentPhase();
    if (phase == RecorderPhase::recording) {
        // Quitting must not leave an unreadable video behind a "recording"
        // configuration: finish the video and keep the folder as aborted.
        captureQueue_->sync(
            [&] { requestFinish(SessionStatus::aborted, CaptureFinishReason::stoppedByUser(), std::nullopt); });
    }
    // Finalization was queued by the finish request; waiting for an empty task
    // after it waits for every file of the recording to be complete.
    captureQueue_->sync([&] {
        stopCamera();
        // In preflight a folder exists only when a start failed after creating it. With a given
        // identifier it is moved to the archive as postponed; if that fails, it stays where it is
        // and the log says why. The reset keeps a later call from archiving it again.
        if (currentPhase() == RecorderPhase::preflight && sessionFolder_ && sessionIdentifier_) {
            try {
                sessionFolder_->closeFiles();
            } catch (...) {
            }
            try {
                UnusableSessionArchive::archive(sessionFolder_->path(), *sessionIdentifier_, "postponed",
                                                std::chrono::system_clock::now(), SystemRandom::uuidString());
            } catch (const std::exception& error) {
                Log::app("could not archive postponed preflight directory: " + Log::escaped(error.what()));
            }
            sessionFolder_.reset();
        }
    });
    QObject::disconnect(screenRemovedConnection_);
    // The finish was waited for; what it queued for the main thread runs now,
    // in order. A quitting application runs no event loop any more, and an
    // outcome left queued would keep the recorder alive for ever. Not from the
    // destructor: its owner has let go and hears nothing more.
    if (!weak_from_this().expired()) QCoreApplication::sendPostedEvents(mainContext_.get(), QEvent::MetaCall);
}

// MARK: Camera frames (the intake itself is in VideoRecorderFrames.cpp)

std::optional<double> VideoRecorder::recordingStartHostTime() const {
    // Empty until beginRecording() has finished its setup; afterwards it stays set, also when the
    // recording is over.
    const std::lock_guard guard(stateLock_);
    return recordingStartHostTime_;
}

CaptureQueueLoad VideoRecorder::captureQueueLoad() const {
    // One lock for all four values, so they describe the same moment.
    const std::lock_guard guard(stateLock_);
    return {frameQueueCapacity_, framesWaiting_, mostFramesWaiting_, allRefusedFrames_};
}

void VideoRecorder::setLabelWriteHook(std::function<void()> hook) {
    // Changed on the capture queue, so the hook is not swapped while a task there is using it.
    captureQueue_->sync([&] { labelWriteHook_ = std::move(hook); });
}

// MARK: Finalization

void VideoRecorder::finishWriter(SessionStatus status, const std::string& reason) {
    // The label file is closed before anything else, because finalizeSession() reads it back from
    // disk and must find every row. An error in closing does not stop the finish; validation of
    // the saved text decides.
    if (sessionFolder_) {
        try {
            sessionFolder_->closeFiles();
        } catch (...) {
        }
    }
    if (writer_ && writer_->appendedFrames() == 0) {
        // Opened before the first frame was due and never given one: the
        // recording leaves no video, as when it ended before a frame came.
        const std::filesystem::path file = writer_->file();
        // The path is copied first because the writer that knows it is destroyed here, before its
        // file is removed. A file that cannot be removed is left without an error.
        writer_.reset();
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
    std::optional<std::string> writerIssue;
    if (writer_) {
        // A writer can report trouble in two ways, by throwing from finish() or through failure();
        // the exception's text is preferred. An exception without text gets a fixed one, so the
        // issue list has no empty entry. Either way the session is still finalized.
        try {
            writer_->finish();
        } catch (const std::exception& error) {
            writerIssue = *error.what() ? std::string(error.what()) : "video writer did not complete";
        }
        if (!writerIssue && writer_->failure()) writerIssue = *writer_->failure();
    }
    finalizeSession(status, reason, std::move(writerIssue));
}

// Used at the start with an empty verdict and at the end with the full one, so both files have the
// same shape. The session folder must exist, since its name is the session ID.
nlohmann::json VideoRecorder::configuration(const std::string& status, bool trainingReady,
                                            std::optional<std::string> completionReason,
                                            std::optional<CollectionFailureReason> failureReason,
                                            std::optional<ArtifactValidation> validation,
                                            std::optional<CaptureQuality> quality) {
    SessionRecordingFacts facts;
    facts.sessionID = sessionFolder_->path().filename().string();
    {
        const std::lock_guard guard(stateLock_);
        facts.cameraWidth = actualWidth_;
        facts.cameraHeight = actualHeight_;
    }
    facts.displayWidthPoints = monitorFacts_.widthPoints;
    facts.displayHeightPoints = monitorFacts_.heightPoints;
    facts.displayBackingScale = monitorFacts_.scale;
    facts.cameraIndex = camera_.index;
    facts.cameraName = camera_.device.localizedName;
    facts.cameraUniqueID = camera_.device.uniqueID;
    facts.cameraDeviceType = camera_.device.backend == CameraBackend::synthetic ? "synthetic" : "v4l2";
    facts.displayClockSource = displayClockSource_;
    facts.monitorIndex = monitorFacts_.index;
    facts.monitorName = monitorFacts_.name;
    facts.monitorDisplayID = monitorFacts_.displayID;
    facts.monitorIsBuiltIn = monitorFacts_.isBuiltIn;
    facts.totalFrames = frameID_;
    facts.startDate = sessionStartDate_;
    // Length from the first to the last captured frame: 12.0 to 42.0 gives 30.0, and a single
    // frame gives 0. Without frames the field keeps its default.
    if (!captureHostTimes_.empty()) {
        facts.actualDurationSeconds = std::max(captureHostTimes_.back() - captureHostTimes_.front(), 0.0);
    }
    SessionVerdict verdict;
    verdict.status = status;
    verdict.trainingReady = trainingReady;
    verdict.completionReason = std::move(completionReason);
    verdict.failureReason = failureReason;
    verdict.validation = std::move(validation);
    verdict.quality = std::move(quality);
    return SessionConfiguration::make(facts, config_, plan_, verdict, extraConfig_ ? &*extraConfig_ : nullptr,
                                      std::chrono::system_clock::now());
}

// Judges the recording by what was saved: the labels are read from disk and the frames counted in
// the video file, then both are compared with the recorder's own count. Nothing may still be
// writing, so finishWriter() closes the files before it calls this.
void VideoRecorder::finalizeSession(SessionStatus requestedStatus, const std::string& reason,
                                    std::optional<std::string> writerIssue) {
    if (!sessionFolder_) {
        finishWithoutArtifacts(SessionStatus::failed, "Session directory was not created",
                               CollectionFailureReason::videoNotSaved);
        return;
    }
    const std::string labelsText = readText(sessionFolder_->path() / SessionFolder::labelsFileName);
    int videoFrames = 0;
    std::optional<std::string> countIssue;
    try {
        videoFrames = VideoFrameCounter::countFrames(sessionFolder_->videoPath());
    } catch (const std::exception& error) {
        // The count stays 0 and the reason joins the validation issues, so an unreadable video
        // fails the check instead of ending the finish halfway.
        countIssue = std::string("could not count video samples: ") + error.what();
    }
    ArtifactValidation validation =
        SessionValidator::validate(labelsText, videoFrames, static_cast<int>(frameID_), config_.pursuitSpeedLimit,
                                   targetPresentationHostTimes_);
    // Writer and counting problems are added after the validator has run, since it knows nothing
    // of them. Either one is enough to turn a passed validation into a failed one.
    for (const std::optional<std::string>* issue : {&writerIssue, &countIssue}) {
        if (*issue) {
            validation.issues.push_back(**issue);
            validation.passed = false;
        }
    }
    const CaptureQuality quality = CaptureQualityGate::evaluate(
        captureHostTimes_, labelAgeMilliseconds_, static_cast<double>(config_.cameraFPS), config_.fpsToleranceFraction,
        config_.maxFrameIntervalMultiplier, config_.maxLabelAgeMultiplier, droppedFrameCount_,
        longestDroppedFrameStreak_, 0.02, 0.01, 1.0, 1.0);

    std::optional<CollectionFailureReason> runtimeReason;
    {
        const std::lock_guard guard(stateLock_);
        runtimeReason = runtimeFailureReason_;
    }
    RecordingVerdict verdict = RecordingVerdictRules::judge(requestedStatus, validation, quality, runtimeReason);
    bool published = false;
    // The full configuration goes into the partial file first and is promoted only when the
    // recording is ready for training, so an aborted or failed one keeps just the partial file.
    // `published` therefore means that the writing succeeded, not that the file was promoted.
    try {
        sessionFolder_->writePartialConfig(configuration(std::string(rawValue(verdict.status)), verdict.trainingReady,
                                                         reason, verdict.failureReason, validation, quality));
        if (verdict.trainingReady) sessionFolder_->promotePartialConfig();
        published = true;
    } catch (const std::exception& error) {
        Log::app("Could not finalize config: " + Log::escaped(error.what()));
        // A recording that cannot be described on disk is not usable: complete becomes failed,
        // while aborted stays aborted. The second attempt records this and the cause; if it fails
        // as well, the outcome below still tells the owner.
        verdict.status = verdict.status == SessionStatus::aborted ? SessionStatus::aborted : SessionStatus::failed;
        verdict.trainingReady = false;
        verdict.failureReason = CollectionFailureReason::videoNotSaved;
        try {
            sessionFolder_->writePartialConfig(configuration(std::string(rawValue(verdict.status)), false,
                                                             reason + "; config publication failed: " + error.what(),
                                                             verdict.failureReason, validation, quality));
        } catch (...) {
        }
    }
    sessionFolder_->endRecording();
    for (const std::string& issue : validation.issues) Log::app("validation issue: " + Log::escaped(issue));
    for (const std::string& issue : quality.issues) Log::app("validation issue: " + Log::escaped(issue));
    for (const std::string& warning : quality.warnings) Log::app("validation warning: " + Log::escaped(warning));
    {
        // Set once the file work is done, so whoever sees the phase finished does not meet a
        // half-written configuration.
        const std::lock_guard guard(stateLock_);
        phase_ = RecorderPhase::finished;
    }
    deliverOutcome(RecordingVerdictRules::outcome(verdict, published, sessionFolder_->path().string(), validation,
                                                  quality, plan_.plannedFrames()));
}

// Ends a recorder that has no session to judge, after a preflight failure or when the folder is
// missing. If a failed start did create a folder, its path is still passed on.
void VideoRecorder::finishWithoutArtifacts(SessionStatus status, const std::string& reason,
                                           CollectionFailureReason failureReason) {
    Log::app("recorder finished without artifacts: " + Log::escaped(reason));
    {
        const std::lock_guard guard(stateLock_);
        phase_ = RecorderPhase::finished;
    }
    std::optional<std::string> path;
    if (sessionFolder_) path = sessionFolder_->path().string();
    deliverOutcome(RecordingVerdictRules::outcomeWithoutArtifacts(status, failureReason, path, plan_.plannedFrames()));
}

// The screen connection goes first, so a display unplugged after the end is no longer reported.
// finishingSelf_ is emptied under the lock, and only after the callback, so the recorder lives
// through it even if the owner lets go there.
void VideoRecorder::deliverOutcome(SessionOutcome outcome) {
    postToMain([this, outcome = std::move(outcome)] {
        QObject::disconnect(screenRemovedConnection_);
        if (onFinished_) onFinished_(outcome);
        std::shared_ptr<VideoRecorder> self;
        {
            const std::lock_guard guard(stateLock_);
            self = std::move(finishingSelf_);
        }
        // When this is the last reference, let go outside this call: the
        // recorder must not be destroyed inside its own callback.
        if (self && self.use_count() == 1) QTimer::singleShot(0, QCoreApplication::instance(), [self] {});
    });
}
