// Recordings on exact times: a scripted camera exposes its frames at exactly
// its rate, a scripted display refreshes at exactly the screen's rate, and the
// recorder's host clock reads what the script says. Every timing the quality
// gate judges is then ideal however slowly the machine runs, so the verdict of
// a healthy recording is checked on every run, busy or not; a change that
// makes such a recording fail the gate fails here.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorCaptureEngine/tests/EventLoopWait.h"
#include "DivorCaptureEngine/tests/ExactTimesPlan.h"
#include "DivorCaptureEngine/tests/PreflightFeed.h"
#include "DivorCaptureEngine/tests/QtTestApplication.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"
#include "DivorCaptureEngine/tests/ScriptedClocks.h"
#include "DivorCaptureEngine/tests/VideoProbe.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Protocol/CaptureQualityGate.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/tests/ScopedEnvironment.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr int frameWidth = 64;
constexpr int frameHeight = 48;

class ExactTimesRecordingTest : public testing::Test {
protected:
    void SetUp() override {
        ensureQtApplication();
        // The recorder keeps the display awake through the X server named by
        // DISPLAY; Qt itself draws offscreen. Xvfb is part of the test
        // environment, so a missing one fails here rather than hiding the test.
        ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started";
        display = std::make_unique<ScopedEnvironment>("DISPLAY", xvfb.displayName());
    }

    void TearDown() override {
        if (recorder) {
            recorder->setOnPreflightUpdate(nullptr);
            recorder->setOnFinishing(nullptr);
            recorder->setOnFinished(nullptr);
        }
    }

    // Every mode of the plan in about nineteen seconds of recording.
    CollectionConfig fullConfig() const {
        CollectionConfig config(std::uint64_t{4242});
        config.mode = "full";
        config.dataDir = folder.path.string();
        config.cameraWidth = frameWidth;
        config.cameraHeight = frameHeight;
        config.cameraFPS = 30;
        config.gridRows = 2;
        config.gridCols = 2;
        config.gridRounds = 1;
        config.fixationDuration = 0.4;
        config.transitionDiscard = 0.1;
        config.countdownSeconds = 0.5;
        config.pursuitDuration = 1.0;
        config.pursuitSpeedLimit = 4.0;
        config.pursuitRounds = 1;
        config.randomPoints = 2;
        config.randomRounds = 1;
        config.bgChangeInterval = 1.0;
        config.timingDiagnostics = true;
        return config;
    }

    void makeRecorder(const CollectionConfig& config, std::optional<std::string> collectionID,
                      std::optional<CaptureExtraConfiguration> extra) {
        plan = TargetGenerator(config).buildPlan();
        ASSERT_FALSE(plan.frames.empty());
        QScreen* screen = QGuiApplication::primaryScreen();
        refresh = RecorderTiming::refreshInterval(screen->refreshRate());
        view = new TargetWindowView;
        window = std::make_unique<TargetWindow>(screen, view);
        window->display();
        CameraInfo cameraInfo;
        cameraInfo.device.uniqueID = "scripted-camera-1";
        cameraInfo.device.localizedName = "Scripted Camera";
        cameraInfo.device.backend = CameraBackend::synthetic;
        recorder = VideoRecorder::create(config, MonitorInfo{0, screen, 0}, cameraInfo, plan, *view,
                                         std::move(collectionID), std::move(extra));
        recorder->setClocks(clocks.recorderClocks());
        recorder->setOnPreflightUpdate([this](const PreflightInfo& info) { preflight = info; });
        recorder->setOnFinishing([this](const CaptureFinishReason& reason) { finishing = reason; });
        recorder->setOnFinished([this](const SessionOutcome& result) {
            ++finishedCalls;
            outcome = result;
        });
        camera = std::make_shared<ScriptedCamera>(recorder->camera(), frameWidth, frameHeight);
    }

