// The capture driver over the real recorder, with a scripted camera handed in
// through prepare(reusing:) and the offscreen platform: what each recorder
// event shows, what the view's keys do, and that closing always leaves
// nothing behind.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DavivEruZiv/Coordination/ParticipantCaptureDriver.h"
#include "DavivEruZiv/Copy/CopyCollection.h"
#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/RecorderCopy.h"
#include "DavivEruZiv/DesignKit/LanguageSelector.h"
#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorCaptureEngine/tests/CapturedLog.h"
#include "DivorCaptureEngine/tests/EventLoopWait.h"
#include "DivorCaptureEngine/tests/PreflightFeed.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/HostClock.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"
#include "DivorMacCore/tests/ScopedEnvironment.h"
#include "PreflightReadiness.h"

namespace {

namespace fs = std::filesystem;

// Deleted windows go on the next turn of the event loop.
void runDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// One call of the driver's error callback, kept as text because the exception reference need not
// outlive that call.
struct Report {
    std::string error;
    DiagnosticStage stage;
};

class ParticipantCaptureDriverTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the environment variable set by
    // syntheticCamera_ is already in place when the cameras are listed. If several synthetic
    // cameras were listed, the last would be kept.
    ParticipantCaptureDriverTest() {
        for (const CameraInfo& camera : DeviceSelection::availableCameras()) {
            if (camera.device.backend == CameraBackend::synthetic) synthetic_ = camera;
        }
    }

    // The check stands here because a fatal failure in SetUp skips the test body, where config()
    // and prepare() dereference synthetic_ without asking again.
    void SetUp() override { ASSERT_TRUE(synthetic_) << "the synthetic camera is not listed"; }

    // A recording keeps the display awake and ticks with it, which takes an
    // X server; the windows themselves stay offscreen.
    void startXServer() {
        // The server comes first, since DISPLAY takes its name. A test that records calls this
        // before it makes its driver.
        xvfb_ = std::make_unique<XvfbServer>();
        display_ = std::make_unique<ScopedEnvironment>("DISPLAY", xvfb_->displayName());
    }

    // A plan of one row, two columns and one round with short times. Sessions are written below
    // the fixture's own folder. Needs synthetic_ to be set.
    CollectionConfig config() const {
        CollectionConfig config(std::uint64_t{77});
        config.mode = "grid";
        config.gridRows = 1;
        config.gridCols = 2;
        config.gridRounds = 1;
        config.countdownSeconds = 0.5;
        config.fixationDuration = 0.5;
        config.transitionDiscard = 0.25;
        config.dataDir = folder_.path.string();
        // Another camera of this machine must not win the selection.
        config.cameraIndex = synthetic_->index;
        return config;
    }

    // Builds a driver whose callbacks only note what they were told in the fixture's lists and
    // counters, which the tests then compare. The heading is captured by value, so it may differ
    // per case. A driver from an earlier call is replaced, but the lists are not cleared.
    void makeDriver(const CollectionConfig& settings, std::string heading = "Card 3") {
        driver_ = std::make_unique<ParticipantCaptureDriver>(
            settings, TargetGenerator(settings).buildPlan(), "collection-7", [heading] { return heading; },
            [this](const std::exception& error, DiagnosticStage stage) { reports_.push_back({error.what(), stage}); },
            [this](DiagnosticStage stage) { marks_.push_back(stage); });
        driver_->setOnFinishing([this] { ++finishingCalls_; });
        driver_->setOnFinished([this](const SessionOutcome& outcome) { outcomes_.push_back(outcome); });
        driver_->setOnPreflightCancelled([this] { ++cancellations_; });
    }

    // A driver prepared with the scripted camera.
    void prepare() {
        // The scripted camera is built from the same CameraInfo whose index config() selects; that
        // match is what lets the driver take the session over instead of opening its own.
        makeDriver(config());
        camera_ = std::make_shared<ScriptedCamera>(*synthetic_);
        preview_ = driver_->prepare(camera_);
    }

