#include "DivorCaptureEngine/VideoRecorder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorCaptureEngine/SessionFolder.h"
#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/VideoFrame.h"
#include "DivorCaptureEngine/tests/BusyMachineEvidence.h"
#include "DivorCaptureEngine/tests/EventLoopWait.h"
#include "DivorCaptureEngine/tests/VideoProbe.h"
#include "DivorCaptureEngine/tests/PreflightFeed.h"
#include "DivorCaptureEngine/tests/QtTestApplication.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Upload/SessionFolderLock.h"
#include "DivorMacCore/Foundation/HostClock.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorMacCore/tests/ScopedEnvironment.h"
#include "DivorCaptureEngine/tests/CSVRows.h"

namespace fs = std::filesystem;

namespace {

// MARK: Timing rules

TEST(RecorderTimingTest, DiskNeedIsThreeMebibytesPerSecondPlusReserveWithAFloor) {
    struct Case {
        double seconds;
        std::int64_t bytes;
    };
    const Case cases[] = {{10, 536'870'912}, {60, 536'870'912}, {100, 583'008'256}, {0.5, 536'870'912}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(RecorderTiming::estimatedRequiredBytes(c.seconds), c.bytes);
    }
}

TEST(RecorderTimingTest, ATickWhoseDisplayTimeHasPassedShowsOneRefreshFromNow) {
    const double g = RecorderTiming::refreshInterval(60);
    EXPECT_DOUBLE_EQ(RecorderTiming::effectiveDisplayTime(10.5, 10.0, g), 10.5);
    EXPECT_DOUBLE_EQ(RecorderTiming::effectiveDisplayTime(10.0, 10.0, g), 10.0);
    EXPECT_DOUBLE_EQ(RecorderTiming::effectiveDisplayTime(9.9, 10.0, g), 10.0 + 1.0 / 60);
    // A display without a usable rate still refreshes at the common 60 Hz.
    for (double rate : {0.0, -1.0, std::nan("")}) EXPECT_DOUBLE_EQ(RecorderTiming::refreshInterval(rate), 1.0 / 60);
}

TEST(RecorderTimingTest, BackgroundIntervalsAndOneBackgroundWithoutInterval) {
    EXPECT_EQ(RecorderTiming::backgroundBucket(0, 3), 0);
    EXPECT_EQ(RecorderTiming::backgroundBucket(2.999, 3), 0);
    EXPECT_EQ(RecorderTiming::backgroundBucket(3, 3), 1);
    EXPECT_EQ(RecorderTiming::backgroundBucket(100, 0), 0);
    EXPECT_EQ(RecorderTiming::backgroundBucket(100, -1), 0);
}

TEST(RecorderTimingTest, AFrameBelongsToTheRecordingFromItsStartToItsPlansEnd) {
    EXPECT_FALSE(RecorderTiming::exposedWhileRecording(10.0, std::nullopt, 5)) << "no recording yet";
    EXPECT_FALSE(RecorderTiming::exposedWhileRecording(9.999, 10.0, 5));
    EXPECT_TRUE(RecorderTiming::exposedWhileRecording(10.0, 10.0, 5));
    EXPECT_TRUE(RecorderTiming::exposedWhileRecording(14.999, 10.0, 5));
    EXPECT_FALSE(RecorderTiming::exposedWhileRecording(15.0, 10.0, 5)) << "the plan's end completes it";
}

TEST(RecorderTimingTest, LiveFrameRateOverTheLastThirtyOneFrames) {
    std::vector<double> times;
    for (int i = 0; i < 31; ++i) times.push_back(100 + i / 30.0);
    EXPECT_NEAR(RecorderTiming::liveFPS(times), 30.0, 1e-9);
    // Older frames at another rate no longer count.
    std::vector<double> slowerFirst{0, 1, 2};
    for (double t : times) slowerFirst.push_back(t);
    EXPECT_NEAR(RecorderTiming::liveFPS(slowerFirst), 30.0, 1e-9);
    EXPECT_EQ(RecorderTiming::liveFPS({5.0}), 0);
    EXPECT_EQ(RecorderTiming::liveFPS({5.0, 5.0}), 0);
    EXPECT_EQ(RecorderTiming::liveFPS({}), 0);
}

// MARK: Verdict

struct VerdictCase {
    const char* name;
    SessionStatus requested;
    bool validationPassed;
    bool qualityPassed;
    std::optional<CollectionFailureReason> runtime;
    SessionStatus status;
    bool trainingReady;
    std::optional<CollectionFailureReason> failureReason;
    CollectionFailureReason outcomeReasonWhenNotReady;
};

void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.name; }

class RecordingVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(RecordingVerdictTest, StatusReadinessAndCause) {
    const VerdictCase& c = GetParam();
    ArtifactValidation validation;
    validation.passed = c.validationPassed;
    if (!c.validationPassed) validation.issues = {"label rows (3) do not match video frames (4)"};
    CaptureQuality quality;
    quality.passed = c.qualityPassed;
    if (!c.qualityPassed) quality.issues = {"not enough captured frames to validate frame rate"};

