#pragma once
// Threads: construction, prepare, beginRecording, display ticks, drawing,
// shutdownWithoutSession and every callback on the main (GUI) thread; camera
// frames, the writer, the session files and finalization on the recorder's own
// serial queue "divor-mac-app.capture"; stopEarly and fail from any thread.
// At most about a second of camera frames waits for that queue; a frame that
// finds it full is counted as dropped, so memory stays bounded.
//
// Runs one recording: shows the plan's target once per display refresh, gives
// every camera frame the target that was on screen when it was exposed, writes
// video.mp4, labels.csv, timing.csv and the configuration file, and judges the
// result. Display times and frame times are both on the host clock, so a label
// is the latest presentation whose effective display time is at or before the
// frame's capture time; a label is never younger than the frame.
#include <QObject>
#include <QPointer>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DivorCaptureEngine/TargetDisplayState.h"
#include "DivorCaptureEngine/CameraInfo.h"
#include "DivorCaptureEngine/CameraRateMeter.h"
#include "DivorCaptureEngine/CameraSession.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/DisplayClock.h"
#include "DivorCaptureEngine/MonitorInfo.h"
#include "DivorMacCore/Foundation/HostClock.h"
#include "DivorMacCore/Protocol/ArtifactValidation.h"
#include "DivorMacCore/Protocol/CaptureQuality.h"
#include "DivorMacCore/Protocol/CollectionConfig.h"
#include "DivorMacCore/Protocol/CollectionFailureReason.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"
#include "DivorMacCore/Protocol/PresentationHistory.h"
#include "DivorMacCore/Protocol/SessionStatus.h"

class DisplaySleepAssertion;
class SerialWorkQueue;
class SessionFolder;
class TargetWindowView;
class VideoWriter;

enum class RecorderPhase { preflight, recording, finalizing, finished };

struct LiveMetrics {
    double fps = 0;
};

// The camera frames waiting for the capture queue: at most about a second of
// them, however long the queue is held up.
struct CaptureQueueLoad {
    std::size_t capacity = 0;
    std::size_t waiting = 0;
    std::size_t mostWaiting = 0;  // since the recorder was made
    std::size_t refused = 0;      // frames that found it full, since the recorder was made
};

// What one display refresh showed.
struct PresentedTarget {
    PlanSample sample;
    BackgroundSpec background;
};

// Where a recording reads the time and its display ticks from: the host clock
// and the target display's clock, unless a test runs the recording on times of
// its own.
struct RecorderClocks {
    std::function<double()> now = HostClock::now;
    std::function<std::unique_ptr<DisplayClock>(const DisplayClockTarget&, DisplayClock::TickHandler)>
        displayClock = makeDisplayClock;
};

// The timing rules of a recording, apart from the devices so they can be
// checked exactly. Pure; any thread.
namespace RecorderTiming {

// Seconds per refresh; 1/60 when the display reports no usable rate.
double refreshInterval(double refreshRate);

// When a tick's frame counts as shown: its scheduled time, unless that has
// already passed, in which case the frame can only appear one refresh from now.
double effectiveDisplayTime(double scheduledHostTime, double now, double refreshInterval);

// Index of the background interval holding `elapsedSeconds`; one interval for
// the whole recording when `interval` is not above 0.
int backgroundBucket(double elapsedSeconds, double interval);

// 3 MiB per planned second plus 256 MiB, never below 512 MiB.
std::int64_t estimatedRequiredBytes(double planDurationSeconds);

// Whether a frame exposed at `hostTime` belongs to a recording that started
// at `start` (absent: none has): from its start to the end of its plan.
bool exposedWhileRecording(double hostTime, std::optional<double> start, double planDurationSeconds);

// Frames per second over the most recent 31 capture times; 0 with fewer than
// two or no time between them.
double liveFPS(const std::vector<double>& captureHostTimes);

// A camera that has delivered nothing for this long while recording has stopped.
inline constexpr double cameraSilenceSeconds = 2.0;

// A frame of the recording that reaches the recorder more than this long after
// it was exposed: the camera's path (its decoding, and the second of frames
// that may wait for it) has fallen behind the camera, and the frames behind it
// would come later still.
inline constexpr double cameraLagSeconds = 2.0;

// Whether a frame that reached the recorder `lateness` seconds after its
// exposure is too late for a recording.
inline bool arrivedTooLate(double lateness) { return lateness > cameraLagSeconds; }

}  // namespace RecorderTiming

