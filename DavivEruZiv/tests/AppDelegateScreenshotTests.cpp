// The participant application's first screens on a real X server: the test
// starts its own Xvfb and runs itself again there, where a rejected address
// shows the real blocking page "Cannot start collection" and ends with 1, an
// unreadable campaign file is set aside and the identity page opens, and a
// saved campaign opens the workspace (with a task) or the identity page
// (without). It writes
// build/screenshots/participant-fail-closed-<zh|en>.png,
// participant-start-identity-en.png and participant-start-workspace-en.png.
// There too, the window manager closing the target window asks to quit.
// Started where the scaling library found first opens without
// sws_getContext, the blocking page names that function with the file and
// the package: participant-missing-function-<zh|en>.png.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <QWindow>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/Coordination/AppDelegate.h"
#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/Coordination/TaskCaptureCoordinator.h"
#include "DavivEruZiv/Services/RequiredLibraries.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DavivEruZiv/tests/LaidOutLines.h"
#include "DavivEruZiv/tests/LanguageScope.h"
#include "DavivEruZiv/tests/ScreenshotSupport.h"
#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

// What a window manager sends when the participant closes a window.
void sendWindowManagerClose(const QWidget& window) {
    // Null on a platform other than xcb. The assertion then leaves this helper only; the calling
    // test function carries on with the failure recorded.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    xcb_connection_t* connection = x11->connection();
    const auto atom = [connection](const std::string& name) {
        // The 0 is only_if_exists: the server makes the atom when no client has named it yet, so
        // the lookup does not depend on a window manager having run. The reply is allocated by xcb
        // and freed here; a null reply gives XCB_ATOM_NONE, and freeing null does nothing.
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    };
    // Format 32 makes the data an array of 32-bit words. By the window manager convention the type
    // is WM_PROTOCOLS, word 0 names the protocol and word 1 is a timestamp.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window.winId());
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the X server delivers the event to the client that created the
    // window, which is this process, whatever events it selected.
    xcb_send_event(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    // xcb buffers its requests and nothing here waits for a reply, so without the flush the event
    // could stay in the buffer.
    xcb_flush(connection);
}

// Shared by both processes: the parent deletes these pictures before the child runs and expects
// each one afterwards. A name added here needs a saveShot() in runOnTheXServer(), or the parent
// fails.
const std::vector<std::string> failClosedShots = {"participant-fail-closed-zh", "participant-fail-closed-en",
                                        "participant-missing-library-zh", "participant-missing-library-en",
                                        "participant-start-identity-en", "participant-start-workspace-en"};

// Waits for a window that is not on screen yet, so the picture comes after its first expose. The
// assertions return from this function only, and a caller goes on to its next step after a failed
// shot.
void saveShot(QWidget& widget, const std::string& name) {
    if (widget.windowHandle() != nullptr && !widget.windowHandle()->isExposed()) {
        ASSERT_TRUE(ScreenshotSupport::waitForEvent(widget.windowHandle(), QEvent::Expose)) << name;
    }
    // Saving an image does not create missing folders.
    fs::create_directories(ScreenshotSupport::folder());
    ASSERT_TRUE(widget.grab().save(QString::fromStdString((ScreenshotSupport::folder() / (name + ".png")).string())))
        << name;
}

// One start of the participant application in a temporary folder of its own, with its exit
// statuses collected instead of ending the process. The delegate from make() keeps a pointer to
// this object in its exit callback, so a Run must stay where it is and outlive its delegate. The
// tests declare it first, which destroys it last.
struct Run {
    TestFolder root;
    std::vector<int> exits;
    // The page's text as its label broke it into lines on screen.
    std::vector<QString> shownLines;
    // The loop awaitExit() is waiting in, null at other times. The exit callback quits it when
    // there is one and otherwise just records the status.
    QEventLoop* ended = nullptr;

    std::unique_ptr<AppDelegate> make(const std::string& controlPlane,
                                      std::optional<RequiredLibraries::Missing> missingLibrary = std::nullopt) {
        CollectionConfig config(std::uint64_t{7});
        config.mode = "grid";
        config.dataDir = (root.path / "data").string();
        OnboardingOptions onboarding;
        onboarding.controlPlane = controlPlane;
        AppDelegate::Platform platform;
        platform.environment = {{"ZORUZO_DIVOR_TOKEN_FILE", (root.path / "token.json").string()},
                                {"ZORUZO_DIVOR_CAMPAIGN_FILE", (root.path / "campaign.json").string()},
                                {"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"}};
        // The answer is fixed by the caller, so the libraries installed on the machine do not
        // decide which page opens.
        platform.missingLibrary = [missingLibrary] { return missingLibrary; };
        platform.exitEventLoop = [this](int status) {
            exits.push_back(status);
            if (ended) ended->quit();
        };
        return std::make_unique<AppDelegate>(config, TargetGenerator(config).buildPlan(), onboarding, false, platform);
    }

    // The page as the participant sees it, shot once it is on screen, then
    // "Quit"; the run's exit status.
    std::optional<int> failClosed(AppDelegate& delegate, const std::optional<std::string>& shot, std::string& page) {
        // Set before the launch below, which opens the box. The handler takes `page` by reference
        // and reads the text at once, but returns no button; the click comes later from the timer.
        MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
            // Title and explanation are joined by a bar, so one comparison covers both, as in
            // "Cannot start collection|The collection server address...".
            page = box.text().toStdString() + "|" + box.informativeText().toStdString();
            // A zero timer fires once an event loop runs, when the box can be on screen. The box
            // is also the timer's context, so the callback is dropped if the box is destroyed
            // first.
            QTimer::singleShot(0, &box, [this, &box, shot] {
                if (shot) saveShot(box, *shot);
                // Found by the object name Qt gives this label inside QMessageBox. If it is not
                // found, shownLines stays empty.
                if (const auto* informative = box.findChild<QLabel*>("qt_msgbox_informativelabel")) {
                    shownLines = laidOutLines(*informative);
                }
                // Last, because the click ends the page: the picture and the lines must have been
                // taken by then.
                box.findChild<QAbstractButton*>("blocking-failure-quit")->click();
            });
            return nullptr;
        });
        delegate.applicationDidFinishLaunching();
        return awaitExit();
    }

    // Runs the event loop until the delegate ends the run; its status.
    std::optional<int> awaitExit() {
        // The exit may already have been recorded during the launch. A quit() before exec() has no
        // effect, so waiting then would run into the time limit; the recorded status is answered
        // instead.
        if (exits.empty()) {
            QEventLoop loop;
            ended = &loop;
            QTimer bound;
            bound.setSingleShot(true);
            QObject::connect(&bound, &QTimer::timeout, &loop, [&] { loop.quit(); });
            // Twenty seconds at most: a run that does not end gives no status, which fails a
            // comparison with 0 or 1 instead of hanging the test.
            bound.start(20000);
            loop.exec();
            // The loop is a local variable, so the pointer is cleared before it dies; a later exit
            // would otherwise call into a destroyed object.
            ended = nullptr;
        }
        if (exits.empty()) return std::nullopt;
        // The first status is the answer; any later ones stay in `exits`.
        return exits.front();
    }
};