    const RecordingVerdict verdict = RecordingVerdictRules::judge(c.requested, validation, quality, c.runtime);
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.trainingReady, c.trainingReady);
    EXPECT_EQ(verdict.failureReason, c.failureReason);

    const SessionOutcome outcome = RecordingVerdictRules::outcome(verdict, true, "/s", validation, quality, 90);
    EXPECT_EQ(outcome.trainingReady, c.trainingReady);
    if (c.trainingReady) {
        EXPECT_FALSE(outcome.failureReason);
    } else {
        EXPECT_EQ(outcome.failureReason, c.outcomeReasonWhenNotReady);
    }
    EXPECT_EQ(outcome.validationIssueCount,
              static_cast<int>(validation.issues.size() + quality.issues.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordingVerdictTest,
    testing::Values(
        VerdictCase{"CompleteAndClean", SessionStatus::complete, true, true, std::nullopt, SessionStatus::complete,
                    true, std::nullopt, CollectionFailureReason::unknown},
        VerdictCase{"CompleteWithPoorTiming", SessionStatus::complete, true, false, std::nullopt,
                    SessionStatus::failed, false, CollectionFailureReason::systemBusy,
                    CollectionFailureReason::systemBusy},
        VerdictCase{"CompleteWithBadFiles", SessionStatus::complete, false, true, std::nullopt, SessionStatus::failed,
                    false, CollectionFailureReason::dataIncomplete, CollectionFailureReason::dataIncomplete},
        VerdictCase{"AbortedHasNoCause", SessionStatus::aborted, true, true, std::nullopt, SessionStatus::aborted,
                    false, std::nullopt, CollectionFailureReason::unknown},
        VerdictCase{"FailedKeepsItsRuntimeCause", SessionStatus::failed, true, true,
                    CollectionFailureReason::cameraInterrupted, SessionStatus::failed, false,
                    CollectionFailureReason::cameraInterrupted, CollectionFailureReason::cameraInterrupted}),
    [](const testing::TestParamInfo<VerdictCase>& param) { return std::string(param.param.name); });

TEST(RecordingVerdictTest, ATrainingReadyRecordingWhoseConfigurationWasNotPublishedIsNotReady) {
    ArtifactValidation validation;
    validation.passed = true;
    CaptureQuality quality;
    quality.passed = true;
    const RecordingVerdict verdict =
        RecordingVerdictRules::judge(SessionStatus::complete, validation, quality, std::nullopt);
    const SessionOutcome outcome = RecordingVerdictRules::outcome(verdict, false, "/s", validation, quality, 90);
    EXPECT_FALSE(outcome.trainingReady);
    EXPECT_TRUE(outcome.failureReason);
}

// MARK: Recording fixtures

using TestFiles::readFile;

// A real recording: the target window and view, the display clock of a
// private X server, the synthetic camera and the video writer.
class RecordingTest : public testing::Test {
protected:
    void SetUp() override {
        ensureQtApplication();
        // The display clock and the display-sleep assertion talk to the X
        // server named by DISPLAY; Qt itself draws offscreen.
        display = std::make_unique<ScopedEnvironment>("DISPLAY", xvfb.displayName());
        synthetic = std::make_unique<ScopedEnvironment>("ZORUZO_DIVOR_SYNTHETIC_CAMERA", "1");
    }

    void TearDown() override {
        // A recorder that is still finishing outlives the test; it must not
        // call back into a fixture that is gone.
        if (recorder) {
            recorder->setOnPreflightUpdate(nullptr);
            recorder->setOnFinishing(nullptr);
            recorder->setOnFinished(nullptr);
        }
    }

    CollectionConfig shortConfig() const {
        CollectionConfig config(std::uint64_t{4242});
        config.mode = "full";
        config.dataDir = folder.path.string();
        config.cameraWidth = 320;
        config.cameraHeight = 240;
        config.cameraFPS = 30;
        config.gridRows = 2;
        config.gridCols = 2;
        config.gridRounds = 1;
        config.fixationDuration = 0.4;
        config.transitionDiscard = 0.1;
        config.countdownSeconds = 0.5;
        config.pursuitDuration = 1.0;
        // Fast pursuit keeps the plan short (about 19 s) while its targets
        // still move between display refreshes.
        config.pursuitSpeedLimit = 4.0;
        config.pursuitRounds = 1;
        config.randomPoints = 2;
        config.randomRounds = 1;
        config.bgChangeInterval = 1.0;
        config.timingDiagnostics = true;
        return config;
    }

    CameraInfo syntheticCamera() const {
        for (const CameraInfo& camera : DeviceSelection::availableCameras()) {
            if (camera.device.backend == CameraBackend::synthetic) return camera;
        }
        ADD_FAILURE() << "no synthetic camera listed";
        return {};
    }

    void makeRecorder(const CollectionConfig& config, std::optional<std::string> collectionID = std::nullopt,
                      std::optional<CaptureExtraConfiguration> extra = std::nullopt) {
        plan = TargetGenerator(config).buildPlan();
        ASSERT_FALSE(plan.frames.empty());
        QScreen* screen = QGuiApplication::primaryScreen();
        view = new TargetWindowView;
        window = std::make_unique<TargetWindow>(screen, view);
        window->display();
        recorder = VideoRecorder::create(config, MonitorInfo{0, screen, 0}, syntheticCamera(), plan, *view,
                                         std::move(collectionID), std::move(extra));
        recorder->setOnPreflightUpdate([this](const PreflightInfo& info) { preflight = info; });
        recorder->setOnFinishing([this](const CaptureFinishReason& reason) { finishing = reason; });
        recorder->setOnFinished([this](const SessionOutcome& result) {
            ++finishedCalls;
            outcome = result;
        });
        view->setOnAbort([this] { recorder->stopEarly(); });
    }

    void startWhenReady() {
        ASSERT_TRUE(waitFor([&] { return preflight && preflight->ready; })) << "camera never became ready";
        recorder->beginRecording();
    }

    fs::path sessionFolder() const { return fs::path(outcome->sessionPath); }

    // How many label rows the recording has begun to write; set before
    // prepare. A slow machine may show the target for a while before its
    // first frame is written, so time on screen says nothing of what a
    // stopped recording holds.
    std::shared_ptr<std::atomic<int>> countLabelRows() {
        auto rows = std::make_shared<std::atomic<int>>(0);
        recorder->setLabelWriteHook([rows] { ++*rows; });
        return rows;
    }

    XvfbServer xvfb;
    std::unique_ptr<ScopedEnvironment> display;
    std::unique_ptr<ScopedEnvironment> synthetic;
    TestFolder folder;
    CollectionPlan plan;
    TargetWindowView* view = nullptr;
    std::unique_ptr<TargetWindow> window;
    std::shared_ptr<VideoRecorder> recorder;
    std::optional<PreflightInfo> preflight;
    std::optional<CaptureFinishReason> finishing;
    std::optional<SessionOutcome> outcome;
    int finishedCalls = 0;
};

// Each row's target must be the plan at the effective display time of the
// presentation the row names, counted from the recording's start. The start
// is one refresh after the moment beginRecording read the clock, so it lies in
// [earliest, latest]; one start in there must explain every row, pursuit
// positions included.
bool rowsFollowThePlan(const CollectionPlan& plan, const std::vector<std::vector<std::string>>& labels,
                       const std::vector<std::vector<std::string>>& timing, double earliest, double latest,
                       std::string& mismatch) {
    const auto explains = [&](double start, std::string* why) {
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const std::optional<PlanSample> sample = plan.sampleAt(std::stod(timing[i][4]) - start);
            const bool same = sample && std::abs(sample->frame.targetX - std::stod(labels[i][2])) < 2e-4 &&
                              std::abs(sample->frame.targetY - std::stod(labels[i][3])) < 2e-4 &&
                              sample->frame.mode == labels[i][4] &&
                              (sample->frame.isValid ? "1" : "0") == labels[i][6];
            if (!same) {
                if (why) *why = "row " + std::to_string(i) + " (" + labels[i][4] + ")";
                return false;
            }
        }
        return true;
    };
    for (double start = earliest - 1e-6; start <= latest + 1e-6; start += 1e-5) {
        if (explains(start, nullptr)) return true;
    }
    explains(earliest, &mismatch);
    return false;
}