    // A second of frames at the nominal rate makes the preflight ready.
    void becomeReady() {
        // The frames alone do not change the page at once: the wait gives the event loop time to
        // bring the judgement to the view. The explicit return type keeps the state a reference;
        // without it the lambda would hand back a copy.
        PreflightFeed::second(*camera_, *driver_->recorder(), HostClock::now());
        ASSERT_TRUE(PreflightReadiness::becomesReady(
            [&]() -> const CollectorDisplayState& { return driver_->view()->state(); }));
    }

    // Declared first, so the application exists before any other member is built and outlives them
    // all, the driver's widgets included.
    QApplication& app_ = guiTestApplication();
    // Must stay a member with an initializer: the constructor's body lists the cameras and relies
    // on it.
    ScopedEnvironment syntheticCamera_{CameraDiscovery::syntheticCameraVariable, "1"};
    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<ScopedEnvironment> display_;
    // The expected texts in these tests are English unless a test changes the language itself.
    LanguageScope language_{AppLanguage::english};
    TestFolder folder_;
    std::optional<CameraInfo> synthetic_;
    std::unique_ptr<ParticipantCaptureDriver> driver_;
    // Shared with the driver, so a test can still ask whether the camera streams after the driver
    // has let go of it.
    std::shared_ptr<ScriptedCamera> camera_;
    CapturePreview preview_;
    std::vector<Report> reports_;
    std::vector<DiagnosticStage> marks_;
    std::vector<SessionOutcome> outcomes_;
    int finishingCalls_ = 0;
    int cancellations_ = 0;
};

TEST_F(ParticipantCaptureDriverTest, PrepareBuildsAHiddenWindowAndRunsThePreflightOnTheGivenSession) {
    prepare();
    // Compares the pointers, so this holds only if the very same session object comes back, not an
    // equal one.
    EXPECT_EQ(preview_.session, camera_) << "a session of the selected camera is taken over";
    EXPECT_TRUE(preview_.cameraIsBuiltIn) << "the synthetic camera stands in for the built-in one";
    EXPECT_TRUE(camera_->isStreaming());
    ASSERT_NE(driver_->window(), nullptr);
    EXPECT_FALSE(driver_->window()->isVisible()) << "shown only by showStimulus";
    ASSERT_NE(driver_->recorder(), nullptr);
    EXPECT_EQ(driver_->recorder()->sessionIdentifier(), "collection-7");
    EXPECT_FALSE(driver_->recorder()->extraConfig());
    EXPECT_EQ(driver_->view()->previewSession(), camera_) << "the preflight shows the camera";
    // The whole list is compared: preparation leaves exactly one mark.
    EXPECT_EQ(marks_, std::vector<DiagnosticStage>{DiagnosticStage::cameraPreparation});

    // Read before any frame has been delivered, so this is the page as prepare() itself leaves it.
    const CollectorDisplayState& preparing = driver_->view()->state();
    EXPECT_EQ(preparing.screenPhase, CollectorScreenPhase::preflight);
    EXPECT_EQ(preparing.status, "Preparing camera");
    EXPECT_EQ(preparing.detailLines,
              (std::vector<std::string>{Copy::Collection::modeLine("grid"), "Please wait for camera negotiation."}));
    EXPECT_EQ(preparing.instruction, "Space start | Q/Esc cancel");

    // Once the recorder has judged the frames, its lines replace the waiting text and the heading
    // takes the first place, where the mode line stood.
    becomeReady();
    const CollectorDisplayState& ready = driver_->view()->state();
    ASSERT_FALSE(ready.detailLines.empty());
    EXPECT_EQ(ready.detailLines.front(), "Card 3");
    EXPECT_EQ(ready.instruction, "Press Space to start | Q/Esc cancel");

    driver_->showStimulus();
    EXPECT_TRUE(driver_->window()->isVisible());
}

// MARK: The language at Start

struct LanguageCase {
    // The title and the instruction are those of the language at Start, not of the one at Prepare.
    const char* name;
    AppLanguage atPrepare;
    AppLanguage atStart;
    std::string title;
    std::string instruction;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const LanguageCase& c, std::ostream* out) { *out << c.name; }

