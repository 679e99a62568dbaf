// The program's own recordings on exact times: the participant application's
// task coordinator and the standalone recorder each record a card with the
// configuration they give their recorder, from the program's own command
// line and limits, while a scripted camera exposes its frames at exactly its
// rate and a scripted display refreshes at exactly the screen's rate. Every
// timing the quality gate judges is then ideal however slowly the machine
// runs: a change to either path's recorder set-up that makes a sound
// recording fail its gate, or refuses a camera at its rate, fails here,
// where the participant's real-time walks, recording under limits no load
// reaches, could not tell.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/Coordination/ParticipantCaptureDriver.h"
#include "DavivEruZiv/Coordination/StandaloneCollectionDelegate.h"
#include "DavivEruZiv/tests/ParticipantWindowDriver.h"
#include "DavivEruZiv/tests/TaskCaptureFixture.h"
#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorCaptureEngine/tests/EventLoopWait.h"
#include "DivorCaptureEngine/tests/ExactTimesPlan.h"
#include "DivorCaptureEngine/tests/PreflightFeed.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"
#include "DivorCaptureEngine/tests/ScriptedClocks.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/tests/ScopedEnvironment.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "PreflightReadiness.h"

namespace {

namespace fs = std::filesystem;
using namespace TaskCaptureFixtures;

constexpr int frameWidth = 64;
constexpr int frameHeight = 48;

// The scripted camera's preflight ends here; the recording starts one
// refresh later.
constexpr double preflightEnd = 5000.0;

// The command line of the walks, on `dataDir`.
CollectionConfig commandLineConfig(const fs::path& dataDir, bool participantCard) {
    CollectionConfig config = Arguments::parse({"--mode", "grid", "--fps", "30", "--seed", "3", "--data-dir",
                                                dataDir.string()})
                                  .config;
    if (participantCard) {
        // The participant walk's card: a grid of four points in one round.
        config.gridRows = 2;
        config.gridCols = 2;
        config.gridRounds = 1;
    }
    return config;
}

double screenRefresh() { return RecorderTiming::refreshInterval(QGuiApplication::primaryScreen()->refreshRate()); }

// The gate's word on a session, for a failure message.
std::string verdictOf(const fs::path& session) {
    for (const char* name : {"config.json", "config.partial.json"}) {
        if (!fs::exists(session / name)) continue;
        const nlohmann::json config = nlohmann::json::parse(TestFiles::readFile(session / name));
        return std::string(name) + ": status " + config.value("status", "?") + ", capture_quality " +
               config.value("capture_quality", nlohmann::json()).dump() + ", artifact_validation " +
               config.value("artifact_validation", nlohmann::json()).dump();
    }
    return "no configuration in " + session.string();
}

// The recording of one program path, from its preflight to its published
// session: complete, training-ready, every frame kept and labelled as
// planned.
class RecordingOnExactTimes {
public:
    // A second of frames at the camera's rate makes the preflight ready, then
    // Space on the target window starts the recording.
    void preflightAndStart(VideoRecorder& recorder, TargetWindowView& view) {
        PreflightFeed::second(*camera, recorder, preflightEnd);
        ASSERT_TRUE(PreflightReadiness::becomesReady([&]() -> const CollectorDisplayState& { return view.state(); }));
        ParticipantWindowDriver::pressKey(Qt::Key_Space, Qt::NoModifier, &view);
        const std::optional<double> begun = recorder.recordingStartHostTime();
        ASSERT_TRUE(begun) << "Space did not start the recording";
        timeline = {*begun, screenRefresh()};
        ASSERT_TRUE(clocks.ticking()) << "the recording runs on the display clock it was given";
    }

    void runPlan(const CollectionPlan& plan) {
        exposures = ExactTimesPlan::run(plan, timeline, clocks, *camera, frameWidth, frameHeight);
    }

    void expectTrainingReady(const fs::path& session, const CollectionPlan& plan,
                             const CollectionConfig& config) const {
        const auto frames = static_cast<int>(exposures.size());
        ASSERT_GT(frames, plan.nominalFPS) << "the plan ran";
        ASSERT_TRUE(fs::exists(session / "config.json")) << verdictOf(session);
        EXPECT_FALSE(fs::exists(session / "config.partial.json")) << "promoted, not copied";
        const nlohmann::json published = nlohmann::json::parse(TestFiles::readFile(session / "config.json"));
        EXPECT_EQ(published.value("status", ""), "complete");
        EXPECT_EQ(published.value("training_ready", false), true);
        EXPECT_EQ(published.value("total_frames", -1), frames);
        EXPECT_EQ(published.value("display_clock_source", ""), std::string(ScriptedClocks::sourceName));
        const nlohmann::json& quality = published.at("capture_quality");
        EXPECT_EQ(quality.at("passed"), true) << quality.dump();
        EXPECT_EQ(quality.at("issues"), nlohmann::json::array());
        EXPECT_EQ(quality.at("warnings"), nlohmann::json::array());
        EXPECT_EQ(quality.at("dropped_frame_count"), 0);
        const nlohmann::json& validation = published.at("artifact_validation");
        EXPECT_EQ(validation.at("passed"), true) << validation.dump();
        EXPECT_EQ(validation.at("video_frames"), frames);
        EXPECT_EQ(validation.at("label_rows"), frames);
        const std::set<std::string> modes = ExactTimesPlan::expectRowsAsPlanned(
            session, plan, timeline, exposures, config.headBucket, config.timingDiagnostics);
        EXPECT_TRUE(modes.contains("grid"));
    }