    // A second of frames at the camera's rate makes the preflight ready; the
    // recording starts with the clock at the last of them.
    void start() {
        clocks.setNow(preflightEnd);
        ASSERT_EQ(recorder->prepare(camera), camera) << "the scripted session is adopted";
        PreflightFeed::second(*camera, *recorder, preflightEnd);
        ASSERT_TRUE(waitFor([&] { return preflight && preflight->ready; })) << "the preflight never became ready";
        recorder->beginRecording();
        const std::optional<double> begun = recorder->recordingStartHostTime();
        ASSERT_TRUE(begun);
        ASSERT_EQ(*begun, preflightEnd + refresh) << "time 0 is one refresh after the start";
        startTime = *begun;
        ASSERT_TRUE(clocks.ticking()) << "the recording runs on the display clock it was given";
    }

    // The whole plan on exact times; the exposures inside it.
    std::vector<double> runPlan() {
        return ExactTimesPlan::run(plan, {startTime, refresh}, clocks, *camera, frameWidth, frameHeight);
    }

    fs::path sessionFolder() const { return fs::path(outcome->sessionPath); }

    static constexpr double preflightEnd = 5000.0;

    XvfbServer xvfb;
    std::unique_ptr<ScopedEnvironment> display;
    TestFolder folder;
    ScriptedClocks clocks;
    double refresh = 1.0 / 60;
    double startTime = 0;
    CollectionPlan plan;
    TargetWindowView* view = nullptr;
    std::unique_ptr<TargetWindow> window;
    std::shared_ptr<VideoRecorder> recorder;
    std::shared_ptr<ScriptedCamera> camera;
    std::optional<PreflightInfo> preflight;
    std::optional<CaptureFinishReason> finishing;
    std::optional<SessionOutcome> outcome;
    int finishedCalls = 0;
};

// MARK: A healthy recording

struct HealthyRecordingCase {
    const char* name;
    std::optional<std::string> collectionID;
    bool withTask;
};

void PrintTo(const HealthyRecordingCase& c, std::ostream* out) { *out << c.name; }

nlohmann::json taskRecord(const std::string& status, bool trainingReady) {
    return {{"task_id", "task-3"}, {"status", status}, {"training_ready", trainingReady}};
}

class HealthyRecordingTest : public ExactTimesRecordingTest,
                             public testing::WithParamInterface<HealthyRecordingCase> {};