// The verdict of a finished recording from what the checks found.
struct RecordingVerdict {
    SessionStatus status = SessionStatus::failed;
    bool trainingReady = false;
    std::optional<CollectionFailureReason> failureReason;  // absent when aborted or training-ready
};

namespace RecordingVerdictRules {

// Training-ready only for a complete recording that passed both checks; a
// complete one that did not becomes failed, with the cause classified.
RecordingVerdict judge(SessionStatus requested, const ArtifactValidation& validation, const CaptureQuality& quality,
                       std::optional<CollectionFailureReason> runtimeFailureReason);

// The outcome handed to the application after finalization.
SessionOutcome outcome(const RecordingVerdict& verdict, bool published, const std::string& sessionPath,
                       const ArtifactValidation& validation, const CaptureQuality& quality, int plannedFrames);

// The outcome of a recording that left nothing to judge.
SessionOutcome outcomeWithoutArtifacts(SessionStatus status, CollectionFailureReason failureReason,
                                       const std::optional<std::string>& sessionPath, int plannedFrames);

}  // namespace RecordingVerdictRules

class VideoRecorder final : public std::enable_shared_from_this<VideoRecorder> {
    struct Passkey {};

public:
    using PreflightCallback = std::function<void(const PreflightInfo&)>;
    using FinishingCallback = std::function<void(const CaptureFinishReason&)>;
    using FinishedCallback = std::function<void(const SessionOutcome&)>;

    // A recorder keeps itself alive from its finish request until onFinished
    // has run, so it is always owned through a shared pointer.
    static std::shared_ptr<VideoRecorder> create(CollectionConfig config, MonitorInfo monitor, CameraInfo camera,
                                                 CollectionPlan plan, TargetWindowView& targetView,
                                                 std::optional<std::string> sessionIdentifier,
                                                 std::optional<CaptureExtraConfiguration> extraConfig);
    VideoRecorder(Passkey, CollectionConfig config, MonitorInfo monitor, CameraInfo camera, CollectionPlan plan,
                  TargetWindowView& targetView, std::optional<std::string> sessionIdentifier,
                  std::optional<CaptureExtraConfiguration> extraConfig);
    // Tears down like shutdownWithoutSession and waits for the capture queue.
    ~VideoRecorder();
    VideoRecorder(const VideoRecorder&) = delete;
    VideoRecorder& operator=(const VideoRecorder&) = delete;

    const CollectionConfig& config() const { return config_; }
    const MonitorInfo& monitor() const { return monitor_; }
    const CameraInfo& camera() const { return camera_; }
    const CollectionPlan& plan() const { return plan_; }
    TargetWindowView& targetView() const { return targetView_; }
    const std::optional<std::string>& sessionIdentifier() const { return sessionIdentifier_; }

    const std::optional<CaptureExtraConfiguration>& extraConfig() const { return extraConfig_; }
    void setExtraConfig(std::optional<CaptureExtraConfiguration> extra);
    const PreflightCallback& onPreflightUpdate() const { return onPreflightUpdate_; }
    void setOnPreflightUpdate(PreflightCallback callback) { onPreflightUpdate_ = std::move(callback); }
    const FinishingCallback& onFinishing() const { return onFinishing_; }
    void setOnFinishing(FinishingCallback callback) { onFinishing_ = std::move(callback); }
    const FinishedCallback& onFinished() const { return onFinished_; }
    void setOnFinished(FinishedCallback callback) { onFinished_ = std::move(callback); }