TEST_F(RecordingTest, AShortPlanRecordsEveryFrameWithTheTargetOnScreenWhenItWasExposed) {
    const BusyMachineEvidence::ForeignLoad load;
    CollectionConfig config = shortConfig();
    // How late a busy machine draws is the benchmark's to judge, and the
    // verdict of a recording on time is proven on exact times by
    // HealthyRecordingTest. Here labels may be as old, and frames as far
    // apart, as a second before the gate objects: a machine whose every
    // processor other programs keep busy still records this plan complete,
    // and any refusal is a fault.
    config.maxLabelAgeMultiplier = 30;
    config.maxFrameIntervalMultiplier = 30;
    config.fpsToleranceFraction = 0.5;
    makeRecorder(config);
    recorder->prepare(nullptr);
    ASSERT_TRUE(waitFor([&] { return preflight && preflight->ready; })) << "camera never became ready";
    const double refresh = RecorderTiming::refreshInterval(QGuiApplication::primaryScreen()->refreshRate());
    const double before = HostClock::now();
    recorder->beginRecording();
    const double after = HostClock::now();
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); })) << "the recording never finished";

    ASSERT_TRUE(finishing);
    EXPECT_EQ(*finishing, CaptureFinishReason::sequenceComplete());
    EXPECT_EQ(finishedCalls, 1);
    const fs::path session = sessionFolder();
    EXPECT_TRUE(SessionFolderLock::tryAcquire(session).has_value())
        << "the upload may take the folder as soon as the outcome is out";

    const auto labels = csvRows(session / "labels.csv");
    const auto timing = csvRows(session / "timing.csv");
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(timing.size(), labels.size());
    EXPECT_EQ(ffprobeFrameCount(session / "video.mp4"), static_cast<int>(labels.size()));
    EXPECT_EQ(outcome->labelRows, static_cast<int>(labels.size()));
    EXPECT_EQ(outcome->videoFrames, static_cast<int>(labels.size()));
    for (std::size_t i = 0; i < labels.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(labels[i].size(), 8U);
        EXPECT_EQ(labels[i][0], std::to_string(i));
        EXPECT_EQ(timing[i][0], std::to_string(i));
        const double capture = std::stod(timing[i][2]);
        const double effective = std::stod(timing[i][4]);
        EXPECT_LE(effective, capture);
        EXPECT_GE(std::stod(timing[i][5]), 0.0);
        if (labels[i][4] == "countdown") {
            EXPECT_EQ(labels[i][7], "black");
        }
        if (i > 0) {
            EXPECT_GT(capture, std::stod(timing[i - 1][2]));
        }
    }
    // The last frame lies before the plan's end: a frame at or after it ends the
    // recording instead of being written.
    const double span = std::stod(timing.back()[2]) - std::stod(timing.front()[2]);
    EXPECT_LT(span, plan.durationSeconds());

    std::string mismatch;
    EXPECT_TRUE(rowsFollowThePlan(plan, labels, timing, before + refresh, after + refresh, mismatch)) << mismatch;

    // Every label is the target that was on screen, however late the screen
    // was; the gate's limits above leave it nothing to refuse short of a
    // second without processor time.
    const fs::path published = session / "config.json";
    const nlohmann::json verdict =
        nlohmann::json::parse(readFile(fs::exists(published) ? published : session / "config.partial.json"));
    EXPECT_TRUE(verdict.value(nlohmann::json::json_pointer("/artifact_validation/passed"), false))
        << verdict.dump();
    ASSERT_TRUE(verdict.at("capture_quality").at("passed").get<bool>())
        << BusyMachineEvidence::refused("the quality gate failed this real-time recording",
                                        BusyMachineEvidence::gateRefusal(session), load.read());
    for (const char* name : {"video.mp4", "labels.csv", "timing.csv", "config.json"}) {
        EXPECT_TRUE(fs::exists(session / name)) << name;
    }
    EXPECT_FALSE(fs::exists(session / "config.partial.json"));
    EXPECT_EQ(outcome->status, SessionStatus::complete) << "validation issues: " << outcome->validationIssueCount;
    EXPECT_TRUE(outcome->trainingReady);
    EXPECT_EQ(verdict.at("status"), "complete");
    EXPECT_EQ(verdict.at("training_ready"), true);
    EXPECT_EQ(verdict.at("completion_reason"), "Sequence complete");
    const std::string clockSource = verdict.at("display_clock_source");
    EXPECT_TRUE(clockSource == "x_present" || clockSource == "timer") << clockSource;
}