    ScriptedClocks clocks;
    std::shared_ptr<ScriptedCamera> camera;
    ExactTimesPlan::Timeline timeline;
    std::vector<double> exposures;
};

// The recorder keeps the display awake through the X server named by
// DISPLAY; Qt itself draws offscreen. The synthetic camera stands for the
// computer's camera, as in the walks; the scripted one takes its place.
class ProgramRecordingEnvironment {
public:
    ProgramRecordingEnvironment() {
        for (const CameraInfo& listed : DeviceSelection::availableCameras()) {
            if (listed.device.backend == CameraBackend::synthetic) synthetic = listed;
        }
    }

    // Xvfb is part of the test environment: a missing one fails.
    void check() const {
        ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started";
        ASSERT_TRUE(synthetic) << "the synthetic camera is not listed";
    }

    XvfbServer xvfb;
    ScopedEnvironment display{"DISPLAY", xvfb.displayName()};
    ScopedEnvironment syntheticCamera{CameraDiscovery::syntheticCameraVariable, "1"};
    std::optional<CameraInfo> synthetic;
};

// MARK: The participant application's task coordinator

// The task coordinator with its own capture driver; its workspace, uploads
// and scheduler are the fixture's hand-driven ones.
class TaskRecordingOnExactTimesTest : public TaskCaptureTest {
protected:
    void SetUp() override {
        environment.check();
        if (HasFatalFailure()) return;
        CollectionConfig config = commandLineConfig(root.path, true);
        config.cameraIndex = environment.synthetic->index;
        auto preview = std::make_unique<WorkspacePreviewCamera>([this] {
            recording.camera = std::make_shared<ScriptedCamera>(*environment.synthetic, frameWidth, frameHeight);
            return std::make_shared<PreviewCameraSession>(recording.camera);
        });
        WorkspaceCameraAccess access;
        access.status = [] { return CameraAuthorizationStatus::authorized; };
        TaskCaptureCoordinator::Clock clock = fixedClock(now);
        clock.recording = recording.clocks.recorderClocks();
        recording.clocks.setNow(preflightEnd);
        coordinator = std::make_unique<TaskCaptureCoordinator>(
            lifecycle, repository, uploader, config, TargetGenerator(config).buildPlan(),
            [this](const std::string& email, const std::optional<SessionCode>& code) {
                claims.emplace_back(email, code);
            },
            nullptr, recordedWorkspaces(workspaces), std::move(preview), access, scheduler, nullptr, nullptr,
            nullptr, clock);
        coordinator->onFailure = recordedFailures(failures);
    }

    // The coordinator, its driver and recorder go while the camera, the
    // clocks and the X server they use are still there.
    void TearDown() override { coordinator.reset(); }

    ProgramRecordingEnvironment environment;
    RecordingOnExactTimes recording;
};

TEST_F(TaskRecordingOnExactTimesTest, ACardIsRecordedCompleteTrainingReadyAndMarkedForUploadWithEveryLabelAsPlanned) {
    const std::string collectionID = "col_exact";
    launchIntoOverview();
    workspaces.back()->onOutcome(SessionSetupWindowController::Prepare{SessionCode::s1});
    coordinator->acceptAuthorization(capture(collectionID, AuthorizedCapture::Entry::preparation(SessionCode::s1)));
    ASSERT_EQ(failures, std::vector<std::string>{});
    auto* driver = dynamic_cast<ParticipantCaptureDriver*>(coordinator->driver().get());
    ASSERT_NE(driver, nullptr) << "the coordinator's own capture driver";
    ASSERT_TRUE(driver->recorder());
    ASSERT_NE(driver->view(), nullptr);
    ASSERT_EQ(driver->view()->previewSession(), recording.camera) << "the overview's camera went on";
    // What the coordinator gave its recorder; the driver goes with the recording.
    const CollectionConfig config = driver->config();
    const CollectionPlan plan = driver->plan();

    workspaces.back()->onOutcome(SessionSetupWindowController::Start{answers()});
    recording.preflightAndStart(*driver->recorder(), *driver->view());
    if (HasFatalFailure()) return;
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::capturing(SessionCode::s1));
    recording.runPlan(plan);
    ASSERT_TRUE(waitFor([&] { return lifecycle.state() == SessionLifecycle::workspaceIdle() || !failures.empty(); }))
        << "the recording never came back to the overview";