class DriverLanguageAtStart : public ParticipantCaptureDriverTest, public testing::WithParamInterface<LanguageCase> {};

// The window is built at Prepare; a switch in the workspace before Start is
// the language the participant meets in it, selector included.
TEST_P(DriverLanguageAtStart, IsTheLanguageInForceWhenStartIsPressed) {
    // The language is set before prepare(), because the window takes its texts while it is built.
    const LanguageCase& c = GetParam();
    Copy::selectedLanguage = c.atPrepare;
    prepare();
    becomeReady();
    // The workspace's own selector changes the one process-wide language.
    Copy::selectedLanguage = c.atStart;
    // The page keeps the title it was built with, although the process-wide language has already
    // changed.
    EXPECT_NE(driver_->view()->state().title, c.title) << "nothing follows before Start";

    driver_->showStimulus();
    EXPECT_EQ(driver_->view()->state().title, c.title);
    // The title is right as soon as showStimulus returns, but the instruction comes with the
    // recorder's next preflight update and has to be waited for.
    ASSERT_TRUE(waitFor([&] { return driver_->view()->state().instruction == c.instruction; }))
        << "the preflight's lines come again in the new language";
    ASSERT_FALSE(driver_->view()->state().detailLines.empty());
    EXPECT_EQ(driver_->view()->state().detailLines.front(), "Card 3");
    // The cast gives null if the overlay is some other widget, and the assertion stops the test
    // before the buttons are read.
    auto* selector = qobject_cast<LanguageSelector*>(driver_->view()->overlayControl());
    ASSERT_NE(selector, nullptr);
    // The chosen language's button is DemiBold and the other one Medium. For EnglishThenChinese
    // that is DemiBold on the Chinese button, although the window was built in English.
    const bool chinese = c.atStart == AppLanguage::chinese;
    EXPECT_EQ(selector->chineseButton()->font().weight(), chinese ? QFont::DemiBold : QFont::Medium);
    EXPECT_EQ(selector->englishButton()->font().weight(), chinese ? QFont::Medium : QFont::DemiBold);
}

// Both directions are run, so a page that ended in one fixed language would fail one of them.
INSTANTIATE_TEST_SUITE_P(
    Driver, DriverLanguageAtStart,
    testing::Values(LanguageCase{"EnglishThenChinese", AppLanguage::english, AppLanguage::chinese,
                                 "Zoruzo 注视数据采集", "按空格键开始 | Q/Esc 取消"},
                    LanguageCase{"ChineseThenEnglish", AppLanguage::chinese, AppLanguage::english,
                                 "Zoruzo Gaze Collection", "Press Space to start | Q/Esc cancel"}),
    [](const testing::TestParamInfo<LanguageCase>& c) { return std::string(c.param.name); });

// MARK: Recorder events to pages

struct EventCase {
    // One recorder event and the page it must lead to. The status and the detail lines are
    // functions, so their texts are made while the test runs, in the language then in force, and
    // not when the table is initialized.
    const char* name;
    std::string heading;
    // Calls the callback the driver has installed on the recorder, so the event reaches the driver
    // without a real recording.
    std::function<void(VideoRecorder&)> event;
    CollectorScreenPhase phase;
    std::function<std::string()> status;
    std::function<std::vector<std::string>()> detailLines;
    std::string instruction;
    // Not only for results: the preflight page sets the same flag once the camera is ready.
    bool succeeded;
    // Each case fires a single event on its own, so a finishing case counts one finishing call and
    // no outcome, and a finished case the reverse.
    int finishingCalls;
    std::size_t finishedCalls;
};

void PrintTo(const EventCase& c, std::ostream* out) { *out << c.name; }

// The details are the same whether ready or not, so between the two only the status, the
// instruction and the success flag may differ.
PreflightInfo preflightInfo(bool ready) {
    PreflightInfo info;
    info.ready = ready;
    info.phase = ready ? PreflightPhase::ready : PreflightPhase::waitingForCamera;
    info.details = {{PreflightDetail::Plan{"grid", 1.5, 30, 45}}, {PreflightDetail::MirroredPreview{}}};
    return info;
}