TEST_F(RecordingTest, QDuringRecordingLeavesAnAbortedSessionWithAReadableVideo) {
    CollectionConfig config = shortConfig();
    config.countdownSeconds = 3;  // long enough to press Q in the middle
    makeRecorder(config);
    const auto written = countLabelRows();
    recorder->prepare(nullptr);
    startWhenReady();
    // A frame and its row are written before the next row is begun.
    ASSERT_TRUE(waitFor([&] { return *written >= 2; }));

    QKeyEvent press(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, "q");
    QCoreApplication::sendEvent(view, &press);
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));

    EXPECT_EQ(*finishing, CaptureFinishReason::stoppedByUser());
    EXPECT_EQ(outcome->status, SessionStatus::aborted);
    EXPECT_FALSE(outcome->trainingReady);
    EXPECT_EQ(outcome->failureReason, CollectionFailureReason::unknown);
    const fs::path session = sessionFolder();
    EXPECT_FALSE(fs::exists(session / "config.json"));
    const nlohmann::json configuration = nlohmann::json::parse(readFile(session / "config.partial.json"));
    EXPECT_EQ(configuration.at("status"), "aborted");
    EXPECT_EQ(configuration.at("completion_reason"), "Stopped by user");
    const int frames = ffprobeFrameCount(session / "video.mp4");
    EXPECT_GT(frames, 0);
    EXPECT_EQ(frames, static_cast<int>(csvRows(session / "labels.csv").size()));
}

TEST_F(RecordingTest, QuittingWhileRecordingFinishesTheVideoAsAnAbortedSession) {
    CollectionConfig config = shortConfig();
    config.countdownSeconds = 3;
    makeRecorder(config);
    const auto written = countLabelRows();
    recorder->prepare(nullptr);
    startWhenReady();
    ASSERT_TRUE(waitFor([&] { return *written >= 2; }));

    recorder->shutdownWithoutSession();
    // A quitting application runs no event loop any more: the outcome has
    // arrived before the call returns, and the owner letting go at once frees
    // the recorder.
    EXPECT_TRUE(outcome.has_value());
    EXPECT_EQ(finishedCalls, 1);
    const std::weak_ptr<VideoRecorder> watched = recorder;
    recorder.reset();
    EXPECT_TRUE(watched.expired()) << "the recorder outlived its owner";
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));

    EXPECT_EQ(outcome->status, SessionStatus::aborted);
    const fs::path session = sessionFolder();
    const nlohmann::json configuration = nlohmann::json::parse(readFile(session / "config.partial.json"));
    EXPECT_EQ(configuration.at("status"), "aborted");
    const int frames = ffprobeFrameCount(session / "video.mp4");
    EXPECT_GT(frames, 0);
    EXPECT_EQ(frames, static_cast<int>(csvRows(session / "labels.csv").size()));
}

// MARK: A camera that stops while recording

struct CameraStopCase {
    const char* name;
    std::function<void(ScriptedCamera&)> stop;  // nothing: the camera just goes quiet
    const char* completionReason;
};

void PrintTo(const CameraStopCase& c, std::ostream* out) { *out << c.name; }

class CameraStopTest : public RecordingTest, public testing::WithParamInterface<CameraStopCase> {};