    // Opens the camera (or adopts `reusing` when it streams the chosen camera),
    // checks the disk, starts the stream and publishes the preflight. Returns
    // the session now in use. Throws CaptureEngineError.
    std::shared_ptr<CameraSession> prepare(std::shared_ptr<CameraSession> reusing);

    void refreshPreflight();

    CaptureQueueLoad captureQueueLoad() const;

    // Time 0 of the plan on the host clock; absent before recording begins.
    std::optional<double> recordingStartHostTime() const;

    // Runs on the capture queue just before each label row is written; a
    // hook that blocks holds the whole queue up, as a stalled disk would.
    // Set it before prepare.
    void setLabelWriteHook(std::function<void()> hook);

    // Replaces the clocks the recording reads. Set them before prepare.
    void setClocks(RecorderClocks clocks) { clocks_ = std::move(clocks); }

    // Creates the session folder and starts the display clock; nothing happens
    // outside preflight. Throws CaptureEngineError or the failing part's error,
    // leaving the recorder in preflight.
    void beginRecording();

    // The participant's stop: the recording finishes as aborted.
    void stopEarly();

    // Ends the recording as failed (in preflight: without artifacts).
    void fail(std::string reason, CollectionFailureReason failureReason);

    // For a closing window or a quitting application. A preflight folder of a
    // collection is archived as postponed; a running recording finishes its
    // video and is left as aborted; a finishing one is waited for. The
    // callbacks of the finish (onFinished last) run before it returns, with or
    // without a running event loop.
    void shutdownWithoutSession();

private:
    struct FrameLabel;

    // Main thread.
    void publishPreflight();
    PreflightInfo preflightInfo();
    void presentTarget(double scheduledHostTime);
    void present(const PlanSample& sample, double scheduledHostTime, double effectiveHostTime,
                 double callbackHostTime);
    // The target window's state for `sample`; the history is present's.
    void show(const PlanSample& sample, const BackgroundSpec& background);
    BackgroundSpec backgroundFor(const PlanSample& sample) const;
    void watchScreens();
    void postToMain(std::function<void()> work);
    void stopClock();

    // The frame intake, from here to updateLiveMetrics, is in
    // VideoRecorderFrames.cpp. The sink's calls come on the camera session's
    // delivering thread and never wait: they hand each frame, loss or end on
    // to the capture queue.
    CameraSink frameSink();
    // Capture queue.
    // `lateness`: how long after its exposure the frame reached the sink.
    void handleFrame(const std::shared_ptr<const VideoFrame>& frame, double lateness);
    // Whether the preflight report changed with this frame.
    bool notePreflightFrame(const VideoFrame& frame, double lateness);
    void handleDroppedFrame(double hostTime);
    void handleRefusedFrames();
    // Sized from the camera session's format.
    void ensureWriter();
    void writeLabel(const TimedPresentation<PresentedTarget>& label, const VideoFrame& frame, double captureHostTime,
                    double labelAgeMilliseconds);
    // Where a frame of the recording was lost.
    enum class DropSite { cameraStream, captureQueueFull, labelLookup, writerBackpressure };
    static constexpr std::size_t dropSites = static_cast<std::size_t>(DropSite::writerBackpressure) + 1;
    static const char* dropSiteText(DropSite site);
    void recordDroppedFrame(DropSite site);
    // The count of each site whose first loss was logged, once the recording stops.
    void reportDroppedFrames();
    void updateLiveMetrics();

    // Capture queue.
    void requestFinish(SessionStatus status, const CaptureFinishReason& reason,
                       std::optional<CollectionFailureReason> failureReason);
    void failPreflight(const std::string& reason, CollectionFailureReason failureReason);
    void stopCamera();
    void finishWriter(SessionStatus status, const std::string& reason);
    void finalizeSession(SessionStatus requestedStatus, const std::string& reason,
                         std::optional<std::string> writerIssue);
    void finishWithoutArtifacts(SessionStatus status, const std::string& reason,
                                CollectionFailureReason failureReason);
    void deliverOutcome(SessionOutcome outcome);
    nlohmann::json configuration(const std::string& status, bool trainingReady,
                                 std::optional<std::string> completionReason,
                                 std::optional<CollectionFailureReason> failureReason,
                                 std::optional<ArtifactValidation> validation, std::optional<CaptureQuality> quality);