// The heading comes first, then one line for each detail, three lines here. An empty heading still
// takes its line: the page then begins with an empty string.
std::vector<std::string> preflightLines(const std::string& heading) {
    std::vector<std::string> lines{heading};
    for (const PreflightDetail& item : preflightInfo(true).details) lines.push_back(RecorderCopy::detail(item));
    return lines;
}

// The row and frame counts agree at 45 in every outcome, the aborted one too; only the status, the
// readiness and the failure reason vary.
SessionOutcome recordedOutcome(SessionStatus status, bool trainingReady) {
    SessionOutcome result;
    result.status = status;
    result.trainingReady = trainingReady;
    if (!trainingReady) result.failureReason = CollectionFailureReason::unknown;
    result.sessionPath = "/data/sessions/collection-7";
    result.labelRows = 45;
    result.videoFrames = 45;
    result.plannedFrames = 45;
    return result;
}

// The expected lines come from the same RecorderCopy functions the application has for its texts,
// so these cases check which text is shown and in what order, not its wording.
const EventCase eventCases[] = {
    {"PreflightWaiting", "Card 3",
     [](VideoRecorder& recorder) { recorder.onPreflightUpdate()(preflightInfo(false)); },
     CollectorScreenPhase::preflight, [] { return RecorderCopy::status(preflightInfo(false)); },
     [] { return preflightLines("Card 3"); }, "Wait for Ready | Q/Esc cancel", false, 0, 0},
    {"PreflightReady", "Card 3", [](VideoRecorder& recorder) { recorder.onPreflightUpdate()(preflightInfo(true)); },
     CollectorScreenPhase::preflight, [] { return RecorderCopy::status(preflightInfo(true)); },
     [] { return preflightLines("Card 3"); }, "Press Space to start | Q/Esc cancel", true, 0, 0},
    {"PreflightWithAnEmptyHeading", "",
     [](VideoRecorder& recorder) { recorder.onPreflightUpdate()(preflightInfo(true)); },
     CollectorScreenPhase::preflight, [] { return RecorderCopy::status(preflightInfo(true)); },
     [] { return preflightLines(""); }, "Press Space to start | Q/Esc cancel", true, 0, 0},
    {"FinishingStoppedByUser", "Card 3",
     [](VideoRecorder& recorder) { recorder.onFinishing()(CaptureFinishReason::stoppedByUser()); },
     CollectorScreenPhase::finishing, [] { return std::string("Finalizing and validating"); },
     [] {
         return std::vector<std::string>{RecorderCopy::finishReason(CaptureFinishReason::stoppedByUser()),
                                         "Counting video samples and labels from disk…"};
     },
     "Please wait", false, 1, 0},
    {"FinishingAfterAFailure", "Card 3",
     [](VideoRecorder& recorder) { recorder.onFinishing()(CaptureFinishReason::failure("disk full")); },
     CollectorScreenPhase::finishing, [] { return std::string("Finalizing and validating"); },
     [] {
         // A failure shows the same finishing page as a stop by the user; only this first line
         // tells them apart.
         return std::vector<std::string>{RecorderCopy::finishReason(CaptureFinishReason::failure("disk full")),
                                         "Counting video samples and labels from disk…"};
     },
     "Please wait", false, 1, 0},
    {"FinishedTrainingReady", "Card 3",
     [](VideoRecorder& recorder) { recorder.onFinished()(recordedOutcome(SessionStatus::complete, true)); },
     CollectorScreenPhase::result, [] { return Copy::Collection::resultStatus(SessionStatus::complete); },
     [] { return RecorderCopy::lines(recordedOutcome(SessionStatus::complete, true)); }, "Enter / Q / Esc close", true, 0,
     1},
    {"FinishedAborted", "Card 3",
     [](VideoRecorder& recorder) { recorder.onFinished()(recordedOutcome(SessionStatus::aborted, false)); },
     CollectorScreenPhase::result, [] { return Copy::Collection::resultStatus(SessionStatus::aborted); },
     [] { return RecorderCopy::lines(recordedOutcome(SessionStatus::aborted, false)); }, "Enter / Q / Esc close", false, 0,
     1},
};