TEST_P(CameraStopTest, EndsTheRecordingAsACameraInterruption) {
    makeRecorder(shortConfig());
    auto camera = std::make_shared<ScriptedCamera>(recorder->camera());
    EXPECT_EQ(recorder->prepare(camera), camera) << "a session of the chosen camera is adopted";
    PreflightFeed::second(*camera, *recorder, HostClock::now());
    startWhenReady();
    camera->deliverFrame(HostClock::now() + 0.1);
    if (GetParam().stop) GetParam().stop(*camera);
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));

    EXPECT_EQ(outcome->status, SessionStatus::failed);
    EXPECT_EQ(outcome->failureReason, CollectionFailureReason::cameraInterrupted);
    EXPECT_FALSE(camera->isStreaming());
    const nlohmann::json configuration =
        nlohmann::json::parse(readFile(sessionFolder() / "config.partial.json"));
    EXPECT_EQ(configuration.at("status"), "failed");
    EXPECT_EQ(configuration.at("completion_reason"), GetParam().completionReason);
    EXPECT_EQ(configuration.at("client_failure_reason"), "camera_interrupted");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CameraStopTest,
    testing::Values(
        CameraStopCase{"Silence", nullptr, "Camera delivered no frame for 2 seconds"},
        CameraStopCase{"Unplugged",
                       [](ScriptedCamera& camera) { camera.end(CameraSessionEnd::Cause::deviceRemoved, "gone"); },
                       "Selected camera was disconnected"},
        CameraStopCase{"StreamError",
                       [](ScriptedCamera& camera) { camera.end(CameraSessionEnd::Cause::failed, "EIO"); },
                       "Capture session error: EIO"}),
    [](const testing::TestParamInfo<CameraStopCase>& param) { return std::string(param.param.name); });

// MARK: The frame path

struct ScriptedFrame {
    double offset;  // seconds after the start returned; NaN: a time off the host clock
    int width = 64;
};

struct FramePathCase {
    const char* name;
    std::vector<ScriptedFrame> frames;
    CaptureFinishReason finish;
    std::size_t rows;
    std::optional<std::string> failureReason;  // as the configuration file names it
};

void PrintTo(const FramePathCase& c, std::ostream* out) { *out << c.name; }

class FramePathTest : public RecordingTest, public testing::WithParamInterface<FramePathCase> {};

TEST_P(FramePathTest, WritesOnlyFramesInsideThePlanAndFinishesOnce) {
    const FramePathCase& c = GetParam();
    makeRecorder(shortConfig());
    auto camera = std::make_shared<ScriptedCamera>(recorder->camera());
    recorder->prepare(camera);
    PreflightFeed::second(*camera, *recorder, HostClock::now());
    startWhenReady();
    const double now = HostClock::now();
    for (const ScriptedFrame& frame : c.frames) camera->deliverFrame(now + frame.offset, frame.width, 48);
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));

    EXPECT_EQ(*finishing, c.finish);
    EXPECT_EQ(finishedCalls, 1);
    EXPECT_EQ(csvRows(sessionFolder() / "labels.csv").size(), c.rows);
    if (c.rows == 0) {
        // The encoder starts with the recording; without a frame it leaves no file.
        EXPECT_FALSE(fs::exists(sessionFolder() / "video.mp4"));
    } else {
        EXPECT_EQ(ffprobeFrameCount(sessionFolder() / "video.mp4"), static_cast<int>(c.rows));
    }
    const nlohmann::json configuration = nlohmann::json::parse(readFile(sessionFolder() / "config.partial.json"));
    EXPECT_EQ(configuration.at("completion_reason"), c.finish.diagnosticDescription());
    if (c.failureReason) {
        EXPECT_EQ(configuration.at("client_failure_reason"), *c.failureReason);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramePathTest,
    testing::Values(
        // Before time 0 nothing counts; the first frame at or after the plan's
        // end completes the recording unwritten, and later ones are ignored.
        FramePathCase{"PlanEnd", {{-1.0}, {0.05}, {1000.0}, {0.06}}, CaptureFinishReason::sequenceComplete(), 1,
                      std::nullopt},
        FramePathCase{"PlanEndBeforeAnyFrame", {{1000.0}}, CaptureFinishReason::sequenceComplete(), 0, std::nullopt},
        FramePathCase{"TimeOffTheHostClock",
                      {{0.05}, {std::nan("")}},
                      CaptureFinishReason::failure("Could not convert camera PTS to host clock"),
                      1,
                      "target_display_unstable"},
        FramePathCase{"FrameSizeChanges",
                      {{0.05}, {0.06, 32}},
                      CaptureFinishReason::failure("frame size 32x48 does not match the video size 64x48"),
                      1,
                      "video_not_saved"}),
    [](const testing::TestParamInfo<FramePathCase>& param) { return std::string(param.param.name); });