// The child's part of the test: two failing starts in each language, then three starts in English
// that reach a page. Each has its own Run, while the application object and the settings folder
// serve them all.
void runOnTheXServer() {
    QApplication& application = guiTestApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Palette::installLightAppearance(application);
    const TestFolder settings;
    // Both formats are redirected because a default QSettings uses the native one. This must come
    // before the first settings object, since setPath() does not affect existing ones, and the
    // folder lives until the function ends.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(settings.path.string()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settings.path.string()));

    for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
        LanguageScope scope(language);
        const bool chinese = language == AppLanguage::chinese;
        Run run;
        auto delegate = run.make("http://collect.example.org");
        std::string page;
        EXPECT_EQ(run.failClosed(*delegate, chinese ? "participant-fail-closed-zh" : "participant-fail-closed-en", page),
                  1);
        EXPECT_EQ(page, chinese ? "无法开始采集|采集服务器地址不安全，采集不会开始。"
                                : "Cannot start collection|The collection server address is not secure, so no "
                                  "collection will start.");
        // The refused address stops the start before the identity step is made.
        EXPECT_EQ(delegate->identity(), nullptr);

        // Before any other window: no identity, consent or workspace page,
        // not even the participant window they would appear in.
        Run withoutCodecs;
        // This address passes the check that stopped the first start, so the library alone blocks
        // this one. The page is expected to name the file and the package; the third text, the
        // loader's reason, does not appear in it.
        auto missing = withoutCodecs.make(
            "http://127.0.0.1:9",
            RequiredLibraries::Missing{"libavcodec.so.59", "libavcodec59", "libavcodec.so.59: file too short"});
        EXPECT_EQ(withoutCodecs.failClosed(*missing,
                                           chinese ? "participant-missing-library-zh" : "participant-missing-library-en",
                                           page),
                  1);
        EXPECT_EQ(page, chinese ? "无法开始采集|这台电脑无法打开采集所需的程序库 libavcodec.so.59，采集不会开始。"
                                  "请重新安装软件包 libavcodec59（sudo apt install --reinstall libavcodec59），然后重新打开 App。"
                                : "Cannot start collection|This computer cannot open the library libavcodec.so.59, "
                                  "which collection needs, so no collection will start. Reinstall the package "
                                  "libavcodec59 (sudo apt install --reinstall libavcodec59), then open the app again.");
        // Each as it is typed into a terminal, on one line.
        ASSERT_FALSE(withoutCodecs.shownLines.empty()) << "the page's label keeps no document of its lines";
        EXPECT_EQ(passagesCut(withoutCodecs.shownLines, QString::fromStdString(page),
                              {"libavcodec.so.59", "libavcodec59", "sudo apt install --reinstall libavcodec59"}),
                  std::vector<std::string>{});
        EXPECT_EQ(missing->windowHost(), nullptr);
        EXPECT_EQ(missing->workflow(), nullptr);
        EXPECT_FALSE(fs::exists(withoutCodecs.root.path / "campaign.json"));
    }

    LanguageScope english(AppLanguage::english);
    {
        Run run;
        // Valid JSON, but an array, which the start is expected to treat as unreadable. The
        // temporary stream closes at the end of the statement, so the content is on disk before
        // the delegate is made.
        std::ofstream(run.root.path / "campaign.json") << "[]";
        auto delegate = run.make("https://collect.example.org");
        delegate->applicationDidFinishLaunching();
        // An assertion rather than an expectation, because the next line uses the pointer.
        ASSERT_NE(delegate->identity(), nullptr);
        EXPECT_TRUE(delegate->identity()->hasIdentityPage());
        EXPECT_TRUE(delegate->windowHost()->window()->isVisible());
        EXPECT_TRUE(run.exits.empty());
        // Together with the next check: the file was set aside under a new name, not left in place
        // or lost.
        EXPECT_FALSE(fs::exists(run.root.path / "campaign.json"));
        EXPECT_TRUE(fs::exists(run.root.path / "campaign.json.unreadable"));
    }
    {
        // No campaign file at all this time, so the identity page opens as on a first start.
        Run run;
        auto delegate = run.make("http://127.0.0.1:9");
        delegate->applicationDidFinishLaunching();
        ASSERT_NE(delegate->identity(), nullptr);
        EXPECT_TRUE(delegate->identity()->hasIdentityPage());
        EXPECT_TRUE(delegate->windowHost()->window()->isVisible());
        saveShot(*delegate->windowHost()->window(), "participant-start-identity-en");
    }
    {
        Run run;
        // Saved before the delegate exists, so the launch finds a campaign with a task and goes
        // straight to the workspace.
        FileCollectionCampaignStore(run.root.path / "campaign.json")
            .save(CampaignFixtures::campaign(CampaignFixtures::task("S1", 1)));
        auto delegate = run.make("http://127.0.0.1:9");
        delegate->applicationDidFinishLaunching();
        ASSERT_NE(delegate->tasks(), nullptr);
        EXPECT_NE(delegate->tasks()->workspace(), nullptr);
        EXPECT_EQ(delegate->lifecycle().state(), SessionLifecycle::workspaceIdle());
        saveShot(*delegate->windowHost()->window(), "participant-start-workspace-en");
        EXPECT_TRUE(run.exits.empty());

        delegate->install();
        TargetWindow target(QGuiApplication::primaryScreen(), new TargetWindowView);
        target.show();
        ASSERT_TRUE(ScreenshotSupport::waitForEvent(target.windowHandle(), QEvent::Expose));
        // The close request is handled when awaitExit() runs the event loop; until then the target
        // window has not reacted.
        sendWindowManagerClose(target);
        // Nothing waits for upload: the request is answered "now".
        EXPECT_EQ(run.awaitExit(), 0);
        EXPECT_TRUE(target.isVisible()) << "the window manager's close only asks";
    }
}

