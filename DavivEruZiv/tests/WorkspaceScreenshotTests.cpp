// The task workspace on a real X server: the test starts its own Xvfb at
// 1920x1080 and runs itself again there, where it presents the workspace
// at 1420x900 (one scene at 1180x800, where the sidebar is narrower) in every
// card state, upload card case, notice face and footer face, in both
// languages, and writes build/screenshots/workspace-<scene>-<zh|en>.png from
// the server's pixels.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/Services/UploadProblem.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/Workspace/SessionSetupWindowController.h"
#include "DavivEruZiv/Workspace/TaskSidebarView.h"
#include "DavivEruZiv/Workspace/WorkspaceFooterView.h"
#include "DavivEruZiv/Workspace/WorkspaceFormColumn.h"
#include "DavivEruZiv/Workspace/WorkspaceHeaderView.h"
#include "DavivEruZiv/Workspace/WorkspaceLayoutView.h"
#include "DavivEruZiv/Workspace/WorkspaceNoticeView.h"
#include "DavivEruZiv/Workspace/WorkspacePresentation.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewColumn.h"
#include "DavivEruZiv/Workspace/WorkspaceStatusRules.h"
#include "DavivEruZiv/Workspace/WorkspaceStyle.h"
#include "DavivEruZiv/tests/OverviewModes.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"
#include "ScreenshotSupport.h"