TEST_F(RecordingTest, DroppedFramesCountWithTheirLongestStreakWhichAWrittenFrameEnds) {
    makeRecorder(shortConfig());
    auto camera = std::make_shared<ScriptedCamera>(recorder->camera());
    recorder->prepare(camera);
    PreflightFeed::second(*camera, *recorder, HostClock::now());
    startWhenReady();
    const double now = HostClock::now();
    camera->deliverFrame(now + 0.05);
    for (int i = 0; i < 3; ++i) camera->dropFrame(now + 0.052 + i * 0.002);
    camera->deliverFrame(now + 0.06);
    camera->dropFrame(now + 0.065);
    camera->deliverFrame(now + 0.07);
    camera->dropFrame(now + 0.072);
    camera->dropFrame(now + 0.074);
    camera->deliverFrame(now + 1000);
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));

    EXPECT_EQ(outcome->droppedFrameCount, 6);
    EXPECT_EQ(outcome->longestDroppedFrameStreak, 3);
    EXPECT_EQ(outcome->labelRows, 3);
}

// News of a lost frame may come late (a decode backlog, a gap noticed at the
// next frame): it is the recording's loss only when the frame was exposed
// between the recording's start and its plan's end.
TEST_F(RecordingTest, ALossCountsOnlyWhenItsFrameWasExposedDuringThePlan) {
    makeRecorder(shortConfig());
    auto camera = std::make_shared<ScriptedCamera>(recorder->camera());
    recorder->prepare(camera);
    PreflightFeed::second(*camera, *recorder, HostClock::now());
    startWhenReady();
    const std::optional<double> start = recorder->recordingStartHostTime();
    ASSERT_TRUE(start);
    const double planEnd = *start + plan.durationSeconds();
    camera->dropFrame(*start - 0.02);  // a frame of the preflight
    camera->dropFrame(*start);
    camera->deliverFrame(*start + 0.05);
    camera->dropFrame(planEnd - 0.01);
    camera->dropFrame(planEnd);
    camera->deliverFrame(planEnd);
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));

    EXPECT_EQ(*finishing, CaptureFinishReason::sequenceComplete());
    EXPECT_EQ(outcome->labelRows, 1);
    EXPECT_EQ(outcome->droppedFrameCount, 2);
}

// MARK: Preflight

TEST_F(RecordingTest, StartBeforeTheFirstFrameIsRefusedAndPreflightFailureEndsWithoutArtifacts) {
    makeRecorder(shortConfig());
    auto camera = std::make_shared<ScriptedCamera>(recorder->camera());
    recorder->prepare(camera);
    ASSERT_TRUE(waitFor([&] { return preflight.has_value(); }));
    EXPECT_FALSE(preflight->ready);
    EXPECT_EQ(preflight->phase, PreflightPhase::waitingForCamera);
    EXPECT_EQ(preflight->details.size(), plan.pursuitRecipes.empty() ? 8U : 9U);
    try {
        recorder->beginRecording();
        ADD_FAILURE() << "started without a camera frame";
    } catch (const CaptureEngineError& error) {
        EXPECT_STREQ(error.what(), "Camera is not delivering frames yet. Wait for Ready, then press Space.");
    }
    recorder->stopEarly();  // nothing to stop yet
    recorder->fail("Recording could not start", CollectionFailureReason::unknown);
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->status, SessionStatus::failed);
    EXPECT_EQ(outcome->sessionPath, "Not created");
    EXPECT_EQ(outcome->failureReason, CollectionFailureReason::unknown);
    EXPECT_EQ(outcome->plannedFrames, plan.plannedFrames());
    EXPECT_FALSE(camera->isStreaming());
    EXPECT_FALSE(fs::exists(folder.path / "sessions"));
    EXPECT_NO_THROW(recorder->beginRecording()) << "a finished recorder ignores a start";
}

