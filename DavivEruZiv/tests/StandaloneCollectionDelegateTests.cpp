// The standalone recorder's delegate in this process: a scripted camera handed
// in through its platform, the offscreen platform, and its exit code taken
// where it would end the event loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DavivEruZiv/Coordination/ParticipantCaptureDriver.h"
#include "DavivEruZiv/Coordination/StandaloneCollectionDelegate.h"
#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DavivEruZiv/Copy/RecorderCopy.h"
#include "DavivEruZiv/Windows/RecordingScreenLanguage.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorCaptureEngine/tests/CapturedLog.h"
#include "DivorCaptureEngine/tests/EventLoopWait.h"
#include "DivorCaptureEngine/tests/PreflightFeed.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/HostClock.h"
#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/tests/ScopedEnvironment.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"
#include "PreflightReadiness.h"

namespace {

namespace fs = std::filesystem;

class StandaloneCollectionDelegateTest : public ::testing::Test {
protected:
    StandaloneCollectionDelegateTest() {
        const QString settingsPath = QString::fromStdString((folder_.path / "settings").string());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsPath);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsPath);
        for (const CameraInfo& camera : DeviceSelection::availableCameras()) {
            if (camera.device.backend == CameraBackend::synthetic) synthetic_ = camera;
        }
    }

    void SetUp() override { ASSERT_TRUE(synthetic_) << "the synthetic camera is not listed"; }

    // A recording keeps the display awake and ticks with it, which takes an
    // X server; the windows themselves stay offscreen.
    void startXServer() {
        xvfb_ = std::make_unique<XvfbServer>();
        display_ = std::make_unique<ScopedEnvironment>("DISPLAY", xvfb_->displayName());
    }

    // Space on the preflight page, as the participant presses it.
    void pressSpace() { delegate_->driver()->view()->onStart()(); }

    fs::path data() const { return folder_.path / "data"; }

    // A delegate whose camera is the scripted one, launched to its preflight.
    void launch() {
        CollectionConfig config(std::uint64_t{77});
        config.mode = "grid";
        config.gridRows = 1;
        config.gridCols = 2;
        config.gridRounds = 1;
        config.dataDir = (folder_.path / "data").string();
        config.cameraIndex = synthetic_->index;
        camera_ = std::make_shared<ScriptedCamera>(*synthetic_);
        StandaloneCollectionDelegate::Platform platform;
        platform.camera = camera_;
        platform.exitEventLoop = [this](int code) { exitCodes_.push_back(code); };
        delegate_ = std::make_unique<StandaloneCollectionDelegate>(config, TargetGenerator(config).buildPlan(),
                                                                   std::move(platform));
        delegate_->applicationDidFinishLaunching();
        ASSERT_NE(delegate_->driver(), nullptr);
        ASSERT_NE(delegate_->driver()->view(), nullptr) << "the preflight did not come up";
        ASSERT_EQ(delegate_->driver()->view()->previewSession(), camera_) << "the scripted camera was not adopted";
    }

    const CollectorDisplayState& page() const { return delegate_->driver()->view()->state(); }

    // Q or Esc on the preflight or the result page, as the participant presses it.
    void pressCloseKey() { delegate_->driver()->view()->onClose()(); }

    QApplication& app_ = guiTestApplication();
    ScopedEnvironment syntheticCamera_{CameraDiscovery::syntheticCameraVariable, "1"};
    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<ScopedEnvironment> display_;
    LanguageScope language_{AppLanguage::english};
    TestFolder folder_;
    std::optional<CameraInfo> synthetic_;
    std::shared_ptr<ScriptedCamera> camera_;
    std::unique_ptr<StandaloneCollectionDelegate> delegate_;
    std::vector<int> exitCodes_;
};

}  // namespace

