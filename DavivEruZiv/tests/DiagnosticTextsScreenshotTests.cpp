// What the participant reads about diagnostics and camera failures, on a real
// X server: the test starts its own Xvfb and runs itself again there, where
// it shows in both languages the crash notice and the privacy text of a
// build without an error-report service, the installed program's "Cannot start collection"
// page with its receipt, the participant window's menu bar after a switch of
// language (with the Diagnostics menu open), and the workspace's camera
// failure notice of a run from the build tree (no copy button) and of the
// installed program (with one). It writes
// build/screenshots/texts-<scene>-<zh|en>.png.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QWindow>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/Coordination/AppDelegate.h"
#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/Coordination/TaskCaptureCoordinator.h"
#include "DavivEruZiv/Copy/CameraFailurePresentation.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/Diagnostics/DivorDiagnosticsRuntime.h"
#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DavivEruZiv/tests/FakeErrorReporter.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DavivEruZiv/tests/LanguageScope.h"
#include "DavivEruZiv/tests/ScreenshotSupport.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> textScenes = {"crash-notice-nothing-kept", "privacy-nothing-sent",
                                             "fail-closed-receipt", "menu-after-switch",
                                             "diagnostics-menu-after-switch", "camera-failure-build-tree",
                                             "camera-failure-installed"};

std::string shotName(const std::string& scene, AppLanguage language) {
    return "texts-" + scene + (language == AppLanguage::chinese ? "-zh" : "-en");
}

void saveTextShot(QWidget& widget, const std::string& name) {
    if (widget.windowHandle() != nullptr && !widget.windowHandle()->isExposed()) {
        ASSERT_TRUE(ScreenshotSupport::waitForEvent(widget.windowHandle(), QEvent::Expose)) << name;
    }
    fs::create_directories(ScreenshotSupport::folder());
    ASSERT_TRUE(widget.grab().save(QString::fromStdString((ScreenshotSupport::folder() / (name + ".png")).string())))
        << name;
}

// Shoots the next alert once it is on screen, then presses `button`.
void shootNextAlert(const std::string& name, const char* button) {
    MessageBox::setNextAnswer([name, button](QMessageBox& box) -> QAbstractButton* {
        QTimer::singleShot(0, &box, [&box, name, button] {
            saveTextShot(box, name);
            box.findChild<QAbstractButton*>(button)->click();
        });
        return nullptr;
    });
}

// A participant application with its own stores, and an error reporter
// that keeps nothing: a build without an error-report service.
struct TextRun {
    TestFolder root;
    std::vector<int> exits;
    QEventLoop* ended = nullptr;
    std::shared_ptr<FakeErrorReporter> reporter = [] {
        auto fake = std::make_shared<FakeErrorReporter>();
        fake->sending = false;
        return fake;
    }();

    std::unique_ptr<AppDelegate> make(std::optional<std::string> controlPlane, bool installed) {
        CollectionConfig config(std::uint64_t{7});
        config.mode = "grid";
        config.dataDir = (root.path / "data").string();
        OnboardingOptions onboarding;
        onboarding.controlPlane = std::move(controlPlane);
        AppDelegate::Platform platform;
        platform.environment = {{"ZORUZO_DIVOR_TOKEN_FILE", (root.path / "token.json").string()},
                                {"ZORUZO_DIVOR_CAMPAIGN_FILE", (root.path / "campaign.json").string()},
                                {"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"}};
        platform.makeErrorReporter = [this] { return reporter; };
        platform.exitEventLoop = [this](int status) {
            exits.push_back(status);
            if (ended) ended->quit();
        };
        return std::make_unique<AppDelegate>(config, TargetGenerator(config).buildPlan(), onboarding, installed,
                                             platform);
    }

    void awaitExit() {
        if (!exits.empty()) return;
        QEventLoop loop;
        ended = &loop;
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, &loop, [&] { loop.quit(); });
        bound.start(20000);
        loop.exec();
        ended = nullptr;
    }
};