TEST_P(HealthyRecordingTest, IsCompleteTrainingReadyAndPublishedWithEveryLabelAsPlanned) {
    const HealthyRecordingCase& c = GetParam();
    const CollectionConfig config = fullConfig();
    makeRecorder(config, c.collectionID,
                 c.withTask ? std::optional(CaptureExtraConfiguration(taskRecord)) : std::nullopt);
    if (HasFatalFailure()) return;
    start();
    if (HasFatalFailure()) return;
    const std::vector<double> exposures = runPlan();
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); })) << "the recording never finished";
    const auto frames = static_cast<int>(exposures.size());
    ASSERT_GT(frames, 2 * plan.nominalFPS);

    // The verdict.
    ASSERT_TRUE(finishing);
    EXPECT_EQ(*finishing, CaptureFinishReason::sequenceComplete());
    EXPECT_EQ(finishedCalls, 1);
    EXPECT_FALSE(clocks.ticking()) << "a finished recording stops its display clock";
    EXPECT_EQ(outcome->status, SessionStatus::complete);
    EXPECT_TRUE(outcome->trainingReady);
    EXPECT_FALSE(outcome->failureReason);
    EXPECT_EQ(outcome->validationIssueCount, 0);
    EXPECT_EQ(outcome->labelRows, frames);
    EXPECT_EQ(outcome->videoFrames, frames);
    EXPECT_EQ(outcome->plannedFrames, plan.plannedFrames());
    EXPECT_EQ(outcome->droppedFrameCount, 0);
    ASSERT_TRUE(outcome->actualFPS);
    EXPECT_NEAR(*outcome->actualFPS, plan.nominalFPS, 1e-6);
    EXPECT_NEAR(outcome->maximumLabelAgeMilliseconds.value_or(-1), refresh / 4 * 1000, 1e-6);

    // The files: a training-ready recording publishes its configuration.
    const fs::path session = sessionFolder();
    if (c.collectionID) {
        EXPECT_EQ(session.filename(), *c.collectionID);
    }
    for (const char* name : {"video.mp4", "labels.csv", "timing.csv", "config.json"}) {
        EXPECT_TRUE(fs::exists(session / name)) << name;
    }
    EXPECT_FALSE(fs::exists(session / "config.partial.json")) << "promoted, not copied";
    ASSERT_TRUE(fs::exists(session / "config.json"));
    EXPECT_EQ(ffprobeFrameCount(session / "video.mp4"), frames);

    const nlohmann::json configuration = nlohmann::json::parse(TestFiles::readFile(session / "config.json"));
    const nlohmann::json expected = {
        {"session_id", session.filename().string()},
        {"status", "complete"},
        {"training_ready", true},
        {"completion_reason", "Sequence complete"},
        {"mode", "full"},
        {"total_frames", frames},
        {"planned_frames", plan.plannedFrames()},
        {"planned_duration_seconds", plan.durationSeconds()},
        {"camera_resolution", {frameWidth, frameHeight}},
        {"camera_fps_requested", 30},
        {"camera_name", "Scripted Camera"},
        {"camera_unique_id", "scripted-camera-1"},
        {"camera_device_type", "synthetic"},
        {"display_clock_source", std::string(ScriptedClocks::sourceName)},
        {"target_seed", "4242"},
        {"timing_diagnostics", true},
    };
    for (const auto& [key, value] : expected.items()) {
        EXPECT_EQ(configuration.value(key, nlohmann::json()), value) << key;
    }
    EXPECT_FALSE(configuration.contains("client_failure_reason"));
    EXPECT_TRUE(configuration.at("start_time").is_string());
    EXPECT_TRUE(configuration.at("end_time").is_string());
    EXPECT_NEAR(configuration.at("actual_duration_seconds").get<double>(), exposures.back() - exposures.front(),
                1e-9);
    if (c.withTask) {
        EXPECT_EQ(configuration.at("task"), taskRecord("complete", true));
    } else {
        EXPECT_FALSE(configuration.contains("task"));
    }

    const nlohmann::json& validation = configuration.at("artifact_validation");
    EXPECT_EQ(validation.at("passed"), true);
    EXPECT_EQ(validation.at("video_frames"), frames);
    EXPECT_EQ(validation.at("label_rows"), frames);
    EXPECT_EQ(validation.at("issues"), nlohmann::json::array());

    const nlohmann::json& quality = configuration.at("capture_quality");
    EXPECT_EQ(quality.at("policy"), std::string(CaptureQualityGate::policyVersion));
    EXPECT_EQ(quality.at("passed"), true);
    EXPECT_EQ(quality.at("issues"), nlohmann::json::array());
    EXPECT_EQ(quality.at("warnings"), nlohmann::json::array());
    EXPECT_NEAR(quality.at("actual_fps").get<double>(), plan.nominalFPS, 1e-6);
    EXPECT_NEAR(quality.at("maximum_frame_interval_ms").get<double>(), 1000.0 / plan.nominalFPS, 1e-6);
    EXPECT_NEAR(quality.at("maximum_label_age_ms").get<double>(), refresh / 4 * 1000, 1e-6);
    for (const char* count : {"abnormal_frame_interval_count", "abnormal_label_age_count", "dropped_frame_count"}) {
        EXPECT_EQ(quality.at(count), 0) << count;
    }

    // Every row: the frame at its exposure, labelled with the plan's target
    // at the refresh on screen then.
    const std::set<std::string> modes = ExactTimesPlan::expectRowsAsPlanned(session, plan, {startTime, refresh},
                                                                            exposures, config.headBucket, true);
    EXPECT_EQ(modes, (std::set<std::string>{"countdown", "grid", "pursuit", "random"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HealthyRecordingTest,
    testing::Values(HealthyRecordingCase{"Local", std::nullopt, false},
                    HealthyRecordingCase{"ForACollectionWithItsTask", std::string("collection-7"), true}),
    [](const testing::TestParamInfo<HealthyRecordingCase>& param) { return std::string(param.param.name); });

// MARK: A camera path that falls behind

// Each frame reaches the recorder half a frame period later after its
// exposure than the one before (a decoder slower than the camera), and every
// tenth is lost on the way. The display is fine all along. Once a frame comes
// more than two seconds after its exposure, the recording fails for its camera,
// with every frame before it labelled and every loss before it counted, in the
// outcome and in the configuration alike.
TEST_F(ExactTimesRecordingTest, ACameraPathThatFallsBehindFailsForItsCamera) {
    makeRecorder(fullConfig(), std::string("collection-5"), std::nullopt);
    if (HasFatalFailure()) return;
    start();
    if (HasFatalFailure()) return;
    const double frameInterval = 1.0 / plan.nominalFPS;
    int nextRefresh = 1;
    int written = 0;
    int lost = 0;
    double lateness = 0;
    const ExactTimesPlan::Timeline timeline{startTime, refresh};
    for (int number = 0; lateness <= RecorderTiming::cameraLagSeconds; ++number) {
        const double exposure = startTime + number * frameInterval;
        lateness = number * frameInterval / 2 + refresh / 4;
        const double arrival = exposure + lateness;
        ASSERT_LT(arrival, startTime + plan.durationSeconds()) << "the plan ran out first";
        for (; timeline.refreshTime(nextRefresh - 1) <= arrival; ++nextRefresh) {
            clocks.setNow(timeline.refreshTime(nextRefresh - 1));
            clocks.tick(timeline.refreshTime(nextRefresh));
        }
        clocks.setNow(arrival);
        if (number % 10 == 9 && lateness <= RecorderTiming::cameraLagSeconds) {
            camera->dropFrame(exposure);
            ++lost;
            continue;
        }
        ASSERT_TRUE(camera->deliverFrameAndWaitForRelease(exposure, frameWidth, frameHeight));
        if (lateness <= RecorderTiming::cameraLagSeconds) ++written;
    }
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); })) << "the recording never finished";

    const std::string failure = "Camera frames arrived more than 2 seconds after they were exposed";
    ASSERT_TRUE(finishing);
    EXPECT_EQ(*finishing, CaptureFinishReason::failure(failure));
    EXPECT_EQ(outcome->status, SessionStatus::failed);
    EXPECT_EQ(outcome->failureReason, CollectionFailureReason::cameraInterrupted);
    EXPECT_EQ(outcome->labelRows, written);
    EXPECT_EQ(outcome->droppedFrameCount, lost);
    const nlohmann::json configuration =
        nlohmann::json::parse(TestFiles::readFile(sessionFolder() / "config.partial.json"));
    EXPECT_EQ(configuration.at("client_failure_reason"), "camera_interrupted");
    EXPECT_EQ(configuration.at("completion_reason"), failure);
    EXPECT_EQ(configuration.at("capture_quality").at("dropped_frame_count"), lost);
    EXPECT_EQ(configuration.at("total_frames"), written);
}