class DriverEventPage : public ParticipantCaptureDriverTest, public testing::WithParamInterface<EventCase> {};

// No frames are fed, so the event under test is what moves the page away from the one prepare()
// left.
TEST_P(DriverEventPage, Case) {
    const EventCase& c = GetParam();
    makeDriver(config(), c.heading);
    camera_ = std::make_shared<ScriptedCamera>(*synthetic_);
    driver_->prepare(camera_);
    c.event(*driver_->recorder());

    // Read without a wait: the driver has to change the page within the callback itself.
    const CollectorDisplayState& state = driver_->view()->state();
    EXPECT_EQ(state.screenPhase, c.phase);
    EXPECT_EQ(state.status, c.status());
    EXPECT_EQ(state.detailLines, c.detailLines());
    EXPECT_EQ(state.instruction, c.instruction);
    EXPECT_EQ(state.resultSucceeded, c.succeeded);
    // The outcome must be there on the result page and absent on every other page.
    EXPECT_EQ(state.sessionOutcome.has_value(), c.phase == CollectorScreenPhase::result);
    // The rest of the page stays at the display state's defaults.
    EXPECT_EQ(state.targetX, 0.5);
    EXPECT_EQ(state.mode, "countdown");
    EXPECT_EQ(state.deviceName, "Camera");
    EXPECT_EQ(finishingCalls_, c.finishingCalls);
    // Fatal, since the next lines read the first outcome.
    ASSERT_EQ(outcomes_.size(), c.finishedCalls);
    // Only the two finished cases get here, and their page holds an outcome to compare with.
    if (!outcomes_.empty()) {
        EXPECT_EQ(outcomes_.front().status, state.sessionOutcome->status);
    }
}

INSTANTIATE_TEST_SUITE_P(Events, DriverEventPage, testing::ValuesIn(eventCases),
                         [](const testing::TestParamInfo<EventCase>& c) { return std::string(c.param.name); });

// MARK: A camera slower than it promised