void shootCrashNotice(AppLanguage language) {
    const TestFolder folder;
    QSettings defaults((folder.path / "DavivEruZiv.conf").c_str(), QSettings::IniFormat);
    LifecycleStore lifecycle;
    lifecycle.apply(LifecycleEvent::showIdentity());
    auto fake = std::make_shared<FakeErrorReporter>();
    fake->sending = false;
    ErrorReportEvent crash;
    crash.eventID = "0123456789abcdef0123456789abcdef";
    crash.level = "fatal";
    crash.release = "com.tandrel.DavozuVuzuVevar@1.4.0+57";
    crash.dist = "57";
    crash.timestamp = ErrorReportTime(std::chrono::seconds(1'772'357'400));
    fake->crashOfLastRun = crash;
    shootNextAlert(shotName("crash-notice-nothing-kept", language), "diagnostics-crash-close");
    DivorDiagnosticsRuntime runtime({"com.tandrel.DavozuVuzuVevar", "1.4.0", "57", "unknown"}, lifecycle, defaults,
                                    fake);
    runtime.start(ErrorReporterOptions{}, nullptr);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(MessageBox::pendingAnswerCount(), 0) << "the notice was shown";
    MessageBox::clearAnswers();

    shootNextAlert(shotName("privacy-nothing-sent", language), "diagnostics-ok");
    runtime.showPrivacy();
    EXPECT_EQ(MessageBox::pendingAnswerCount(), 0) << "the privacy text was shown";
    MessageBox::clearAnswers();
}

void shootFailClosed(AppLanguage language) {
    TextRun run;
    auto delegate = run.make(std::nullopt, true);
    shootNextAlert(shotName("fail-closed-receipt", language), "blocking-failure-quit");
    delegate->applicationDidFinishLaunching();
    run.awaitExit();
    EXPECT_EQ(run.exits, std::vector<int>{1});
}

void shootMenuAfterSwitch(AppLanguage language) {
    TextRun run;
    // The window opens in the other language; the page's switch brings this one.
    const LanguageScope start(language == AppLanguage::chinese ? AppLanguage::english : AppLanguage::chinese);
    auto delegate = run.make("http://127.0.0.1:9", true);
    delegate->applicationDidFinishLaunching();
    QMainWindow& window = *delegate->windowHost()->window();
    auto* segment =
        window.findChild<QPushButton*>(language == AppLanguage::chinese ? "language-chinese" : "language-english");
    ASSERT_NE(segment, nullptr);
    segment->click();
    QCoreApplication::sendPostedEvents();
    saveTextShot(window, shotName("menu-after-switch", language));

    auto* diagnostics = window.findChild<QMenu*>("diagnostics-menu");
    ASSERT_NE(diagnostics, nullptr);
    diagnostics->popup(window.mapToGlobal(QPoint(40, 40)));
    saveTextShot(*diagnostics, shotName("diagnostics-menu-after-switch", language));
    diagnostics->close();
}

void shootCameraFailure(AppLanguage language, bool installed) {
    TextRun run;
    FileCollectionCampaignStore(run.root.path / "campaign.json")
        .save(CampaignFixtures::campaign(CampaignFixtures::task("S1", 1)));
    auto delegate = run.make("http://127.0.0.1:9", installed);
    delegate->applicationDidFinishLaunching();
    ASSERT_NE(delegate->tasks(), nullptr);
    // The notice the task coordinator posts when preparing fails for this
    // reason: with the report's receipt in the installed program, without
    // one from the build tree.
    const CaptureEngineError failure("format", CaptureErrorReason::cameraFormatUnsupported, {}, std::nullopt);
    std::optional<DiagnosticReceipt> receipt;
    if (installed) receipt = delegate->diagnostics()->reporter().report(failure, DiagnosticStage::cameraPreparation);
    const auto copy = receipt ? CameraFailurePresentation::DiagnosticsCopy::offered
                              : CameraFailurePresentation::DiagnosticsCopy::unavailable;
    delegate->tasks()->showOverview(CampaignProgressMessage::worded(
        [copy] { return CameraFailurePresentation::text(CaptureErrorReason::cameraFormatUnsupported, copy); },
        CampaignProgressMessage::Tone::error, receipt));
    QCoreApplication::sendPostedEvents();
    saveTextShot(*delegate->windowHost()->window(),
                 shotName(installed ? "camera-failure-installed" : "camera-failure-build-tree", language));
}

void runTextScenes() {
    QApplication& application = guiTestApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Palette::installLightAppearance(application);
    const TestFolder settings;
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(settings.path.string()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settings.path.string()));
    QCoreApplication::setOrganizationName("divor-tests");
    QCoreApplication::setApplicationName("diagnostic-texts");

    for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
        const LanguageScope scope(language);
        shootCrashNotice(language);
        shootFailClosed(language);
        shootMenuAfterSwitch(language);
        shootCameraFailure(language, false);
        shootCameraFailure(language, true);
    }
}

}  // namespace

TEST(DiagnosticTextScreenshots, NoticesPagesAndMenusOnARealXServer) {
    if (isTestChild()) {
        runTextScenes();
        if (!HasFailure()) childRan();
        return;
    }
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    const auto path = [](const std::string& scene, AppLanguage language) {
        return ScreenshotSupport::folder() / (shotName(scene, language) + ".png");
    };
    for (const std::string& scene : textScenes) {
        for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) fs::remove(path(scene, language));
    }
    EXPECT_EQ(runTestInChild(currentTestName(),
                             {{"DISPLAY", xvfb.displayName()},
                              {"QT_QPA_PLATFORM", "xcb"},
                              {"LANG", "C.UTF-8"},
                              {"ZORUZO_DIVOR_SYNTHETIC_CAMERA", "1"}}),
              0);
    for (const std::string& scene : textScenes) {
        for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
            EXPECT_FALSE(QImage(QString::fromStdString(path(scene, language).string())).isNull())
                << shotName(scene, language);
        }
    }
}