    RecorderPhase currentPhase() const;
    // The quality gate's frame-rate rule, with this recording's target and tolerance.
    bool cameraRateWithinTolerance(double fps) const;

    const CollectionConfig config_;
    const MonitorInfo monitor_;
    const CameraInfo camera_;
    const CollectionPlan plan_;
    TargetWindowView& targetView_;
    const std::optional<std::string> sessionIdentifier_;
    std::optional<CaptureExtraConfiguration> extraConfig_;
    RecorderClocks clocks_;
    PreflightCallback onPreflightUpdate_;
    FinishingCallback onFinishing_;
    FinishedCallback onFinished_;

    // Read once on the main thread: the screen's facts may not be read elsewhere.
    MonitorDescription monitorFacts_;
    double screenRefreshRate_ = 60;
    std::string dataDirectory_;

    // Guards the fields up to the next comment; held only around their reads
    // and writes, never across a call.
    mutable std::mutex stateLock_;
    RecorderPhase phase_ = RecorderPhase::preflight;
    bool cameraReady_ = false;
    int actualWidth_ = 0;
    int actualHeight_ = 0;
    // In preflight: the camera's rate over its last second, once it has
    // delivered a whole second.
    std::optional<double> measuredCameraRate_;
    // In preflight: how late the camera's latest frame reached the recorder.
    std::optional<double> preflightLateness_;
    std::optional<double> recordingStartHostTime_;
    double epochMinusHostTime_ = 0;
    LiveMetrics liveMetrics_;
    std::optional<CollectionFailureReason> runtimeFailureReason_;
    double lastDeliveryHostTime_ = 0;
    bool cameraLagReported_ = false;
    std::shared_ptr<VideoRecorder> finishingSelf_;
    const std::size_t frameQueueCapacity_;
    std::size_t framesWaiting_ = 0;
    std::size_t mostFramesWaiting_ = 0;
    int refusedFrames_ = 0;  // refused by a full queue, not yet counted
    std::size_t allRefusedFrames_ = 0;

    PresentationHistory<PresentedTarget> presentations_{1024};

    // Main thread.
    std::unique_ptr<DisplayClock> displayClock_;
    std::string displayClockSource_;
    BackgroundSpec currentBackground_;
    int backgroundBucket_ = -1;
    bool silenceReported_ = false;
    std::unique_ptr<QObject> mainContext_;
    QMetaObject::Connection screenRemovedConnection_;

    // Set on the main thread before recording; afterwards the capture queue's.
    std::shared_ptr<CameraSession> captureSession_;
    std::optional<CameraSinks::ID> sinkID_;
    std::int64_t freeDiskBytes_ = 0;
    std::int64_t estimatedRequiredBytes_ = 0;

    // Capture queue.
    CameraRateMeter preflightCameraRate_;
    // Camera time at which a rate off the tolerance or a lateness past the
    // limit was last reported.
    double cameraFiguresShownAt_ = 0;
    std::unique_ptr<DisplaySleepAssertion> displaySleepAssertion_;
    std::unique_ptr<SessionFolder> sessionFolder_;
    std::optional<std::chrono::system_clock::time_point> sessionStartDate_;
    std::unique_ptr<VideoWriter> writer_;
    std::int64_t frameID_ = 0;
    std::vector<double> captureHostTimes_;
    std::vector<double> targetPresentationHostTimes_;
    std::vector<double> labelAgeMilliseconds_;
    int droppedFrameCount_ = 0;
    int consecutiveDroppedFrameCount_ = 0;
    int longestDroppedFrameStreak_ = 0;
    std::array<int, dropSites> droppedFramesBySite_{};
    std::function<void()> labelWriteHook_;

    // Last, so that it is the first to go: its tasks use everything above.
    std::unique_ptr<SerialWorkQueue> captureQueue_;
};