// The order matters: index 0 is the Chinese picture and index 1 the English one, as the loop below
// picks them.
const std::vector<std::string> lackingFunctionShots = {"participant-missing-function-zh",
                                                       "participant-missing-function-en"};

// Started where the scaling library found first opens but lacks
// sws_getContext: the start's own check finds that, and the page names the
// function as well as the file and the package, as the log line does.
void runWithScalingLackingAFunction() {
    QApplication& application = guiTestApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Palette::installLightAppearance(application);
    const TestFolder settings;
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(settings.path.string()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settings.path.string()));
    // The real check runs once, and its finding is handed to each start below, so the pages show
    // what the loader met. If it finds nothing missing, the assertion stops here, before the value
    // is used.
    const std::optional<RequiredLibraries::Missing> found = RequiredLibraries::firstMissing({.video = true});
    ASSERT_TRUE(found) << "the stand-in library was not the one opened";
    // Tells a library that opened but lacks the function from one that could not be opened at all,
    // or from another library missing first.
    EXPECT_EQ(found->function, "sws_getContext") << found->reason;

    for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
        LanguageScope scope(language);
        const bool chinese = language == AppLanguage::chinese;
        Run run;
        auto delegate = run.make("http://127.0.0.1:9", found);
        std::string page;
        // The capture covers the start alone. The status is kept and compared after the capture
        // ends, so a failure message from the test framework does not land in the captured log.
        captureStandardOutput();
        const std::optional<int> status = run.failClosed(*delegate, lackingFunctionShots[chinese ? 0 : 1], page);
        const std::string log = capturedStandardOutput();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(page, chinese ? "无法开始采集|这台电脑上的程序库 libswscale.so.6 缺少采集所需的函数 sws_getContext，"
                                  "采集不会开始。请重新安装软件包 libswscale6（sudo apt install --reinstall "
                                  "libswscale6），然后重新打开 App。"
                                : "Cannot start collection|This computer's library libswscale.so.6 lacks the function "
                                  "sws_getContext, which collection needs, so no collection will start. Reinstall "
                                  "the package libswscale6 (sudo apt install --reinstall libswscale6), then open the "
                                  "app again.");
        EXPECT_EQ(passagesCut(run.shownLines, QString::fromStdString(page),
                              {"libswscale.so.6", "sws_getContext", "libswscale6",
                               "sudo apt install --reinstall libswscale6"}),
                  std::vector<std::string>{});
        // The page says what the log says.
        EXPECT_NE(log.find("libswscale.so.6 has no function sws_getContext"), std::string::npos) << log;
        EXPECT_NE(log.find("package libswscale6"), std::string::npos) << log;
        // Not even the participant window was made before the page.
        EXPECT_EQ(delegate->windowHost(), nullptr);
    }
}

}  // namespace