// MARK: A verdict that cannot be published

// A training-ready verdict that cannot be published is never reported as
// training-ready: the outcome and, where it can still be written, the file say
// the video was not saved.
TEST_F(ExactTimesRecordingTest, AConfigurationThatCannotBePublishedEndsAsVideoNotSaved) {
    CollectionConfig config = fullConfig();
    config.mode = "grid";  // about two seconds
    makeRecorder(config, std::string("collection-9"), std::nullopt);
    if (HasFatalFailure()) return;
    start();
    if (HasFatalFailure()) return;
    // A directory in the way of config.json makes the final move fail.
    const fs::path session = folder.path / "sessions" / "collection-9";
    fs::create_directories(session / "config.json" / "in-the-way");
    runPlan();
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); })) << "the recording never finished";

    EXPECT_EQ(outcome->status, SessionStatus::failed);
    EXPECT_FALSE(outcome->trainingReady);
    EXPECT_EQ(outcome->failureReason, CollectionFailureReason::videoNotSaved);
    const nlohmann::json configuration =
        nlohmann::json::parse(TestFiles::readFile(session / "config.partial.json"));
    EXPECT_EQ(configuration.at("capture_quality").at("passed"), true) << "only publication failed";
    EXPECT_EQ(configuration.at("artifact_validation").at("passed"), true);
    EXPECT_EQ(configuration.at("status"), "failed");
    EXPECT_EQ(configuration.at("training_ready"), false);
    EXPECT_EQ(configuration.at("client_failure_reason"), "video_not_saved");
    const std::string reason = configuration.at("completion_reason");
    EXPECT_EQ(reason.rfind("Sequence complete; config publication failed: ", 0), 0U) << reason;
}

}  // namespace