TEST_F(RecordingTest, PreflightIsPublishedAgainOnlyWhenTheCameraReadinessOrSizeChanges) {
    makeRecorder(shortConfig());
    auto camera = std::make_shared<ScriptedCamera>(recorder->camera());
    int reports = 0;
    recorder->setOnPreflightUpdate([&](const PreflightInfo& info) {
        ++reports;
        preflight = info;
    });
    recorder->prepare(camera);
    const double ready = HostClock::now();
    PreflightFeed::second(*camera, *recorder, ready);
    ASSERT_TRUE(waitFor([&] { return preflight && preflight->ready; }));
    EXPECT_EQ(preflight->phase, PreflightPhase::ready);
    const int readyReports = reports;

    camera->deliverFrame(ready + 1 / 30.0);          // same size, same rate: nothing to tell
    camera->deliverFrame(ready + 2 / 30.0, 32, 48);  // new size: published
    const auto negotiated = [&]() -> std::optional<PreflightDetail::NegotiatedCamera> {
        for (const PreflightDetail& detail : preflight->details) {
            if (const auto* value = std::get_if<PreflightDetail::NegotiatedCamera>(&detail.value)) return *value;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(waitFor([&] { return negotiated() && negotiated()->width == 32; }));
    EXPECT_EQ(reports, readyReports + 1);

    recorder->refreshPreflight();
    ASSERT_TRUE(waitFor([&] { return reports == readyReports + 2; }));
}

// MARK: A camera slower than it promised

const PreflightDetail::MeasuredCameraRate* measuredRate(const PreflightInfo& info) {
    for (const PreflightDetail& detail : info.details) {
        if (const auto* value = std::get_if<PreflightDetail::MeasuredCameraRate>(&detail.value)) return value;
    }
    return nullptr;
}

const PreflightDetail::NegotiatedCamera* negotiatedCamera(const PreflightInfo& info) {
    for (const PreflightDetail& detail : info.details) {
        if (const auto* value = std::get_if<PreflightDetail::NegotiatedCamera>(&detail.value)) return value;
    }
    return nullptr;
}

// The camera negotiated 30 fps and delivers 13.6: the quality gate would fail
// the recording at its end, so the preflight never says ready, and says why.
// Everything is measured on the frames' own times, so the script needs no
// clock: frames are stamped as a slow camera stamps them.
TEST_F(RecordingTest, ACameraSlowerThanTheGateAllowsIsNeverReady) {
    makeRecorder(shortConfig());
    auto camera = std::make_shared<ScriptedCamera>(recorder->camera());
    std::vector<PreflightInfo> reports;
    recorder->setOnPreflightUpdate([&](const PreflightInfo& info) {
        reports.push_back(info);
        preflight = info;
    });
    recorder->prepare(camera);
    const double start = HostClock::now();
    const auto slowFrame = [&](int number, int width = 64) {
        PreflightFeed::frame(*camera, *recorder, start + number / 13.6, width);
    };

    // Half a second: frames, but no rate yet. A frame of another size makes
    // a report once every earlier frame has been seen.
    for (int number = 0; number < 7; ++number) slowFrame(number);
    slowFrame(7, 32);
    ASSERT_TRUE(waitFor([&] { return preflight && negotiatedCamera(*preflight)->width == 32; }));
    EXPECT_FALSE(preflight->ready);
    EXPECT_EQ(preflight->phase, PreflightPhase::waitingForCamera);
    EXPECT_EQ(measuredRate(*preflight), nullptr);

    // Three seconds at 13.6 fps.
    for (int number = 8; number <= 41; ++number) slowFrame(number, 32);
    ASSERT_TRUE(waitFor([&] { return preflight->phase == PreflightPhase::cameraRateOutsideTolerance; }));
    EXPECT_FALSE(preflight->ready);
    ASSERT_NE(measuredRate(*preflight), nullptr);
    EXPECT_NEAR(measuredRate(*preflight)->fps, 13.6, 1e-6);
    EXPECT_EQ(measuredRate(*preflight)->targetFPS, 30);
    EXPECT_NEAR(measuredRate(*preflight)->toleranceFPS, 1.5, 1e-9);
    EXPECT_FALSE(std::any_of(reports.begin(), reports.end(), [](const PreflightInfo& info) { return info.ready; }))
        << "reported ready on the way";
    try {
        recorder->beginRecording();
        ADD_FAILURE() << "a recording started on a camera that cannot pass the gate";
    } catch (const CaptureEngineError& error) {
        EXPECT_STREQ(error.what(),
                     "Camera delivers 13.6 frames per second, outside 30 \u00B1 1.5. Wait for Ready, then press Space.");
    }
    EXPECT_FALSE(fs::exists(folder.path / "sessions")) << "nothing is recorded";

    // The camera picks up (more light, say): a second at its nominal rate.
    const double recovered = start + 41 / 13.6;
    PreflightFeed::frames(*camera, *recorder, recovered + 1 / 30.0, 30, 30, 32);
    ASSERT_TRUE(waitFor([&] { return preflight->ready; }));
    EXPECT_EQ(preflight->phase, PreflightPhase::ready);
    EXPECT_EQ(measuredRate(*preflight), nullptr);
}

// A camera exactly at the edge of the tolerance passes, as the gate passes it;
// one a little beyond does not, in either direction.
TEST_F(RecordingTest, TheToleranceIsTheQualityGates) {
    struct Case {
        double fps;
        bool ready;
    };
    for (const Case c : {Case{28.6, true}, Case{31.4, true}, Case{28.3, false}, Case{31.7, false}}) {
        SCOPED_TRACE(c.fps);
        TestFolder data;
        CollectionConfig config = shortConfig();
        config.dataDir = data.path.string();
        makeRecorder(config);
        auto camera = std::make_shared<ScriptedCamera>(recorder->camera());
        recorder->prepare(camera);
        const double start = HostClock::now();
        PreflightFeed::frames(*camera, *recorder, start, c.fps, 3 * 32 + 1);
        const PreflightPhase expected = c.ready ? PreflightPhase::ready : PreflightPhase::cameraRateOutsideTolerance;
        ASSERT_TRUE(waitFor([&] { return preflight && preflight->phase == expected; }));
        EXPECT_EQ(preflight->ready, c.ready);
        recorder->shutdownWithoutSession();
        recorder.reset();
        window.reset();
        preflight.reset();
    }
}

}  // namespace

namespace {

// A start that fails after the folder was made (here: the application's task
// object cannot be built) leaves the recorder in preflight. Closing then puts
// a collection's folder aside as postponed; a local one stays.
TEST_F(RecordingTest, AFolderLeftByAFailedStartIsArchivedAsPostponedOnlyForACollection) {
    for (const bool withCollection : {true, false}) {
        SCOPED_TRACE(withCollection);
        TestFolder data;
        CollectionConfig config = shortConfig();
        config.dataDir = data.path.string();
        const std::optional<std::string> collection =
            withCollection ? std::optional<std::string>("collection-7") : std::nullopt;
        makeRecorder(config, collection, CaptureExtraConfiguration([](const std::string&, bool) -> nlohmann::json {
                         throw std::runtime_error("task record unavailable");
                     }));
        auto camera = std::make_shared<ScriptedCamera>(recorder->camera());
        recorder->prepare(camera);
        PreflightFeed::second(*camera, *recorder, HostClock::now());
        ASSERT_TRUE(waitFor([&] { return preflight && preflight->ready; }));
        EXPECT_THROW(recorder->beginRecording(), std::runtime_error);
        std::vector<fs::path> sessions;
        for (const auto& entry : fs::directory_iterator(data.path / "sessions")) sessions.push_back(entry.path());
        ASSERT_EQ(sessions.size(), 1U) << "the failed start made its folder";

        recorder->shutdownWithoutSession();
        EXPECT_EQ(fs::exists(sessions.front()), !withCollection);
        const fs::path discarded = data.path / "discarded_sessions";
        if (withCollection) {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(discarded)) names.push_back(entry.path().filename());
            ASSERT_EQ(names.size(), 1U);
            EXPECT_EQ(names.front().rfind("collection-7-", 0), 0U) << names.front();
            EXPECT_NE(names.front().find("-postponed-"), std::string::npos) << names.front();
        } else {
            EXPECT_FALSE(fs::exists(discarded));
        }
        EXPECT_FALSE(outcome) << "a postponed preflight reports no outcome";
        recorder.reset();
        window.reset();
        preflight.reset();
    }
}

}  // namespace