// A camera unplugged while the preflight shows ends the run as a camera that
// cannot be had: the result page says collection could not start and, to a
// recorder started by a command, to run it again; closing it ends the
// program with 1, as the README promises.
TEST_F(StandaloneCollectionDelegateTest, ACameraUnpluggedDuringThePreflightEndsTheRunWithOne) {
    launch();
    PreflightFeed::second(*camera_, *delegate_->driver()->recorder(), HostClock::now());
    ASSERT_TRUE(PreflightReadiness::becomesReady([&]() -> const CollectorDisplayState& { return page(); }));

    camera_->end(CameraSessionEnd::Cause::deviceRemoved, "ENODEV");
    ASSERT_TRUE(waitFor([&] { return page().screenPhase == CollectorScreenPhase::result; }));
    EXPECT_EQ(page().detailLines, std::vector<std::string>{"Camera collection could not start. Check camera "
                                                           "permission and connection, then run the recorder's "
                                                           "command again."});
    EXPECT_TRUE(exitCodes_.empty()) << "the run ends when the participant closes the page";

    pressCloseKey();
    EXPECT_EQ(exitCodes_, std::vector<int>{1});
    EXPECT_FALSE(fs::exists(folder_.path / "data" / "sessions")) << "nothing was recorded";
}

// Leaving the preflight with Q or Esc is the participant's choice, not a
// failure: the run ends with 0.
TEST_F(StandaloneCollectionDelegateTest, CancellingThePreflightEndsTheRunWithZero) {
    launch();
    PreflightFeed::second(*camera_, *delegate_->driver()->recorder(), HostClock::now());
    ASSERT_TRUE(PreflightReadiness::becomesReady([&]() -> const CollectorDisplayState& { return page(); }));
    pressCloseKey();
    EXPECT_EQ(exitCodes_, std::vector<int>{0});
}