// Runs in two processes: the parent starts the X server and prepares the library folder, then runs
// this same test by name in a child, which takes the first branch and returns.
TEST(AppDelegateScreenshots, ALibraryThatOpensWithoutAFunctionIsNamedWithThatFunction) {
    if (isTestChild()) {
        runWithScalingLackingAFunction();
        // Failed assertions in the helper return from the helper only, so the failure state is
        // asked here before the child reports that it ran.
        if (!HasFailure()) childRan();
        return;
    }
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    const TestFolder libraries;
    // The loader looks for a library by its file name, so the copy must bear the name the program
    // asks for.
    fs::copy_file(DIVOR_SCALING_LACKING_A_FUNCTION, libraries.path / "libswscale.so.6");
    for (const std::string& name : lackingFunctionShots) fs::remove(ScreenshotSupport::folder() / (name + ".png"));
    // The loader reads LD_LIBRARY_PATH when a process starts, and Qt picks its platform when the
    // application is made, so these settings need a new process. The X server and the library
    // folder are locals of this test and outlast the child.
    EXPECT_EQ(runTestInChild(currentTestName(), {{"DISPLAY", xvfb.displayName()},
                                                 {"QT_QPA_PLATFORM", "xcb"},
                                                 {"LANG", "C.UTF-8"},
                                                 {"LD_LIBRARY_PATH", libraries.path.string()}}),
              0);
    // An image is null when its file is missing or cannot be decoded, so this checks more than
    // that a file exists.
    for (const std::string& name : lackingFunctionShots) {
        EXPECT_FALSE(QImage(QString::fromStdString((ScreenshotSupport::folder() / (name + ".png")).string())).isNull())
            << name;
    }
}

TEST(AppDelegateScreenshots, FailClosedAndTheFirstPagesOnARealXServer) {
    if (isTestChild()) {
        runOnTheXServer();
        if (!HasFailure()) childRan();
        return;
    }
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    // Pictures from an earlier run are removed first, or they would satisfy the check at the end
    // even if the child wrote none. Removing a file that is not there is no error.
    for (const std::string& name : failClosedShots) fs::remove(ScreenshotSupport::folder() / (name + ".png"));
    EXPECT_EQ(runTestInChild(currentTestName(),
                             {{"DISPLAY", xvfb.displayName()},
                              {"QT_QPA_PLATFORM", "xcb"},
                              {"LANG", "C.UTF-8"},
                              {"ZORUZO_DIVOR_SYNTHETIC_CAMERA", "1"}}),
              0);
    for (const std::string& name : failClosedShots) {
        EXPECT_FALSE(QImage(QString::fromStdString((ScreenshotSupport::folder() / (name + ".png")).string())).isNull())
            << name;
    }
}