namespace {

TEST_F(RecordingTest, AnAbortedRecordingWhoseVerdictCannotBeWrittenStaysAbortedAndNotSaved) {
    makeRecorder(shortConfig(), std::nullopt,
                 CaptureExtraConfiguration([](const std::string& status, bool) -> nlohmann::json {
                     if (status != "recording") throw std::runtime_error("task record unavailable");
                     return nlohmann::json::object();
                 }));
    auto camera = std::make_shared<ScriptedCamera>(recorder->camera());
    recorder->prepare(camera);
    PreflightFeed::second(*camera, *recorder, HostClock::now());
    startWhenReady();
    camera->deliverFrame(HostClock::now() + 0.05);
    recorder->stopEarly();
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));

    EXPECT_EQ(outcome->status, SessionStatus::aborted);
    EXPECT_FALSE(outcome->trainingReady);
    EXPECT_EQ(outcome->failureReason, CollectionFailureReason::videoNotSaved);
    // Neither final write got through; the start's file is what is left.
    const nlohmann::json configuration = nlohmann::json::parse(readFile(sessionFolder() / "config.partial.json"));
    EXPECT_EQ(configuration.at("status"), "recording");
}

// MARK: The capture queue

// Resident memory of this process in bytes.
long residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
    }
    return -1;
}

TEST_F(RecordingTest, AStalledLabelWriteHoldsASecondOfFramesAndCountsTheOthersAsDropped) {
    makeRecorder(shortConfig());
    // The first label write waits until the test lets it go: the capture
    // queue is held as a stalled disk would hold it.
    std::mutex gate;
    std::condition_variable changed;
    bool stalled = false;
    bool released = false;
    recorder->setLabelWriteHook([&] {
        std::unique_lock lock(gate);
        if (stalled) return;
        stalled = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    constexpr int width = 640;
    constexpr int height = 480;
    auto camera = std::make_shared<ScriptedCamera>(recorder->camera(), width, height);
    recorder->prepare(camera);
    PreflightFeed::second(*camera, *recorder, HostClock::now());
    startWhenReady();
    const double now = HostClock::now();
    camera->deliverFrame(now + 0.05, width, height);
    {
        std::unique_lock lock(gate);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return stalled; }));
    }

    // A second of frames fills the queue, and two more seconds find it full.
    const std::size_t capacity = recorder->captureQueueLoad().capacity;
    EXPECT_EQ(capacity, 30u) << "about one second of frames";
    constexpr std::size_t beyond = 60;
    int next = 1;
    for (std::size_t i = 0; i < capacity; ++i) camera->deliverFrame(now + 0.05 + next++ / 30.0, width, height);
    const long residentWhenFull = residentBytes();
    for (std::size_t i = 0; i < beyond; ++i) camera->deliverFrame(now + 0.05 + next++ / 30.0, width, height);
    const long residentAfter = residentBytes();
    const CaptureQueueLoad load = recorder->captureQueueLoad();
    EXPECT_EQ(load.waiting, capacity);
    EXPECT_EQ(load.mostWaiting, capacity);
    EXPECT_EQ(load.refused, beyond);
    const long frameBytes = width * height * 3 / 2;
    EXPECT_LT(residentAfter - residentWhenFull, frameBytes * static_cast<long>(beyond) / 4)
        << "refused frames are let go at once";

    {
        const std::lock_guard lock(gate);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(waitFor([&] { return recorder->captureQueueLoad().waiting == 0; }));
    camera->deliverFrame(now + 1000, width, height);  // past the plan: the recording completes
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));

    // Every frame inside the plan is a label row or a counted drop.
    EXPECT_EQ(outcome->labelRows + outcome->droppedFrameCount, static_cast<int>(1 + capacity + beyond));
    EXPECT_GE(outcome->droppedFrameCount, static_cast<int>(beyond));
    EXPECT_GE(outcome->longestDroppedFrameStreak, static_cast<int>(beyond));
}

}  // namespace