// What the participant sees of a camera that negotiated 30 fps and delivers
// 13.6: not ready, and why, in either language; the page is written to
// build/screenshots/preflight-slow-camera-<en|zh>.png to be looked at.
TEST_F(ParticipantCaptureDriverTest, ASlowCameraIsShownWithItsRateInBothLanguages) {
    prepare();
    // A common participant screen rather than the offscreen platform's own.
    driver_->window()->resize(1920, 1080);
    // The window is never shown in this test, so the view gets its size directly and does not
    // depend on the window's layout.
    driver_->view()->resize(1920, 1080);
    const double start = HostClock::now();
    // Opened before the first frame, so that the line logged at the first judgement is caught.
    CapturedLog log;
    // 28 frames at 13.6 per second have 27 gaps and span 27 / 13.6, about 1.99 seconds. The rate
    // lies far below 28.5, the lower end of 30 ± 1.5.
    PreflightFeed::frames(*camera_, *driver_->recorder(), start, 13.6, 28);
    ASSERT_TRUE(waitFor([&] { return driver_->view()->state().status == "Camera frame rate out of range"; }));
    // Never ready, it says so once, at its first judgement: a script waiting
    // for "preflight ready" need not wait for ever.
    driver_->recorder()->refreshPreflight();
    QCoreApplication::processEvents();
    // The whole captured text is compared, so a second line from the extra refresh above would
    // fail here.
    EXPECT_EQ(log.take(), "[DavivEruZiv] preflight not ready: Camera frame rate out of range (Measured camera rate: "
                          "13.6 fps | Required: 30 ± 1.5 fps)\n");
    TargetWindowView& view = *driver_->view();
    // Finds the negotiated format by its "@ 30fps" and expects the measured rate on the very next
    // line, wherever the pair stands in the list. A fatal assertion in here leaves only the
    // lambda, not the test.
    const auto expectPage = [&](const std::string& status, const std::string& rateLine, const std::string& instruction) {
        const CollectorDisplayState& state = view.state();
        EXPECT_EQ(state.screenPhase, CollectorScreenPhase::preflight);
        EXPECT_EQ(state.status, status);
        EXPECT_FALSE(state.resultSucceeded) << "drawn as not ready";
        EXPECT_EQ(state.instruction, instruction);
        const auto negotiated = std::find_if(state.detailLines.begin(), state.detailLines.end(), [](const std::string& line) {
            return line.find("@ 30fps") != std::string::npos;
        });
        ASSERT_NE(negotiated, state.detailLines.end());
        // The negotiated line may be the last one; this keeps the next line from reading past the
        // end.
        ASSERT_NE(negotiated + 1, state.detailLines.end());
        EXPECT_EQ(*(negotiated + 1), rateLine) << "the measured rate follows the negotiated one";
    };
    // grab() renders the widget into a pixmap without a visible window. Creating the folder again
    // for the second language does no harm, and save() returns false if the file cannot be
    // written.
    const auto screenshot = [&](const std::string& language) {
        fs::create_directories(fs::path(DIVOR_BINARY_DIR) / "screenshots");
        EXPECT_TRUE(view.grab().save(QString::fromStdString(
            (fs::path(DIVOR_BINARY_DIR) / "screenshots" / ("preflight-slow-camera-" + language + ".png")).string())));
    };
    expectPage("Camera frame rate out of range", "Measured camera rate: 13.6 fps | Required: 30 ± 1.5 fps",
               "Wait for Ready | Q/Esc cancel");
    screenshot("en");

    // Holds until the end of the test, inside the fixture's own English scope.
    LanguageScope chinese(AppLanguage::chinese);
    // The language is changed behind the selector's back here, so it is told to mark the new
    // choice before the screenshot.
    if (auto* selector = dynamic_cast<LanguageSelector*>(view.overlayControl())) selector->syncSelection();
    // No new frames are sent: the recorder judges the same ones again, and its lines come out in
    // the new language.
    driver_->recorder()->refreshPreflight();
    ASSERT_TRUE(waitFor([&] { return view.state().status == "摄像头帧率不符合要求"; }));
    expectPage("摄像头帧率不符合要求", "实测摄像头帧率: 13.6 fps | 要求: 30 ± 1.5 fps", "等待摄像头就绪 | Q/Esc 取消");
    screenshot("zh");
}

// MARK: Keys

TEST_F(ParticipantCaptureDriverTest, CloseKeysAskTheCoordinatorAndAbortStopsARecordingEarly) {
    startXServer();
    prepare();
    // The first pair of brackets fetches the callback, the second calls it, as the view would for
    // a key.
    driver_->view()->onClose()();
    EXPECT_EQ(cancellations_, 1);
    EXPECT_NE(driver_->recorder(), nullptr) << "closing is the coordinator's decision";

    becomeReady();
    driver_->view()->onStart()();
    // 0.05 seconds ahead is well within the countdown of 0.5, so the recording is still running
    // when the abort comes.
    camera_->deliverFrame(HostClock::now() + 0.05);
    driver_->view()->onAbort()();
    // The outcome arrives through the event loop, after the files have been finalized.
    ASSERT_TRUE(waitFor([&] { return !outcomes_.empty(); }));
    EXPECT_EQ(outcomes_.front().status, SessionStatus::aborted);
    // The abort runs through the finishing page like any other end, and only once.
    EXPECT_EQ(finishingCalls_, 1);
    EXPECT_EQ(driver_->view()->state().screenPhase, CollectorScreenPhase::result);
}