namespace {

// The name of an environment variable that marks the child run. Only its presence is tested, so if
// it were already set for the outer run, that run would draw the pages itself and skip the checks
// on the files.
constexpr const char* childRole = "DIVOR_WORKSPACE_SCREENSHOT_CHILD";
const QSize windowSize(1420, 900);

using Tone = CampaignProgressMessage::Tone;
using Date = CardCompletion::Date;

// What a session-setup window would push into its page.
struct Scene {
    // Part of the PNG's file name and the key by which the scene is looked up again in the
    // language of the shot, so it must be unique.
    std::string name;
    // Must be a card of the task's plan, because present() unwraps the looked-up card.
    SessionCode current;
    SessionTaskSnapshot task;
    WorkspaceMode mode;
    bool busy = false;
    // Blocks the sidebar's actions and the form just as busy does. The scenes below all leave it
    // false.
    bool decided = false;
    // Built in the language of the shot.
    std::function<std::vector<TaskCardPresentation>()> cards;
    // Deferred like the cards, because the messages inside are worded when it is called.
    std::function<CampaignProgressPresentation()> upload;
    // Not deferred: its texts are picked while scenes() runs, which is why the scene has to be
    // built again under each language.
    std::optional<WorkspaceFormGate> form;
    // Clicks the notice's copy button once everything is presented, so that the shot shows the
    // button after a click.
    bool pressCopy = false;
    QSize size = windowSize;
};

// A fixed day, so that the lock times shown are the same on every run.
const Date now = CampaignFixtures::day(14);

CardCompletion done(const char* code, const char* id) {
    return CampaignFixtures::completion(code, id, 1, CampaignFixtures::day(9));
}

// Every card state once: done and uploaded, done, waiting on the interval,
// open (the current card), next calendar day, and after a prior card.
std::vector<TaskCardPresentation> mixedCards() {
    // Used only for its plan, which gives the cards. The states below are set by hand and need not
    // follow from this task.
    const SessionTaskSnapshot task = CampaignFixtures::task("S6", 1);
    std::vector<TaskCardPresentation> cards;
    for (const SessionCard& card : task.plan().cards) {
        TaskCardPresentation shown;
        shown.code = card.code;
        // The language is read here, at the call, so this must run inside the language scope of
        // the shot.
        shown.title = Copy::isChinese() ? card.titleChinese : card.titleEnglish;
        shown.dayGroup = card.dayGroup;
        shown.purpose = Copy::isChinese() ? card.purposeChinese : card.purposeEnglish;
        switch (card.code) {
            case SessionCode::s1:
                shown.state = SessionCardState::completed(done("S1", "col_1"));
                shown.uploaded = true;
                break;
            case SessionCode::s3: shown.state = SessionCardState::completed(done("S3", "col_3")); break;
            case SessionCode::s5:
                shown.state = SessionCardState::locked(SessionCardLock::interval(now + std::chrono::minutes(12)));
                break;
            case SessionCode::s6: shown.state = SessionCardState::available(); break;
            case SessionCode::s2:
                shown.state = SessionCardState::locked(SessionCardLock::nextCalendarDay(now + std::chrono::hours(10)));
                break;
            // Every card without a case of its own waits for S2.
            default: shown.state = SessionCardState::locked(SessionCardLock::earlierCard(SessionCode::s2)); break;
        }
        cards.push_back(shown);
    }
    return cards;
}

std::vector<TaskCardPresentation> allDone() {
    std::vector<TaskCardPresentation> cards = mixedCards();
    for (TaskCardPresentation& card : cards) {
        // Takes over the titles and purposes of the mixed list and replaces only state and upload
        // mark. The c_str() pointer is used within this one expression, so even a string returned
        // by value outlives the call.
        card.state = SessionCardState::completed(done(rawValue(card.code).c_str(), "col"));
        card.uploaded = true;
    }
    return cards;
}

// Pending is counted within local, so it must not be larger: 4 local and 2 pending give 2
// uploaded, out of a target of 8. Without an active upload the card has no running transfer to
// show.
CampaignProgressPresentation uploadProgress(int local, int pending,
                                            std::optional<CampaignUploadPresentation> active = {}) {
    CampaignProgressPresentation p;
    p.localCount = local;
    p.uploadedCount = local - pending;
    p.pendingCount = pending;
    p.target = 8;
    p.activeUpload = active;
    return p;
}

CampaignProgressMessage problemNotice(const UploadProblem& problem) {
    CampaignProgressMessage notice{problem.participantExplanation(), Tone::error, std::nullopt};
    // Set afterwards because the braces above fill only the text, the tone and the absent receipt.
    notice.diagnosticsHint = true;
    return notice;
}

// Only the stage and the category vary. Identifier, versions and time are constants, which keeps
// the shots the same from run to run.
DiagnosticReceipt shownReceipt(DiagnosticStage stage, const char* category) {
    return {"3f9a1c0e5b7d4e2a8c6f0b1d2e3a4c5f", stage, category, "1.4.0", "57",
            Date{std::chrono::seconds{1'772'357'400}}, std::nullopt};
}

// Must be called under the language to be shown, since the form texts below are picked at once.
// Names and sizes do not depend on the language, so callers that need only those may call it
// anywhere.
std::vector<Scene> scenes() {
    const WorkspaceFormGate incomplete{Copy::pick("还有 2 项标签未填写，请根据当前预览完成选择。",
                                                  "2 labels remain. Complete them from the current preview."),
                                       {Copy::pick("开合角不符，请先调整后再开始。", "Adjust the hinge before starting."),
                                        Palette::danger()}};
    const WorkspaceFormGate complete{std::nullopt,
                                     {Copy::pick("标签已完整，可以开始", "Labels complete. Ready to start."), Palette::ok()}};
    return {
        {"available-uploading", SessionCode::s6, CampaignFixtures::task("S6", 1), availableOverview(), false, false,
         mixedCards, [] { return uploadProgress(4, 2, CampaignUploadPresentation{3, 4, 10, false}); }, complete},
        {"busy-verifying", SessionCode::s6, CampaignFixtures::task("S6", 1), availableOverview(), true, false,
         mixedCards,
         [] {
             auto p = uploadProgress(4, 2, CampaignUploadPresentation{3, 10, 10, true});
             p.message = CampaignProgressMessage{Copy::Completion::savedInBackground(3), Tone::success, std::nullopt};
             return p;
         },
         complete},
        {"locked-sign-in", SessionCode::s5, CampaignFixtures::task("S5", 1),
         WorkspaceMode::overview(SessionCardState::locked(SessionCardLock::interval(now + std::chrono::minutes(12)))),
         false, false, mixedCards,
         [] {
             auto p = uploadProgress(4, 2);
             p.uploadRequiresSignIn = true;
             // The sidebar's upload card and the notice get the same problem, so the two faces in
             // the shot agree.
             p.uploadProblem = UploadProblem::authorization();
             p.message = problemNotice(UploadProblem::authorization());
             return p;
         },
         complete},
        {"retry-queued", SessionCode::s6, CampaignFixtures::task("S6", 1), availableOverview(), false, false,
         mixedCards,
         [] {
             auto p = uploadProgress(4, 2);
             p.message = CampaignProgressMessage{Copy::pick("准备采集失败，请重试。", "Preparing the session failed. Try again."),
                                                 Tone::error, shownReceipt(DiagnosticStage::session, "network")};
             return p;
         },
         complete, true},
        {"available-server-problem", SessionCode::s6, CampaignFixtures::task("S6", 1), availableOverview(), false,
         false, mixedCards,
         [] {
             auto p = uploadProgress(4, 2);
             p.uploadInterrupted = true;
             p.uploadProblem = UploadProblem::rejected(503);
             p.message = problemNotice(UploadProblem::rejected(503));
             return p;
         },
         complete},
        {"preparation-again", SessionCode::s1, CampaignFixtures::task("S1", 2), WorkspaceMode::preparation(), false,
         false, mixedCards,
         [] {
             auto p = uploadProgress(4, 2);
             p.uploadInterrupted = true;
             p.message =
                 CampaignProgressMessage{"camera engine text", Tone::error,
                                         shownReceipt(DiagnosticStage::cameraPreparation, "camera_permission_denied")};
             return p;
         },
         incomplete},
        {"exiting-preparation", SessionCode::s6, CampaignFixtures::task("S6", 1), WorkspaceMode::preparation(), false,
         false, mixedCards,
         [] {
             auto p = uploadProgress(4, 3, CampaignUploadPresentation{2, 0, 0, false});
             p.isExitingAfterUpload = true;
             return p;
         },
         complete},
        {"completed", SessionCode::s8, CampaignFixtures::task("S8", 1),
         WorkspaceMode::overview(SessionCardState::completed(done("S8", "col_8"))), false, false, allDone,
         [] {
             // All 8 are local and none is pending, so the uploaded count reaches the target of 8.
             auto p = uploadProgress(8, 0);
             p.message = CampaignProgressMessage{Copy::pick("全部 8 组均已上传。", "All 8 sessions are uploaded."),
                                                 Tone::success, std::nullopt};
             return p;
         },
         complete},
        // The narrower sidebar cuts the longer titles; the form asks for the light source.
        {"preparation-narrow", SessionCode::s3, CampaignFixtures::task("S3", 2), WorkspaceMode::preparation(), false,
         false, mixedCards, [] { return uploadProgress(4, 2); }, incomplete, false, QSize(1180, 800)},
        {"fallback-idle", SessionCode::s1, CampaignFixtures::task("S1", 1), availableOverview(), false, false,
         [] { return std::vector<TaskCardPresentation>{}; }, [] { return uploadProgress(0, 0); }, complete},
    };
}

// Pushes one scene into each part of the page. The page must already exist at its size, and the
// scene must have been built in the current language.
void present(WorkspaceLayoutView& page, const Scene& scene) {
    const SessionCard card = scene.task.plan().card(scene.current).value();
    // Called once, so that the sidebar, notice, footer and preview all work from the same upload
    // figures.
    const CampaignProgressPresentation uploads = scene.upload();
    page.header()->apply(card, scene.task, true, scene.busy);
    TaskSidebarView* sidebar = page.sidebar();
    sidebar->setCard(card);
    sidebar->setTask(scene.task);
    sidebar->setTaskCards(scene.cards());
    sidebar->setUploadPresentation(uploads);
    sidebar->setPreparing(scene.mode.isPreparation());
    // The sidebar's actions and the form's fields are never open together: actions need a mode
    // other than preparation, fields need preparation, and busy or decided closes both.
    sidebar->setActionsEnabled(!scene.mode.isPreparation() && !scene.busy && !scene.decided);
    // Comes after all the setters, so that the sidebar is built from the complete scene and not
    // from a mix with the page's first values.
    sidebar->rebuild();
    // As the installed program shows them: its window has the Diagnostics menu.
    page.notice()->apply(card, WorkspaceStatusRules::normalizedStatusMessage(uploads, true));
    const WorkspaceStatusState state{card, scene.mode, scene.busy, scene.decided, uploads, scene.form};
    // The footer is dereferenced unchecked, so each scene must be a state for which the rules give
    // one.
    page.footer()->apply(*WorkspaceStatusRules::footer(state));
    // No camera here: the column shows what it says without a picture.
    page.preview()->apply(nullptr, true,
                          WorkspacePresentation::emptyPreviewMessage(scene.mode, uploads.isExitingAfterUpload, true));
    page.form()->apply(card, {}, true, scene.mode.isPreparation() && !scene.busy && !scene.decided,
                       WorkspacePresentation::formDisabledHint(card, scene.mode, scene.busy), true);
    // Comes last, because the button belongs to the notice applied above.
    if (scene.pressCopy) page.notice()->copyButton()->click();
}

void writeWorkspaceScreenshot(const Scene& scene, AppLanguage language) {
    // Must come before the scene and the page are built, as both pick their texts from the current
    // language.
    LanguageScope scope(language);
    const std::string fileName =
        "workspace-" + scene.name + (language == AppLanguage::chinese ? "-zh.png" : "-en.png");
    // The scene passed in was built outside this language scope, so its form texts may be in the
    // other language. It is built anew and found by name; the fallback only satisfies the lambda's
    // return.
    const Scene shown = [&] {
        for (const Scene& s : scenes()) {
            if (s.name == scene.name) return s;
        }
        return scene;
    }();
    WorkspaceLayoutView page(shown.task.plan().card(shown.current).value(), shown.task,
                             {"1.4.0", "57", "ThinkPad X1 Carbon Gen 11", "Debian GNU/Linux 12 (bookworm)"}, [] {});
    page.setWindowTitle(q(Copy::pick("本次采集准备", "Before this session")));
    page.setGeometry(0, 0, shown.size.width(), shown.size.height());
    page.show();
    page.activateWindow();
    // Until the X server has exposed the window there are no pixels of it to grab. A failed wait
    // leaves only this function, and the caller goes on to the next shot.
    if (!page.windowHandle()->isExposed()) {
        ASSERT_TRUE(ScreenshotSupport::waitForEvent(page.windowHandle(), QEvent::Expose));
    }
    present(page, shown);
    // The form's rebuild leaves its old document to be deleted on a later turn.
    QCoreApplication::processEvents();
    // Paints at once instead of on a later turn, so that the grab below sees the presented scene.
    page.repaint();

    // Reads the window back through the screen, by its window ID, instead of rendering the widget
    // into an image.
    const QPixmap shot = page.screen()->grabWindow(page.winId());
    // A pixmap's size is in device pixels, so this also requires a scale factor of 1.
    ASSERT_EQ(shot.size(), shown.size);
    std::filesystem::create_directories(ScreenshotSupport::folder());
    ASSERT_TRUE(shot.save(q((ScreenshotSupport::folder() / fileName).string())));
}

// The outer run uses this list to remove and check the files, so the names must be put together
// exactly as in writeWorkspaceScreenshot. No language is set here; only names and sizes are read.
std::vector<std::pair<std::string, QSize>> fileNames() {
    std::vector<std::pair<std::string, QSize>> names;
    for (const Scene& scene : scenes()) {
        names.emplace_back("workspace-" + scene.name + "-zh.png", scene.size);
        names.emplace_back("workspace-" + scene.name + "-en.png", scene.size);
    }
    return names;
}

}  // namespace

// The test runs in two processes. The outer one starts the server, clears old files, runs this
// same test on that display and checks the images; the inner one, marked by childRole, only draws
// and saves them.
TEST(WorkspaceScreenshots, EverySceneInBothLanguagesOnARealXServer) {
    if (std::getenv(childRole)) {
        QApplication& application = guiTestApplication();
        // On another platform plugin, such as offscreen, no pixels would come from an X server.
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        Palette::installLightAppearance(application);
        for (const Scene& scene : scenes()) {
            for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
                writeWorkspaceScreenshot(scene, language);
            }
        }
        // Without this return the inner run would start a server and a further run of its own.
        return;
    }
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    // Old images go first, so that a file left by an earlier run cannot pass for a new one. A file
    // that does not exist is no error.
    for (const auto& [name, size] : fileNames()) std::filesystem::remove(ScreenshotSupport::folder() / name);
    // The second argument must stay equal to this test's full name, or the inner run would not
    // select it. A failure here does not stop the test, so the loop below still tells which images
    // are missing.
    EXPECT_EQ(ScreenshotSupport::runSelfOnDisplay(xvfb.displayName(),
                                                  "WorkspaceScreenshots.EverySceneInBothLanguagesOnARealXServer",
                                                  childRole),
              0);
    for (const auto& [name, size] : fileNames()) {
        SCOPED_TRACE(name);
        // A missing or unreadable file gives a null image of size 0x0, which the size check
        // catches.
        const QImage shot(q((ScreenshotSupport::folder() / name).string()));
        ASSERT_EQ(shot.size(), size);
        // The sidebar's brand mark came back from the server: something was drawn.
        EXPECT_EQ(shot.pixelColor(18 + 5, 17 + 17).rgb(), Palette::blue().rgb());
    }
}

namespace {

// Differs from childRole, so that each test's inner run is recognised by its own variable.
constexpr const char* signOutRole = "DIVOR_SIGN_OUT_SCREENSHOT_CHILD";

// Used by the writer, the removal and the check alike, which keeps the three on the same file.
std::string signOutFileName(AppLanguage language) {
    return std::string("workspace-sign-out-question") + (language == AppLanguage::chinese ? "-zh.png" : "-en.png");
}

// The real sheet of a workspace in its participant window, grabbed while it
// is up and then cancelled.
void writeSignOutScreenshot(AppLanguage language) {
    LanguageScope scope(language);
    auto host = std::make_shared<ParticipantWindowHost>();
    TaskWorkspaceContent content;
    content.task = CampaignFixtures::task("S6", 1);
    // Taken from the task itself, so that the card and the task on the page cannot disagree.
    content.card = content.task.card().value();
    content.mode = availableOverview();
    SessionSetupWindowController workspace(content, {}, false,
                                           {"1.4.0", "57", "ThinkPad X1 Carbon Gen 11", "Debian GNU/Linux 12"}, host);
    workspace.show();
    QWidget* window = host->window();
    if (!window->windowHandle()->isExposed()) {
        ASSERT_TRUE(ScreenshotSupport::waitForEvent(window->windowHandle(), QEvent::Expose));
    }
    // Shared by reference with the answer callback, which sets it, and with the poll below, which
    // waits for it.
    bool answered = false;
    // Must be registered before the click, because it answers the next box that opens. It receives
    // the open box, takes the shot and returns the button to press.
    MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
        answered = true;
        if (!box.windowHandle()->isExposed()) {
            // EXPECT is used because the ASSERT macros return without a value, which this lambda's
            // return type does not allow.
            EXPECT_TRUE(ScreenshotSupport::waitForEvent(box.windowHandle(), QEvent::Expose));
        }
        box.repaint();
        const QPixmap shot = box.screen()->grabWindow(box.winId());
        std::filesystem::create_directories(ScreenshotSupport::folder());
        EXPECT_TRUE(shot.save(q((ScreenshotSupport::folder() / signOutFileName(language)).string())));
        // Cancel is found by its object name, which is the same in both languages, unlike its
        // title.
        return box.findChild<QAbstractButton*>("sign-out-cancel");
    });
    window->findChild<QPushButton*>("workspace-sign-out")->click();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // Waits for both: the callback has run, and the box is no longer a child of the window.
        // Leaving earlier would tear down the workspace while the box is still up.
        if (answered && !window->findChild<QMessageBox*>("sign-out-alert")) loop.quit();
    });
    poll.start(20);
    // Ends the wait after 20 seconds, so that a question that never opens fails the check below
    // instead of hanging the run.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(answered);
}

}  // namespace

TEST(WorkspaceScreenshots, TheSignOutQuestionInBothLanguagesOnARealXServer) {
    // The same two-process pattern as the scenes test, under its own variable.
    if (std::getenv(signOutRole)) {
        QApplication& application = guiTestApplication();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        Palette::installLightAppearance(application);
        for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
            writeSignOutScreenshot(language);
        }
        return;
    }
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
        std::filesystem::remove(ScreenshotSupport::folder() / signOutFileName(language));
    }
    EXPECT_EQ(ScreenshotSupport::runSelfOnDisplay(
                  xvfb.displayName(), "WorkspaceScreenshots.TheSignOutQuestionInBothLanguagesOnARealXServer",
                  signOutRole),
              0);
    for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
        SCOPED_TRACE(signOutFileName(language));
        const QImage shot(q((ScreenshotSupport::folder() / signOutFileName(language)).string()));
        // Reports a missing file as such, before its width is judged.
        ASSERT_FALSE(shot.isNull());
        // The box sizes itself to its text, so only a least width is required, not an exact size
        // as for the pages.
        EXPECT_GE(shot.width(), 400) << "not a narrow column";
    }
}