    EXPECT_EQ(failures, std::vector<std::string>{});
    const fs::path session = root.path / "sessions" / collectionID;
    EXPECT_EQ(discarded(), std::vector<fs::path>{}) << "set aside: " << [&] {
        const auto archived = discarded();
        return archived.empty() ? std::string() : verdictOf(archived.front());
    }();
    recording.expectTrainingReady(session, plan, config);
    const std::optional<PendingUploadMarker> marker = PendingUploadMarker::load(session);
    ASSERT_TRUE(marker) << "marked for upload";
    EXPECT_EQ(marker->collectionID, collectionID);
    const CollectionCampaign& campaign = *repository.value();
    ASSERT_EQ(campaign.cardCompletions.size(), 1u);
    EXPECT_EQ(campaign.cardCompletions[0].collectionID, collectionID);
    EXPECT_EQ(campaign.cardCompletions[0].sessionCode, "S1");
    ASSERT_TRUE(coordinator->progressMessage());
    EXPECT_EQ(coordinator->progressMessage()->tone, CampaignProgressMessage::Tone::success);
    EXPECT_TRUE(storedEvents().empty()) << "no failure to report";
}

// MARK: The standalone recorder

class StandaloneRecordingOnExactTimesTest : public testing::Test {
protected:
    StandaloneRecordingOnExactTimesTest() {
        const QString settingsPath = QString::fromStdString((folder.path / "settings").string());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsPath);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsPath);
    }

    void SetUp() override { environment.check(); }

    QApplication& application = guiTestApplication();
    LanguageScope language{AppLanguage::english};
    TestFolder folder;
    ProgramRecordingEnvironment environment;
    RecordingOnExactTimes recording;
};

// The synthetic camera films a short plan of its own, a webcam the whole
// one: the scripted camera stands in for a webcam here.
TEST_F(StandaloneRecordingOnExactTimesTest, AGridPlanIsRecordedCompleteTrainingReadyWithEveryLabelAsPlanned) {
    CollectionConfig config = commandLineConfig(folder.path / "data", false);
    const CameraInfo webcam{.index = 1,
                            .device = {.uniqueID = "usb-0000:00:14.0-2", .localizedName = "USB Webcam",
                                       .path = "/dev/video2", .backend = CameraBackend::v4l2}};
    config.cameraIndex = webcam.index;
    const CollectionPlan plan = TargetGenerator(config).buildPlan();
    recording.camera = std::make_shared<ScriptedCamera>(webcam, frameWidth, frameHeight);
    recording.clocks.setNow(preflightEnd);
    std::vector<int> exitCodes;
    StandaloneCollectionDelegate::Platform platform;
    platform.camera = recording.camera;
    platform.chooseCamera = [webcam](std::optional<int>) { return webcam; };
    platform.exitEventLoop = [&exitCodes](int code) { exitCodes.push_back(code); };
    platform.clocks = recording.clocks.recorderClocks();
    StandaloneCollectionDelegate delegate(config, plan, std::move(platform));
    delegate.applicationDidFinishLaunching();
    ParticipantCaptureDriver* driver = delegate.driver();
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(driver->recorder()) << "the recorder could not be prepared";
    TargetWindowView* view = driver->view();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->previewSession(), recording.camera) << "the scripted camera was not adopted";
    ASSERT_TRUE(driver->plan().frames == plan.frames) << "a webcam filmed another plan than the one it was given";

    recording.preflightAndStart(*driver->recorder(), *view);
    if (HasFatalFailure()) return;
    recording.runPlan(plan);
    ASSERT_TRUE(waitFor([&] { return view->state().screenPhase == CollectorScreenPhase::result; }))
        << "the recording never reached its result";

    const std::optional<SessionOutcome>& outcome = view->state().sessionOutcome;
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, SessionStatus::complete);
    EXPECT_TRUE(outcome->trainingReady);
    const fs::path session(outcome->sessionPath);
    EXPECT_EQ(session.parent_path(), folder.path / "data" / "sessions");
    recording.expectTrainingReady(session, plan, config);

    // Closing the result ends the run with zero.
    view->onClose()();
    EXPECT_EQ(exitCodes, std::vector<int>{0});
}

}  // namespace