// What the start callback does and whether the preflight is ready, against whether a recording
// comes of it.
struct StartCase {
    const char* name;
    bool ready;
    std::function<std::optional<CaptureExtraConfiguration>()> onWillStart;  // none: the callback is not set
    bool starts;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

// Ignores both arguments and gives the object {"card": 3}; nlohmann reads a list of pairs that
// begin with a string as an object.
CaptureExtraConfiguration taskObject() {
    return CaptureExtraConfiguration([](const std::string&, bool) { return nlohmann::json{{"card", 3}}; });
}

// Each refused case fails for one reason alone: WillStartRefuses has a ready preflight, and
// NotReadyYet has a callback that would agree.
const StartCase startCases[] = {
    {"ReadyWithExtraConfiguration", true, [] { return std::optional(taskObject()); }, true},
    {"ReadyWithoutCallback", true, nullptr, true},
    {"WillStartRefuses", true,
     []() -> std::optional<CaptureExtraConfiguration> { throw std::runtime_error("capture no longer expected"); },
     false},
    {"NotReadyYet", false, [] { return std::optional(taskObject()); }, false},
};

class DriverStart : public ParticipantCaptureDriverTest, public testing::WithParamInterface<StartCase> {};

TEST_P(DriverStart, Case) {
    const StartCase& c = GetParam();
    // Only the cases that record need the server, and it has to be up before the driver is made.
    if (c.starts) startXServer();
    makeDriver(config());
    // Set before prepare: kept by the driver only, and replaced at the start.
    driver_->setExtraConfig(taskObject());
    camera_ = std::make_shared<ScriptedCamera>(*synthetic_);
    driver_->prepare(camera_);
    EXPECT_FALSE(driver_->recorder()->extraConfig()) << "the recorder is made without extra configuration";
    int willStartCalls = 0;
    // An empty function means no callback is set at all, which differs from one that returns
    // nothing.
    if (c.onWillStart) {
        driver_->setOnWillStart([&](std::chrono::system_clock::time_point) {
            // Counted before the case's function runs, so a callback that throws still counts as
            // one call.
            ++willStartCalls;
            return c.onWillStart();
        });
    }
    if (c.ready) becomeReady();

    driver_->view()->onStart()();
    EXPECT_EQ(willStartCalls, c.onWillStart ? 1 : 0) << "asked even before the preflight is ready";
    // The stage is marked before the outcome of the start is known, so refused starts carry the
    // mark as well.
    EXPECT_EQ(marks_.back(), DiagnosticStage::recording);
    const auto recorder = driver_->recorder();
    if (c.starts) {
        EXPECT_TRUE(reports_.empty()) << (reports_.empty() ? "" : reports_.front().error);
        // With a callback the recorder has the configuration it returned. Without one it has none,
        // although setExtraConfig was called before prepare: the start replaced that value with
        // nothing.
        EXPECT_EQ(recorder->extraConfig().has_value(), c.onWillStart != nullptr);
        camera_->deliverFrame(HostClock::now() + 1000);  // past the plan: the recording completes
    } else {
        // A refused start is reported once, under the recording stage, whether the callback threw
        // or the camera was not ready.
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_.front().stage, DiagnosticStage::recording);
    }
    // Both paths end in an outcome, so a caller waiting for onFinished is answered even if nothing
    // was recorded.
    ASSERT_TRUE(waitFor([&] { return !outcomes_.empty(); }));
    if (!c.starts) {
        EXPECT_EQ(outcomes_.front().status, SessionStatus::failed);
        EXPECT_EQ(outcomes_.front().failureReason, CollectionFailureReason::unknown);
        // The start failed before a session folder was made, and the path says so in words.
        EXPECT_EQ(outcomes_.front().sessionPath, "Not created");
    } else {
        EXPECT_NE(outcomes_.front().sessionPath, "Not created");
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, DriverStart, testing::ValuesIn(startCases),
                         [](const testing::TestParamInfo<StartCase>& c) { return std::string(c.param.name); });

// MARK: Close and failed preparation

TEST_F(ParticipantCaptureDriverTest, CloseTearsEverythingDownAndMayComeTwiceOrFirst) {
    makeDriver(config());
    // A close with nothing built must do nothing, and it must not use up the one preparation the
    // driver allows.
    driver_->close();  // before prepare
    camera_ = std::make_shared<ScriptedCamera>(*synthetic_);
    driver_->prepare(camera_);
    // QPointer turns null when the window is destroyed, and the weak pointer below does not keep
    // the recorder alive, so both show real destruction and not only that the driver forgot them.
    const QPointer<TargetWindow> window(driver_->window());
    const std::weak_ptr<VideoRecorder> recorder = driver_->recorder();
    driver_->close();
    driver_->close();
    // Without this turn the window would still be waiting for its deferred delete and the check
    // below would fail.
    runDeferredDeletes();
    EXPECT_EQ(driver_->window(), nullptr);
    EXPECT_EQ(driver_->view(), nullptr);
    EXPECT_EQ(driver_->recorder(), nullptr);
    EXPECT_TRUE(window.isNull()) << "the window is gone";
    EXPECT_TRUE(recorder.expired()) << "the recorder is gone";
    EXPECT_FALSE(camera_->isStreaming()) << "the camera is off";
    EXPECT_THROW(driver_->prepare(camera_), std::logic_error) << "one driver, one preparation";
}

TEST_F(ParticipantCaptureDriverTest, AFinishedCallbackThatClosesTheDriverRemovesTheWindow) {
    startXServer();
    prepare();
    const QPointer<TargetWindow> window(driver_->window());
    // Replaces the fixture's callback, so the outcome has to be stored here. That is done before
    // close(), which lets go of the recorder the call came from.
    driver_->setOnFinished([this](const SessionOutcome& outcome) {
        outcomes_.push_back(outcome);
        driver_->close();
    });
    becomeReady();
    driver_->view()->onStart()();
    // 1000 seconds lies far past the end of the plan, so this one frame completes the recording.
    camera_->deliverFrame(HostClock::now() + 1000);
    ASSERT_TRUE(waitFor([&] { return !outcomes_.empty(); }));
    // The driver is closed from inside its own callback; deferring the window's deletion lets that
    // call return first, and this turn carries it out.
    runDeferredDeletes();
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(driver_->recorder(), nullptr);
}

TEST_F(ParticipantCaptureDriverTest, AFailedPreparationLeavesNothingBuilt) {
    struct Case {
        const char* name;
        std::function<void(CollectionConfig&)> configure;
        bool reported;  // a camera failure is reported; a selection failure is the caller's
    };
    const Case cases[] = {
        {"NoSuchDisplay", [](CollectionConfig& c) { c.monitorIndex = 99; }, false},
        {"NoSuchCamera", [](CollectionConfig& c) { c.cameraIndex = 99; }, false},
        {"CameraCannotBePrepared",
         [this](CollectionConfig& c) {
             // The data directory lies under a file: the recorder's preparation fails.
             std::ofstream(folder_.path / "file") << "x";
             // The temporary stream closes at the end of its statement, so the file is on disk
             // before prepare() runs, and no directory can be created below a regular file.
             c.dataDir = (folder_.path / "file" / "data").string();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's list outlives the driver of the previous case, whose report would
        // otherwise be counted again.
        reports_.clear();
        CollectionConfig settings = config();
        c.configure(settings);
        makeDriver(settings);
        camera_ = std::make_shared<ScriptedCamera>(*synthetic_);
        // Started beforehand, so that finding it stopped after the failure shows that the driver
        // stopped it.
        camera_->start();
        EXPECT_ANY_THROW(driver_->prepare(camera_));
        runDeferredDeletes();
        EXPECT_EQ(driver_->window(), nullptr);
        EXPECT_EQ(driver_->view(), nullptr);
        EXPECT_EQ(driver_->recorder(), nullptr);
        EXPECT_EQ(reports_.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(reports_.front().stage, DiagnosticStage::cameraPreparation);
            EXPECT_FALSE(camera_->isStreaming()) << "the overview's session is told to stop";
        }
        // Asks the application and not the driver, so a window the driver has lost track of would
        // be found too.
        EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
    }
}

}  // namespace
