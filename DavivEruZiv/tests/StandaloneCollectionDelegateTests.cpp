// The standalone recorder's delegate in this process: a scripted camera handed
// in through its platform, the offscreen platform, and its exit code taken
// where it would end the event loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DavivEruZiv/Coordination/ParticipantCaptureDriver.h"
#include "DavivEruZiv/Coordination/StandaloneCollectionDelegate.h"
#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/tests/EventLoopWait.h"
#include "DivorCaptureEngine/tests/PreflightFeed.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"
#include "DivorMacCore/Foundation/HostClock.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/tests/ScopedEnvironment.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"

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
    LanguageScope language_{AppLanguage::english};
    TestFolder folder_;
    std::optional<CameraInfo> synthetic_;
    std::shared_ptr<ScriptedCamera> camera_;
    std::unique_ptr<StandaloneCollectionDelegate> delegate_;
    std::vector<int> exitCodes_;
};

}  // namespace

// A camera unplugged while the preflight shows ends the run as a camera that
// cannot be had: the result page says collection could not start, and closing
// it ends the program with 1, as the README promises.
TEST_F(StandaloneCollectionDelegateTest, ACameraUnpluggedDuringThePreflightEndsTheRunWithOne) {
    launch();
    PreflightFeed::second(*camera_, *delegate_->driver()->recorder(), HostClock::now());
    ASSERT_TRUE(waitFor([&] { return page().resultSucceeded; })) << "never ready";

    camera_->end(CameraSessionEnd::Cause::deviceRemoved, "ENODEV");
    ASSERT_TRUE(waitFor([&] { return page().screenPhase == CollectorScreenPhase::result; }));
    EXPECT_EQ(page().detailLines, std::vector<std::string>{"Camera collection could not start. Check camera "
                                                           "permission and connection, then reopen the App."});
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
    ASSERT_TRUE(waitFor([&] { return page().resultSucceeded; })) << "never ready";
    pressCloseKey();
    EXPECT_EQ(exitCodes_, std::vector<int>{0});
}
