// The recording page between two segments, as the participant sees it on a
// real X server: the test starts its own Xvfb at 1920x1080 and runs itself
// again there, where it shows the target view full-screen with the texts and
// the language selector the application installs, during a countdown, in
// both languages, and writes build/screenshots/recording-countdown-<zh|en>.png.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QWindow>

#include "DavivEruZiv/Windows/RecordingScreenLanguage.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"
#include "ScreenshotSupport.h"

namespace {

constexpr const char* countdownRole = "DIVOR_COUNTDOWN_SCREENSHOT_CHILD";

std::string countdownFileName(AppLanguage language) {
    return std::string("recording-countdown") + (language == AppLanguage::chinese ? "-zh.png" : "-en.png");
}

// What the recorder sets on a frame of the countdown before a grid round.
CollectorDisplayState countdownFrame() {
    CollectorDisplayState state;
    state.screenPhase = CollectorScreenPhase::recording;
    state.mode = "countdown";
    state.trajectoryPhase = "grid_countdown";
    state.roundNumber = 1;
    state.totalRounds = 2;
    state.countdownValue = 2;
    state.isValid = false;
    state.actualFPS = 30.0;
    state.deviceName = "Integrated Camera";
    state.elapsedSeconds = 1.2;
    state.remainingSeconds = 129.8;
    state.progress = 0.01;
    return state;
}

void writeCountdownScreenshot(AppLanguage language) {
    LanguageScope scope(language);
    TargetWindowView view;
    RecordingScreenLanguage::install(view, [] {});
    view.setGeometry(view.screen()->geometry());
    view.setState(countdownFrame());
    view.show();
    if (!view.windowHandle()->isExposed()) {
        ASSERT_TRUE(ScreenshotSupport::waitForEvent(view.windowHandle(), QEvent::Expose));
    }
    view.repaint();
    const QPixmap shot = view.screen()->grabWindow(view.winId());
    std::filesystem::create_directories(ScreenshotSupport::folder());
    ASSERT_TRUE(shot.save(q((ScreenshotSupport::folder() / countdownFileName(language)).string())));
}

}  // namespace

TEST(RecordingScreenScreenshots, TheCountdownInBothLanguagesOnARealXServer) {
    if (std::getenv(countdownRole)) {
        QApplication& application = guiTestApplication();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        Palette::installLightAppearance(application);
        // The selector would store a language only on a click; none comes.
        TestFolder settings;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, q(settings.path.string()));
        for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
            writeCountdownScreenshot(language);
        }
        return;
    }
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
        std::filesystem::remove(ScreenshotSupport::folder() / countdownFileName(language));
    }
    EXPECT_EQ(ScreenshotSupport::runSelfOnDisplay(
                  xvfb.displayName(), "RecordingScreenScreenshots.TheCountdownInBothLanguagesOnARealXServer",
                  countdownRole),
              0);
    for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
        SCOPED_TRACE(countdownFileName(language));
        const QImage shot(q((ScreenshotSupport::folder() / countdownFileName(language)).string()));
        EXPECT_EQ(shot.size(), QSize(1920, 1080));
    }
}