// The camera that records decides the plan, never a switch: the synthetic
// camera films a short plan of its own and says so; a webcam, chosen with
// the synthetic camera switched on as `--camera 1` chooses one, films the
// whole plan it was given.
TEST_F(StandaloneCollectionDelegateTest, TheSyntheticCameraFilmsAShortPlanOfItsOwnAndAWebcamTheWholeOne) {
    const CameraInfo webcam{.index = 1,
                            .device = {.uniqueID = "usb-0000:00:14.0-2", .localizedName = "USB Webcam",
                                       .path = "/dev/video2", .backend = CameraBackend::v4l2}};
    // A 3 s countdown, then 2.5 s a point at 30 fps: 2x2 points in one
    // round, or the whole grid's 5x5 points in two.
    constexpr int shortGrid = 90 + 4 * 75;
    constexpr int wholeGrid = 2 * (90 + 25 * 75);
    const struct {
        const char* name;
        CameraInfo camera;
        int plannedFrames;
        std::string line;
    } cases[] = {
        {"synthetic camera", *synthetic_, shortGrid,
         "[DavivEruZiv] the synthetic camera films its own plan: planned duration=13.0s nominal frames=390\n"},
        {"webcam", webcam, wholeGrid, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollectionConfig config(std::uint64_t{3});
        config.mode = "grid";
        config.dataDir = data().string();
        config.cameraIndex = c.camera.index;
        const CollectionPlan given = TargetGenerator(config).buildPlan();
        ASSERT_EQ(given.plannedFrames(), wholeGrid);
        camera_ = std::make_shared<ScriptedCamera>(c.camera);
        StandaloneCollectionDelegate::Platform platform;
        platform.camera = camera_;
        platform.chooseCamera = [camera = c.camera](std::optional<int>) { return camera; };
        platform.exitEventLoop = [this](int code) { exitCodes_.push_back(code); };

        CapturedLog log;
        delegate_ = std::make_unique<StandaloneCollectionDelegate>(config, given, std::move(platform));
        delegate_->applicationDidFinishLaunching();
        const std::string logged = log.take();
        ASSERT_NE(delegate_->driver(), nullptr);
        ASSERT_TRUE(delegate_->driver()->recorder()) << "the recorder could not be prepared";
        ASSERT_EQ(delegate_->driver()->view()->previewSession(), camera_) << "the scripted camera was not adopted";
        EXPECT_EQ(delegate_->driver()->recorder()->plan().plannedFrames(), c.plannedFrames);
        EXPECT_EQ(delegate_->driver()->recorder()->plan().seed, given.seed);
        EXPECT_EQ(CapturedLog::occurrences(logged, "the synthetic camera films its own plan"), c.line.empty() ? 0u : 1u)
            << logged;
        if (!c.line.empty()) {
            EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
        }
        delegate_.reset();
    }
}

// Space before the preflight says ready does nothing but say so in the output:
// the run goes on in the preflight, and Space starts once it is ready.
struct EarlySpace {
    const char* name;
    // Frames that leave the preflight not ready.
    std::function<void(ScriptedCamera&, const VideoRecorder&)> feed;
    // What the page says then.
    std::string status;
};

void PrintTo(const EarlySpace& c, std::ostream* out) { *out << c.name; }

const EarlySpace earlySpaces[] = {
    {"BeforeAnyFrame", [](ScriptedCamera&, const VideoRecorder&) {}, "Preparing camera"},
    {"CameraAt23Fps",
     [](ScriptedCamera& camera, const VideoRecorder& recorder) {
         PreflightFeed::frames(camera, recorder, HostClock::now() - 1.5, 23, 35);
     },
     "Camera frame rate out of range"},
    {"FramesTwoAndAHalfSecondsLate",
     [](ScriptedCamera& camera, const VideoRecorder& recorder) {
         PreflightFeed::second(camera, recorder, HostClock::now() - 2.5);
     },
     "Camera frames arrive too late"},
};

class StandaloneEarlySpace : public StandaloneCollectionDelegateTest, public testing::WithParamInterface<EarlySpace> {};

TEST_P(StandaloneEarlySpace, IsIgnoredAndTheRunStaysInThePreflight) {
    const EarlySpace& c = GetParam();
    launch();
    c.feed(*camera_, *delegate_->driver()->recorder());
    // Until the preflight has judged the frames, it prepares or waits for
    // the camera; once it has, it says what the test expects, or (wrongly)
    // something else.
    const auto judgedOrExpected = [&] {
        return page().status == c.status || (page().status != "Preparing camera" && page().status != "Waiting for camera");
    };
    ASSERT_TRUE(waitFor(judgedOrExpected)) << "the page says \"" << page().status << "\"";
    ASSERT_EQ(page().status, c.status);
    ASSERT_FALSE(page().resultSucceeded);

    CapturedLog log;
    pressSpace();
    // A start that went ahead says so, or fails, before Space returns.
    const std::string logged = log.take();
    EXPECT_EQ(logged, "[DavivEruZiv] start ignored: the preflight is not ready (" + c.status + ")\n");
    EXPECT_EQ(page().screenPhase, CollectorScreenPhase::preflight);
    EXPECT_TRUE(exitCodes_.empty());
    EXPECT_FALSE(fs::exists(data() / "sessions")) << "nothing is written before recording begins";
}

INSTANTIATE_TEST_SUITE_P(Preflight, StandaloneEarlySpace, testing::ValuesIn(earlySpaces),
                         [](const testing::TestParamInfo<EarlySpace>& c) { return std::string(c.param.name); });

// The sizes the workspace size table holds, which the recorder's window
// takes on such screens too.
const std::pair<const char*, QSize> pageSizes[] = {{"900x620", {900, 620}},   {"928x672", {928, 672}},
                                                   {"1280x720", {1280, 720}}, {"1366x768", {1366, 768}},
                                                   {"1920x1080", {1920, 1080}}};

// Draws `view` at every size to build/screenshots/<name>-<size>.png and says
// which text lines it drew cut by the window's edges or under the camera
// picture.
std::vector<std::string> pageFaults(TargetWindowView& view, const std::string& name) {
    const fs::path shots = fs::path(DIVOR_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const QSize before = view.size();
    std::vector<std::string> faults;
    for (const auto& [size, pixels] : pageSizes) {
        view.resize(pixels);
        const QImage drawn = view.grab().toImage();
        drawn.save(QString::fromStdString((shots / (name + "-" + size + ".png")).string()));
        const QRectF window(QPointF(0, 0), QSizeF(pixels));
        const QWidget* shownPicture = view.findChild<QWidget*>(QStringLiteral("targetPreview"));
        const QRectF picture =
            shownPicture && shownPicture->isVisibleTo(&view) ? QRectF(view.previewArea()) : QRectF();
        if (view.textBoxes().empty()) faults.push_back(std::string(size) + ": no text was drawn");
        for (const QRectF& box : view.textBoxes()) {
            const std::string where = std::string(size) + ": a line at (" + std::to_string(int(box.left())) + ", " +
                                      std::to_string(int(box.top())) + ") " + std::to_string(int(box.width())) +
                                      " wide";
            if (!window.contains(box)) faults.push_back(where + " runs past the window's edge");
            if (!picture.isEmpty() && box.intersects(picture)) faults.push_back(where + " runs under the camera picture");
        }
    }
    view.resize(before);
    return faults;
}

// A recording that cannot start says why on its result page, in either
// language: the folder concerned by its path, and what to do in a terminal's
// words. Closing the page ends the run with 1.
struct StartFailureCase {
    const char* name;
    // Lays out the data folder so that the start fails.
    std::function<void(const fs::path& data)> spoil;
    RecorderCopy::StartFailure cause;
    // The folder the page names, found in the data folder once the start has
    // failed; none when it names none.
    std::function<fs::path(const fs::path& data)> named;
};

void PrintTo(const StartFailureCase& c, std::ostream* out) { *out << c.name; }

// The session folders a recording starting within the next ten minutes
// would name: a second recorder on this data folder took each second first.
void takeTheComingSessionNames(const fs::path& data) {
    fs::create_directories(data / "sessions");
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    for (int second = -1; second <= 600; ++second) {
        fs::create_directory(data / "sessions" /
                             CollectionSessionIdentity::sessionDirectoryName(std::nullopt, now + std::chrono::seconds(second)));
    }
}

const StartFailureCase startFailureCases[] = {
    {"SessionsFolderIsAFile",
     [](const fs::path& data) {
         fs::create_directories(data);
         std::ofstream(data / "sessions") << "not a folder";
     },
     RecorderCopy::StartFailure::dataFolderUnwritable, [](const fs::path& data) { return data; }},
    {"SessionFolderNameTakenByASecondRecorder", takeTheComingSessionNames,
     RecorderCopy::StartFailure::sessionFolderTaken, nullptr},
};

class StandaloneStartFailure : public StandaloneCollectionDelegateTest,
                               public testing::WithParamInterface<StartFailureCase> {};

// The lines the page shows, one a line, for the failure output.
std::string shown(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

TEST_P(StandaloneStartFailure, SaysItsCauseTheFolderAndARunAgainOnTheResultPageInBothLanguages) {
    const StartFailureCase& c = GetParam();
    startXServer();
    c.spoil(data());
    launch();
    PreflightFeed::second(*camera_, *delegate_->driver()->recorder(), HostClock::now());
    ASSERT_TRUE(PreflightReadiness::becomesReady([&]() -> const CollectorDisplayState& { return page(); }));
    pressSpace();
    ASSERT_TRUE(waitFor([&] { return page().screenPhase != CollectorScreenPhase::preflight; }));
    ASSERT_EQ(page().screenPhase, CollectorScreenPhase::result) << page().status;
    const std::vector<std::string> english = page().detailLines;
    ASSERT_EQ(english.size(), 3u) << "cause, folder, what to do:" << shown(english);
    // The folder the page names is the one the recording could not have:
    // the data folder, or one of the taken session folders.
    const fs::path folder(english[1]);
    if (c.named) {
        EXPECT_EQ(folder, c.named(data())) << shown(english);
    } else {
        EXPECT_EQ(folder.parent_path(), data() / "sessions") << shown(english);
        EXPECT_TRUE(fs::is_directory(folder)) << shown(english);
    }
    EXPECT_EQ(english, RecorderCopy::startFailure(c.cause, folder.string()));
    for (const std::string& line : english) {
        EXPECT_EQ(line.find("App"), std::string::npos) << "a recorder started by a command has no App to reopen:"
                                                       << shown(english);
    }
    EXPECT_NE(english.back().find("un the recorder's command again"), std::string::npos) << shown(english);
    // Nothing was recorded, so nothing failed to validate.
    EXPECT_EQ(page().status, "NOT STARTED");
    // The page whole at every size, to look at too, in both languages.
    TargetWindowView& view = *delegate_->driver()->view();
    const auto shoot = [&](const std::string& language) {
        for (const std::string& fault :
             pageFaults(view, "standalone-start-failure-" + std::string(c.name) + "-" + language)) {
            ADD_FAILURE() << language << " " << fault << shown(page().detailLines);
        }
    };
    shoot("en");
    {
        const LanguageScope chinese(AppLanguage::chinese);
        RecordingScreenLanguage::followLanguage(*delegate_->driver()->view(), nullptr);
        const std::vector<std::string> zh = page().detailLines;
        EXPECT_EQ(zh, RecorderCopy::startFailure(c.cause, folder.string()));
        ASSERT_EQ(zh.size(), 3u) << shown(zh);
        EXPECT_EQ(zh[1], english[1]) << "the folder is named in either language";
        EXPECT_NE(zh.back().find("重新运行录制命令"), std::string::npos) << shown(zh);
        EXPECT_EQ(page().status, "采集未能开始");
        shoot("zh");
    }
    pressCloseKey();
    EXPECT_EQ(exitCodes_, std::vector<int>{1});
}

INSTANTIATE_TEST_SUITE_P(Recording, StandaloneStartFailure, testing::ValuesIn(startFailureCases),
                         [](const testing::TestParamInfo<StartFailureCase>& c) { return std::string(c.param.name); });

// The preflight's lines, the data folder's path the longest, stay left of the
// camera picture and inside the window at every size, in both languages;
// a line too long for its column wraps rather than running under the picture.
TEST_F(StandaloneCollectionDelegateTest, ThePreflightIsWholeAndClearOfTheCameraPictureAtEverySize) {
    launch();
    PreflightFeed::second(*camera_, *delegate_->driver()->recorder(), HostClock::now());
    ASSERT_TRUE(PreflightReadiness::becomesReady([&]() -> const CollectorDisplayState& { return page(); }));
    TargetWindowView& view = *delegate_->driver()->view();
    ASSERT_TRUE(view.hasPreview());
    ASSERT_TRUE(view.findChild<QWidget*>(QStringLiteral("targetPreview"))->isVisibleTo(&view)) << "no picture shows";
    const auto output = std::find_if(page().detailLines.begin(), page().detailLines.end(),
                                     [](const std::string& line) { return line.rfind("Output: ", 0) == 0; });
    ASSERT_NE(output, page().detailLines.end()) << shown(page().detailLines);
    for (const std::string& fault : pageFaults(view, "standalone-preflight-en")) {
        ADD_FAILURE() << "en " << fault << shown(page().detailLines);
    }
    const LanguageScope chinese(AppLanguage::chinese);
    VideoRecorder& recorder = *delegate_->driver()->recorder();
    RecordingScreenLanguage::followLanguage(view, [&recorder] { recorder.refreshPreflight(); });
    ASSERT_TRUE(waitFor([&] { return page().status == "已就绪"; })) << page().status;
    for (const std::string& fault : pageFaults(view, "standalone-preflight-zh")) {
        ADD_FAILURE() << "zh " << fault << shown(page().detailLines);
    }
    pressCloseKey();
}
