// The workspace's views on Qt's offscreen platform, found by object name.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>

#include <algorithm>
#include <optional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include <QClipboard>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>

#include "DavivEruZiv/Copy/CameraFailurePresentation.h"
#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Copy/CopyTask.h"
#include "DavivEruZiv/DesignKit/LanguageSelector.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/Workspace/CampaignPresentationBuilder.h"
#include "DavivEruZiv/Workspace/TaskSidebarView.h"
#include "DavivEruZiv/Workspace/WorkspaceFooterView.h"
#include "DavivEruZiv/Workspace/WorkspaceFormColumn.h"
#include "DavivEruZiv/Workspace/WorkspaceHeaderView.h"
#include "DavivEruZiv/Workspace/WorkspaceLayoutView.h"
#include "DavivEruZiv/Workspace/WorkspaceNoticeView.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewColumn.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"

namespace {

// The default task is S3 at attempt 1. Tests that care about the attempt suffix or about another
// current card pass their own code and number.
SessionTaskSnapshot viewedTask(const std::string& sessionCode = "S3", std::int64_t attempt = 1) {
    return CampaignFixtures::task(sessionCode, attempt);
}

// Looks the card up in the plan of the default task, whatever task the test shows. Expected titles
// thus come from the plan itself and are not repeated as literals.
SessionCard planCard(SessionCode code) { return viewedTask().plan().card(code).value(); }

ClientSupportInfo support() { return {"1.4.0", "57", "ThinkPad X1 Carbon Gen 11", "Debian GNU/Linux 12 (bookworm)"}; }

// A shown top-level widget, so that geometry changes reach the views at once.
template <typename View>
struct Shown {
    // The comma operator makes the application exist before the view is constructed, since Qt
    // allows no widget without a QApplication. The inner parentheses keep the two expressions
    // together as one initialiser.
    template <typename... Args>
    explicit Shown(QSize size, Args&&... args) : view((guiTestApplication(), new View(std::forward<Args>(args)...))) {
        // A hidden widget receives its resize event only when it is shown. Setting the size first
        // means the view is laid out at the wanted size from the start.
        view->resize(size);
        view->show();
    }
    // This object owns the view, and the view deletes its children. Pointers to child widgets end
    // with it, and a Shown must not be copied, since both copies would delete the same view.
    ~Shown() { delete view; }
    View* operator->() const { return view; }
    View* view;
};

// Searches all descendants, not only direct children. EXPECT_NE records the name that was not
// found but does not stop the test, so the null pointer is still returned to the caller.
template <typename T = QWidget>
T* named(const QObject* root, const char* name) {
    T* found = root->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Allows one pixel on each value, for frames that come from dividing a width and may round either
// way.
void expectNear(const QRect& actual, const QRect& expected, const char* what) {
    EXPECT_NEAR(actual.x(), expected.x(), 1) << what;
    EXPECT_NEAR(actual.y(), expected.y(), 1) << what;
    EXPECT_NEAR(actual.width(), expected.width(), 1) << what;
    EXPECT_NEAR(actual.height(), expected.height(), 1) << what;
}

// The frames use different origins: content is relative to the page, columns to the content.
// Preview and form are widths only, and with the gap of 16 they add up to the columns' width, as
// in 419 + 16 + 655 = 1090.
struct LayoutCase {
    const char* name;
    QSize page;
    int sidebar;
    QRect content;
    QRect columns;
    int preview;
    int form;
};

}  // namespace

TEST(WorkspaceLayout, PartsTakeTheirFramesAndTheSidebarFollowsThePageWidth) {
    // For the large page the content is 1420 - 286 = 1134 wide and 898 - 70 - 78 = 750 high,
    // between header and footer. The columns lose 22 on each side, 84 above and 8 below, which
    // leaves 1090 by 658. The last two rows sit on either side of the threshold: one more pixel of
    // page widens the sidebar by 26 and so narrows the content from 920 to 895.
    const LayoutCase cases[] = {
        {"large", {1420, 898}, 286, {286, 70, 1134, 750}, {22, 84, 1090, 658}, 419, 655},
        {"small", {900, 620}, 260, {260, 70, 640, 472}, {22, 84, 596, 380}, 330, 250},
        {"at 1180", {1180, 800}, 260, {260, 70, 920, 652}, {22, 84, 876, 560}, 335, 525},
        {"at 1181", {1181, 800}, 286, {286, 70, 895, 652}, {22, 84, 851, 560}, 330, 505},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shown<WorkspaceLayoutView> page(c.page, planCard(SessionCode::s3), viewedTask(), support(), [] {});
        EXPECT_EQ(page->sidebar()->geometry(), QRect(0, 0, c.sidebar, c.page.height()));
        EXPECT_EQ(page->header()->geometry(), QRect(c.sidebar, 0, c.page.width() - c.sidebar, 70));
        EXPECT_EQ(page->footer()->geometry(), QRect(c.sidebar, c.page.height() - 78, c.page.width() - c.sidebar, 78));
        EXPECT_EQ(named(page.view, "workspace-content")->geometry(), c.content);
        auto* host = named(page.view, "workspace-notice-host");
        EXPECT_EQ(host->geometry(), QRect(22, 8, c.content.width() - 44, 70));
        // The notice is a child of the host, so its geometry is in the host's coordinates and must
        // equal rect(), which starts at 0, 0.
        EXPECT_EQ(page->notice()->geometry(), host->rect()) << "the notice fills its host";
        EXPECT_EQ(named(page.view, "workspace-columns")->geometry(), c.columns);
        expectNear(page->preview()->geometry(), QRect(0, 0, c.preview, c.columns.height()), "preview");
        expectNear(page->form()->geometry(), QRect(c.preview + 16, 0, c.form, c.columns.height()), "form");
        // QRect::right() is x + width - 1, hence the - 1 here. This edge is exact although the
        // widths above may be off by one: a rounded pixel goes to the form and leaves no gap at
        // the right.
        EXPECT_EQ(page->form()->geometry().right(), c.columns.width() - 1) << "the form takes the rest";
        // The sidebar makes its children only once it has a width, so finding the list shows that
        // the page had given it one.
        EXPECT_NE(page->sidebar()->findChild<QScrollArea*>("formal-task-list"), nullptr) << "built at its width";
    }
}

TEST(WorkspaceLayout, ResizingAcrossTheThresholdMovesEverything) {
    Shown<WorkspaceLayoutView> page({1420, 898}, planCard(SessionCode::s3), viewedTask(), support(), [] {});
    // Goes from well above the threshold to exactly 1180, the widest page that still has the
    // narrow sidebar. The height stays the same, so only the width can cause the change.
    page->resize(1180, 898);
    EXPECT_EQ(page->sidebar()->width(), 260);
    EXPECT_EQ(page->header()->x(), 260);
    // The button keeps 15 on each side, so 260 - 30 = 230. At the old width it would be 286 - 30 =
    // 256.
    EXPECT_EQ(named(page.view, "formal-task-sidebar")->findChild<QWidget*>("workspace-sign-out")->width(), 230)
        << "the sidebar was rebuilt at its new width";
}

TEST(WorkspaceHeader, HeadingAttemptAndUpdateButton) {
    LanguageScope english(AppLanguage::english);
    int updates = 0;
    Shown<WorkspaceHeaderView> header({1134, 70}, [] {});
    // The last two arguments are whether the update button is offered and whether the workspace is
    // busy. The calls in this test cover hidden, shown but disabled, and shown and enabled.
    header->apply(planCard(SessionCode::s2), viewedTask("S2", 2), false, true);
    EXPECT_EQ(header->eyebrow()->text(), q(Copy::Setup::sessionMeta(planCard(SessionCode::s2))));
    // The suffix needs two things: an attempt above 1, and a header that shows the task's own
    // card. The two later calls each take one of them away and expect the bare heading.
    EXPECT_EQ(header->heading()->text(), q(Copy::Task::cardHeading(planCard(SessionCode::s2)) + " (attempt 2)"));
    // The tooltip is passed through convertFromPlainText so that Qt escapes the text and wraps
    // long lines.
    EXPECT_EQ(header->heading()->toolTip(), Qt::convertFromPlainText(header->heading()->text(), Qt::WhiteSpaceNormal));
    EXPECT_TRUE(header->updateButton()->isHidden()) << "hidden whatever the busy state";
    // Laid out from the right edge: 22 of margin, then 146 of selector, so it starts at 966. The
    // heading ends 14 before that, at 952, while the update button is hidden.
    EXPECT_EQ(header->selector()->geometry(), QRect(1134 - 22 - 146, 20, 146, 30));
    EXPECT_EQ(header->heading()->geometry().right() + 1, 1134 - 22 - 146 - 14);

    header->apply(planCard(SessionCode::s3), viewedTask("S2", 2), true, true);
    EXPECT_EQ(header->heading()->text(), q(Copy::Task::cardHeading(planCard(SessionCode::s3)))) << "another card";
    EXPECT_FALSE(header->updateButton()->isHidden());
    EXPECT_FALSE(header->updateButton()->isEnabled());
    EXPECT_EQ(header->updateButton()->text(), "Check for Updates");
    EXPECT_EQ(header->updateButton()->objectName(), "workspace-check-updates");
    // The tooltip explains why the button is disabled. It has to be empty again once the button is
    // enabled, which the third call checks.
    EXPECT_EQ(header->updateButton()->toolTip(),
              Qt::convertFromPlainText("Updates are paused during collection or upload. Try again after the current "
                                       "operation finishes.",
                                       Qt::WhiteSpaceNormal));
    // With the button shown, it sits 10 to the left of the selector: 966 - 10 - 116 = 840.
    EXPECT_EQ(header->updateButton()->geometry(), QRect(1134 - 22 - 146 - 10 - 116, 20, 116, 30));

    header->apply(planCard(SessionCode::s2), viewedTask("S2", 1), true, false);
    EXPECT_EQ(header->heading()->text(), q(Copy::Task::cardHeading(planCard(SessionCode::s2))));
    EXPECT_TRUE(header->updateButton()->isEnabled());
    EXPECT_TRUE(header->updateButton()->toolTip().isEmpty());
    header->updateButton()->click();  // no callback yet: nothing happens
    // The callback is assigned after a click that had none, so the handler must look at onUpdate
    // at the time of the click and cope with an empty one.
    header->onUpdate = [&] { ++updates; };
    header->updateButton()->click();
    EXPECT_EQ(updates, 1);
}

// With only a keyboard: Tab reaches "Check for Updates" and then the two
// language segments, left to right as drawn, and each shows that it has the
// focus. A hidden update button is no stop.
TEST(WorkspaceHeader, TheKeyboardReachesTheUpdateButtonAndTheLanguageSwitchWithRings) {
    LanguageScope english(AppLanguage::english);
    for (const bool showsUpdate : {true, false}) {
        SCOPED_TRACE(showsUpdate ? "installed" : "from the build tree");
        Shown<WorkspaceHeaderView> header({1134, 70}, [] {});
        header->apply(planCard(SessionCode::s3), viewedTask("S3", 1), showsUpdate, false);
        header->activateWindow();
        // QApplication::focusWidget() names a widget only while its window is the active one, so
        // the header is made active before the walk begins.
        QApplication::setActiveWindow(header.view);
        header->setFocus();
        std::vector<std::string> stops;
        // Four turns are enough: at most three stops and then the return to the first one, which
        // ends the loop. A further stop would be added to the list and fail the comparison below.
        for (int stop = 0; stop < 4; ++stop) {
            QWidget* before = QApplication::focusWidget() ? QApplication::focusWidget() : header.view;
            // Pictures the widget while it still has the focus, to be compared with a picture
            // taken once Tab has moved on. The first turn starts on the header itself, which is
            // not a stop and gets no picture.
            const QImage withFocus = before == header.view ? QImage() : before->grab().toImage();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            // sendEvent() delivers the key before it returns, so the focus has already moved when
            // the next line asks for it.
            QCoreApplication::sendEvent(before, &press);
            QWidget* focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            if (!stops.empty() && focused->objectName().toStdString() == stops.front()) break;
            stops.push_back(focused->objectName().toStdString());
            if (before != header.view) {
                EXPECT_NE(before->grab().toImage(), withFocus) << before->objectName().toStdString()
                                                            << " looks the same with and without the focus";
            }
        }
        const std::vector<std::string> expected =
            showsUpdate ? std::vector<std::string>{"workspace-check-updates", "language-chinese", "language-english"}
                        : std::vector<std::string>{"language-chinese", "language-english"};
        EXPECT_EQ(stops, expected);
    }
    // As the header is at 900x620, "Check for Updates" with the keyboard, in
    // both languages: build/screenshots/workspace-header-update-focus-<zh|en>.png.
    const std::filesystem::path shots = std::filesystem::path(DIVOR_BINARY_DIR) / "screenshots";
    // QImage and QPixmap do not create directories when they save. This call does nothing when the
    // directory is already there.
    std::filesystem::create_directories(shots);
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::chinese}) {
        LanguageScope scope(language);
        Shown<WorkspaceHeaderView> header({640, 70}, [] {});
        header->apply(planCard(SessionCode::s3), viewedTask("S3", 1), true, false);
        QApplication::setActiveWindow(header.view);
        // Gives the focus with the reason Tab would give, because the picture is meant to show the
        // button as a keyboard user meets it.
        header->updateButton()->setFocus(Qt::TabFocusReason);
        const std::string name = std::string("workspace-header-update-focus-") +
                                 (language == AppLanguage::chinese ? "zh" : "en") + ".png";
        // save() reports a failed write only through its return value, so it is checked and the
        // file name is given with the failure.
        EXPECT_TRUE(header->grab().save(QString::fromStdString((shots / name).string()))) << name;
    }
}

namespace {

// Only the stage and the category vary. The id, the versions and the time are fixed, so the
// expected "Error ID: evt-42" and the copied text come out the same in every run.
DiagnosticReceipt receipt(DiagnosticStage stage, std::string category) {
    return {"evt-42", stage, std::move(category), "1.4.0", "57",
            DiagnosticReceipt::Date{std::chrono::seconds{1'772'357'400}}, std::nullopt};
}

CampaignProgressMessage notice(std::string text, CampaignProgressMessage::Tone tone,
                               std::optional<DiagnosticReceipt> diagnostic = std::nullopt) {
    return {std::move(text), tone, std::move(diagnostic)};
}

// The expected text is a function because the table is built during static initialisation, before
// a test has chosen its language. Calling it inside the test makes the words in the right one. An
// empty icon name stands for the purpose line, shown when there is no notice.
struct NoticeCase {
    std::string name;
    std::optional<CampaignProgressMessage> message;
    QString viewName;
    QString iconName;
    QString glyph;
    std::function<std::string()> text;
    bool button;
};

void PrintTo(const NoticeCase& c, std::ostream* out) { *out << c.name; }

using Tone = CampaignProgressMessage::Tone;

// The rows follow the choices one by one. A blank message counts as none, even with a receipt.
// Success drops its receipt. An error with a receipt gets the button and an id line. The camera's
// own text replaces the message only when the stage is cameraPreparation and the category is a
// known capture reason; each of the last two rows breaks one of these conditions.
const std::vector<NoticeCase> noticeCases = {
    {"NoNoticeShowsThePurpose", std::nullopt, "workspace-purpose-message", "", "i",
     [] { return Copy::Setup::purposeLine(planCard(SessionCode::s3)); }, false},
    {"ABlankErrorWithReceiptShowsThePurpose",
     notice(" \n \n", Tone::error, receipt(DiagnosticStage::session, "network")), "workspace-purpose-message", "", "i",
     [] { return Copy::Setup::purposeLine(planCard(SessionCode::s3)); }, false},
    {"SuccessNeverShowsItsReceipt", notice(" Saved. ", Tone::success, receipt(DiagnosticStage::upload, "network")),
     "workspace-status-message", "workspace-status-success", QStringLiteral("\u2713"), [] { return std::string("Saved."); },
     false},
    {"ErrorWithoutReceipt", notice("Upload failed.\nTry later.", Tone::error), "workspace-status-message",
     "workspace-status-error", "!", [] { return std::string("Upload failed.\nTry later."); }, false},
    {"CameraPreparationReceiptShowsTheCameraText",
     notice("raw engine text", Tone::error, receipt(DiagnosticStage::cameraPreparation, "camera_permission_denied")),
     "workspace-status-message", "workspace-status-error", "!",
     [] {
         // The raw message is expected to vanish completely. The text is taken from the failure's
         // presentation, with the id on a line of its own.
         return CameraFailurePresentation::text(CaptureErrorReason::cameraPermissionDenied) + "\nError ID: evt-42";
     },
     true},
    {"CameraPreviewReceiptKeepsTheNoticeText",
     notice("Preview failed.", Tone::error, receipt(DiagnosticStage::cameraPreview, "camera_permission_denied")),
     "workspace-status-message", "workspace-status-error", "!",
     [] { return std::string("Preview failed.\nError ID: evt-42"); }, true},
    {"ACategoryThatIsNoCaptureReasonKeepsTheNoticeText",
     notice("Prepare failed.", Tone::error, receipt(DiagnosticStage::cameraPreparation, "camera_selection")),
     "workspace-status-message", "workspace-status-error", "!",
     [] { return std::string("Prepare failed.\nError ID: evt-42"); }, true},
};

class WorkspaceNoticeFaces : public testing::TestWithParam<NoticeCase> {};

// Applies one notice and checks names, texts, colours and frames together, since they all follow
// from the same choice of face.
TEST_P(WorkspaceNoticeFaces, Case) {
    const NoticeCase& c = GetParam();
    LanguageScope english(AppLanguage::english);
    Shown<WorkspaceNoticeView> view({1090, 70});
    view->apply(planCard(SessionCode::s3), c.message);
    EXPECT_EQ(view->objectName(), c.viewName);
    EXPECT_EQ(view->icon()->objectName(), c.iconName);
    EXPECT_EQ(view->glyph()->text(), c.glyph);
    EXPECT_EQ(view->text()->text(), q(c.text()));
    EXPECT_EQ(view->text()->toolTip(), Qt::convertFromPlainText(q(c.text()), Qt::WhiteSpaceNormal));
    EXPECT_EQ(view->copyButton()->isHidden(), !c.button);
    // The button and the kept receipt go together: there is a receipt to copy exactly when the
    // button is offered.
    EXPECT_EQ(view->receipt().has_value(), c.button);
    EXPECT_EQ(view->copyButton()->text(), "Copy diagnostics");
    EXPECT_EQ(view->copyButton()->accessibleName(), "Copy diagnostics");
    // The expected accent is worked out from the icon's name: none means the blue purpose line,
    // the success icon green, and otherwise the danger colour.
    const QColor accent = c.iconName.isEmpty()                         ? Palette::blue()
                          : c.iconName == "workspace-status-success" ? Palette::ok()
                                                                      : Palette::danger();
    EXPECT_EQ(view->icon()->backgroundColor(), accent);
    // rgb() leaves out the alpha, so the border's hue is compared on its own. Its opacity is
    // checked next, with a small tolerance because a colour stores alpha in steps.
    EXPECT_EQ(view->borderColor().rgb(), accent.rgb());
    EXPECT_NEAR(view->borderColor().alphaF(), 0.25, 0.01);
    // With the button, the button ends at 1090 - 12 = 1078 and starts at 948, and the text stops
    // 12 before it, at 936. Without it the text may run on to 1078.
    if (c.button) {
        EXPECT_EQ(view->copyButton()->geometry().width(), 130);
        EXPECT_EQ(view->copyButton()->geometry().right() + 1, 1090 - 12);
        EXPECT_EQ(view->text()->geometry().right() + 1, view->copyButton()->x() - 12);
    } else {
        EXPECT_EQ(view->text()->geometry().right() + 1, 1090 - 12);
    }
    EXPECT_EQ(view->text()->x(), 42);
    // Whatever the number of lines, the text must stay between 8 and 62 of the 70 pixels.
    EXPECT_GE(view->text()->y(), 8);
    EXPECT_LE(view->text()->geometry().bottom() + 1, 70 - 8);
}

INSTANTIATE_TEST_SUITE_P(Workspace, WorkspaceNoticeFaces, testing::ValuesIn(noticeCases),
                         [](const testing::TestParamInfo<NoticeCase>& c) { return c.param.name; });

}  // namespace

TEST(WorkspaceNotice, CopyPutsTheReceiptOnTheClipboardUntilTheNextApply) {
    LanguageScope english(AppLanguage::english);
    Shown<WorkspaceNoticeView> view({1090, 70});
    const DiagnosticReceipt shown = receipt(DiagnosticStage::upload, "network");
    view->apply(planCard(SessionCode::s3), notice("Upload failed.", Tone::error, shown));
    // Puts other text on the clipboard first, so that the check below cannot pass on something
    // left there earlier.
    QGuiApplication::clipboard()->setText("something else");
    view->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), q(shown.copyText()));
    EXPECT_EQ(view->copyButton()->text(), "Copied");
    EXPECT_EQ(view->copyButton()->accessibleName(), "Copy diagnostics") << "the label is left as it was";

    std::vector<DiagnosticReceipt> copied;
    // From here on the callback receives the receipt. The rest of the test counts its calls and no
    // longer reads the clipboard.
    view->copyDiagnostic = [&](const DiagnosticReceipt& r) { copied.push_back(r); };
    LanguageScope chinese(AppLanguage::chinese);
    // Applying even the same receipt again puts the button back from "Copied" to its normal title,
    // now in the language in force at this moment.
    view->apply(planCard(SessionCode::s3), notice("上传失败。", Tone::error, shown));
    EXPECT_EQ(view->copyButton()->text(), "复制诊断信息");
    view->copyButton()->click();
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0], shown);
    EXPECT_EQ(view->copyButton()->text(), "已复制");

    view->apply(planCard(SessionCode::s3), notice("Saved.", Tone::success, shown));
    // A success notice hides the button, so it is shown by force. The click must still do nothing,
    // because the view has dropped the receipt and not merely hidden the button.
    view->copyButton()->setVisible(true);
    view->copyButton()->click();
    EXPECT_EQ(copied.size(), 1u) << "no receipt kept on a success notice";
}

namespace {

// Cards with S1 completed on day 9, seen on day 11. The id "col_a" appears both in the completion
// and in the list of completed collections and has to match. The row tests see S1 done, S3 ready
// and S5 still waiting.
std::vector<TaskCardPresentation> builtCards() {
    CollectionCampaign c = CampaignFixtures::campaign(
        viewedTask(), {CampaignFixtures::completion("S1", "col_a", 1, CampaignFixtures::day(9))});
    c.completedCollectionIDs = {"col_a"};
    return CampaignPresentationBuilder::cards(c, CampaignFixtures::day(11));
}

// What a row shows to the eye. All fields are empty when the row does not exist.
struct RowShown {
    QString badge;
    QString status;
    QColor statusColor;
};

RowShown rowOf(const QWidget* sidebar, SessionCode code) {
    auto* row = sidebar->findChild<QWidget*>(q("setup-task-" + rawValue(code)));
    if (!row) return {};
    auto* badge = row->findChild<QWidget*>("design-circle-badge");
    RowShown shown;
    shown.badge = badge->findChild<SingleLineLabel*>()->text();
    // Looks only at direct children, since the badge holds a label of its own whose number would
    // otherwise be taken for the status. The title is excluded by its name.
    for (auto* label : row->findChildren<SingleLineLabel*>(Qt::FindDirectChildrenOnly)) {
        if (label->objectName() != "setup-task-title") {
            shown.status = label->text();
            shown.statusColor = label->textColor();
        }
    }
    return shown;
}

}  // namespace

TEST(TaskSidebar, RowsShowEveryCardWithItsBadgeAndState) {
    LanguageScope english(AppLanguage::english);
    Shown<TaskSidebarView> sidebar({286, 898}, planCard(SessionCode::s3), viewedTask(), support());
    sidebar->setTaskCards(builtCards());
    // Rows are looked up only after this call. A rebuild replaces the sidebar's children, so
    // widgets found before it must not be used afterwards.
    sidebar->rebuild();

    EXPECT_EQ(sidebar->findChildren<QWidget*>("design-circle-badge").size(), 8);
    const auto titles = sidebar->findChildren<WrappingLabel*>("setup-task-title");
    ASSERT_EQ(titles.size(), 8);
    EXPECT_EQ(titles[0]->text(), q("S1 · " + planCard(SessionCode::s1).titleEnglish));
    for (const SessionCode code : allSessionCodes) {
        EXPECT_NE(sidebar->findChild<QWidget*>(q("setup-task-" + rawValue(code))), nullptr) << rawValue(code);
    }
    auto* current = named(sidebar.view, "setup-task-S3-current");
    // The current card's row sits inside a container and fills it, so its geometry in the
    // container equals the container's own rect().
    EXPECT_EQ(current->findChild<QWidget*>("setup-task-S3")->geometry(), current->rect());
    // The container is inset by 4 on each side, hence the width less 8. Its y is taken from
    // itself, because it depends on the headings and rows above.
    EXPECT_EQ(current->geometry(), QRect(4, current->y(), named(sidebar.view, "formal-task-list-document")->width() - 8, 44));
    // The dot matches one character, enough for S1 to S8. Exactly one row may be marked as
    // current.
    EXPECT_EQ(sidebar->findChildren<QWidget*>(QRegularExpression("^setup-task-S.-current$")).size(), 1);

    const RowShown s1 = rowOf(sidebar.view, SessionCode::s1);
    EXPECT_EQ(s1.badge, QStringLiteral("\u2713"));
    EXPECT_EQ(s1.status, "Done");
    EXPECT_EQ(s1.statusColor, Palette::ok());
    const RowShown s3 = rowOf(sidebar.view, SessionCode::s3);
    EXPECT_EQ(s3.badge, "3");
    EXPECT_EQ(s3.status, "Ready");
    EXPECT_EQ(s3.statusColor, Palette::blue());
    const RowShown s5 = rowOf(sidebar.view, SessionCode::s5);
    EXPECT_EQ(s5.badge, "5");
    EXPECT_EQ(s5.status, "After prior");
    EXPECT_EQ(s5.statusColor, Palette::sub());
    EXPECT_EQ(named<SingleLineLabel>(sidebar.view, "workspace-progress-count")->text(), "1 / 8");
}

// No cards are set, so the rows come from the plan alone. The current card is open and all others
// wait, even those before it, because nothing says that they were completed.
TEST(TaskSidebar, WithoutCardsItListsThePlanWithTheCurrentCardOpen) {
    LanguageScope chinese(AppLanguage::chinese);
    Shown<TaskSidebarView> sidebar({286, 898}, planCard(SessionCode::s5), viewedTask("S5"), support());
    for (const SessionCode code : allSessionCodes) {
        const RowShown row = rowOf(sidebar.view, code);
        SCOPED_TRACE(rawValue(code));
        // Dropping the first character turns "S5" into the "5" expected in the badge.
        EXPECT_EQ(row.badge, q(rawValue(code)).mid(1));
        EXPECT_EQ(row.status, code == SessionCode::s5 ? "可采集" : "待前序完成");
    }
    EXPECT_EQ(named<SingleLineLabel>(sidebar.view, "workspace-progress-count")->text(), "0 / 8");
}

// The cards say that S1 is completed while the task is its second attempt. The row changes to open
// only in preparation; the progress count must not go down with it.
TEST(TaskSidebar, ACompletedCardPreparedAgainShowsAsOpen) {
    LanguageScope english(AppLanguage::english);
    Shown<TaskSidebarView> sidebar({286, 898}, planCard(SessionCode::s1), viewedTask("S1", 2), support());
    sidebar->setTaskCards(builtCards());
    sidebar->rebuild();
    EXPECT_EQ(rowOf(sidebar.view, SessionCode::s1).status, "Done") << "only while preparing";
    sidebar->setPreparing(true);
    sidebar->rebuild();
    EXPECT_EQ(rowOf(sidebar.view, SessionCode::s1).badge, "1");
    EXPECT_EQ(rowOf(sidebar.view, SessionCode::s1).status, "Ready");
    EXPECT_EQ(named<SingleLineLabel>(sidebar.view, "workspace-progress-count")->text(), "1 / 8")
        << "the count reads the states, not the rows";
}

TEST(TaskSidebar, DayGroupsGetHeadingsThatCountTheirCards) {
    LanguageScope english(AppLanguage::english);
    Shown<TaskSidebarView> sidebar({286, 1400}, planCard(SessionCode::s3), viewedTask(), support());
    const auto headings = sidebar->findChildren<WrappingLabel*>("setup-task-group");
    const TaskPlan plan = viewedTask().plan();
    // Builds the expected headings by walking the plan in order and adding one whenever the text
    // changes. The count in a heading covers the whole group, not just the cards met so far.
    std::vector<std::string> expected;
    for (const SessionCard& card : plan.cards) {
        const std::string heading = Copy::Setup::sidebarGroupLabel(
            card.dayGroup, std::count_if(plan.cards.begin(), plan.cards.end(),
                                         [&](const SessionCard& other) { return other.dayGroup == card.dayGroup; }));
        if (expected.empty() || expected.back() != heading) expected.push_back(heading);
    }
    ASSERT_EQ(headings.size(), static_cast<qsizetype>(expected.size()));
    // The last check reads the second heading, so a plan with a single day would not do for this
    // test.
    ASSERT_GE(headings.size(), 2);
    for (qsizetype i = 0; i < headings.size(); ++i) EXPECT_EQ(headings[i]->text(), q(expected[static_cast<std::size_t>(i)]));
    EXPECT_EQ(headings[0]->y(), 2);
    // Before the second heading: the first heading, its run of rows and an extra 8.
    const auto firstRun = std::find_if(plan.cards.begin(), plan.cards.end(),
                                       [&](const SessionCard& card) { return card.dayGroup != plan.cards[0].dayGroup; }) -
                          plan.cards.begin();
    // Each row takes 50: its height of 44 and a gap of 6. With a run of three rows the second
    // heading would start at 2 + height + 8 + 150 + 8. The sum holds only while no title in that
    // run makes its row grow.
    EXPECT_EQ(headings[1]->y(), 2 + headings[0]->height() + 8 + 50 * firstRun + 8);
}

TEST(TaskSidebar, ServerTextsAndToolTipsStayPlainText) {
    SessionTaskSnapshot marked = viewedTask();
    // Both tags and a bare ampersand are used, so a label that reads its text as markup, or
    // escapes it twice, would show something else.
    marked.participantLabel = "<b>P007</b> & co";
    marked.batch = "<i>阶段1</i>";
    Shown<TaskSidebarView> sidebar({286, 898}, planCard(SessionCode::s3), marked,
                                   ClientSupportInfo{"1.4.0", "57", "<u>Model</u> & Co", "Debian 12"});
    QStringList values;
    for (auto* label : sidebar->findChildren<SingleLineLabel*>("workspace-profile-value")) values << label->text();
    EXPECT_EQ(values, (QStringList{"<b>P007</b> & co", "<i>阶段1</i>", q(Copy::Task::dayGroup(SessionDayGroup::day1))}));
    const auto supportValues = sidebar->findChildren<SingleLineLabel*>("workspace-support-value");
    // The next lines read the second value, the computer model, so the number of values is
    // asserted first.
    ASSERT_EQ(supportValues.size(), 3);
    EXPECT_EQ(supportValues[1]->text(), "<u>Model</u> & Co");
    EXPECT_EQ(supportValues[1]->toolTip(), Qt::convertFromPlainText("<u>Model</u> & Co", Qt::WhiteSpaceNormal));
    // The line before compares with the same Qt helper. This one looks for the escaped tag itself,
    // so the escaping is proven without it.
    EXPECT_TRUE(supportValues[1]->toolTip().contains("&lt;u&gt;")) << "shown as written, not as markup";
}

// With no cards the total is zero, so there is no fraction to draw: the count reads "0 / 0" and
// the track has no fill widget at all. The header card still comes from the default plan.
TEST(TaskSidebar, AnEmptyPlanCountsZeroOfZero) {
    SessionTaskSnapshot empty = viewedTask();
    empty.cards.clear();
    Shown<TaskSidebarView> sidebar({286, 898}, planCard(SessionCode::s3), empty, support());
    EXPECT_EQ(named<SingleLineLabel>(sidebar.view, "workspace-progress-count")->text(), "0 / 0");
    EXPECT_EQ(named(sidebar.view, "formal-task-list-document")->height(), 8);
    EXPECT_EQ(named(sidebar.view, "design-fraction-track")->findChild<QWidget*>("design-fraction-fill"), nullptr);
}

TEST(TaskSidebar, TheRowsGiveWayToTheListsScrollBar) {
    Shown<TaskSidebarView> sidebar({286, 500}, planCard(SessionCode::s3), viewedTask(), support());
    auto* list = named<QScrollArea>(sidebar.view, "formal-task-list");
    // This local hides the function support() for the rest of the test, so the sidebar has to be
    // created above it.
    const QWidget* support = named(sidebar.view, "workspace-support-info");
    EXPECT_EQ(list->geometry().bottom() + 1, support->y() - 8) << "never under the support card";
    // What remains of 500 is 121: 227 go to the parts above the list, 58 to the sign-out button
    // and 94 to the support card, which is 86 high with a gap of 8.
    EXPECT_EQ(list->height(), 500 - 227 - 58 - 94);
    EXPECT_EQ(list->verticalScrollBar()->sizeHint().width(), 10);
    // The document gives up 16 for margins and 10 for the scroll bar, leaving 260, so no row runs
    // under the bar.
    EXPECT_EQ(named(sidebar.view, "formal-task-list-document")->width(), 286 - 16 - 10);
    EXPECT_EQ(list->verticalScrollBar()->value(), 0);
}

TEST(TaskSidebar, BuildsOnlyOnAChangeOfSizeAndNeverAtZeroWidth) {
    // The sidebar is a child of a plain window here, so that it can be given a width of zero. The
    // window deletes it at the end.
    Shown<QWidget> window({400, 900});
    auto* sidebar = new TaskSidebarView(planCard(SessionCode::s3), viewedTask(), support(), window.view);
    sidebar->setGeometry(0, 0, 0, 898);
    sidebar->show();
    EXPECT_TRUE(sidebar->findChildren<QWidget*>().isEmpty());
    sidebar->resize(286, 898);
    // QPointer turns null when its widget is deleted, so the later comparisons never use a
    // dangling address.
    QPointer<QWidget> signOut = named(sidebar, "workspace-sign-out");
    sidebar->resize(286, 898);
    EXPECT_EQ(sidebar->findChild<QWidget*>("workspace-sign-out"), signOut.data()) << "same size, no rebuild";
    // Only the height changes. That has to rebuild as well, because the sign-out button and the
    // cards are placed from the bottom edge.
    sidebar->resize(286, 700);
    EXPECT_NE(sidebar->findChild<QWidget*>("workspace-sign-out"), signOut.data());
    EXPECT_EQ(sidebar->findChild<QWidget*>("workspace-sign-out")->geometry(), QRect(15, 700 - 44, 256, 30));
}

TEST(TaskSidebar, SignOutActsOnlyWhileActionsAreEnabled) {
    int signOuts = 0;
    Shown<TaskSidebarView> sidebar({286, 898}, planCard(SessionCode::s3), viewedTask(), support());
    sidebar->onSignOut = [&] { ++signOuts; };
    ZoruzoButton* button = sidebar->logout();
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isEnabled());
    // Enables the button behind the sidebar's back. The click must still be refused, which means
    // that the handler asks the sidebar's own flag and does not trust the state of the button.
    button->setEnabled(true);
    button->click();
    EXPECT_EQ(signOuts, 0) << "an enabled button while actions are disabled";
    sidebar->setActionsEnabled(true);
    sidebar->rebuild();
    EXPECT_TRUE(sidebar->logout()->isEnabled());
    // Fetches the button again, because the rebuild has replaced the one held in the local
    // variable.
    sidebar->logout()->click();
    EXPECT_EQ(signOuts, 1);
    EXPECT_EQ(sidebar->logout()->objectName(), "workspace-sign-out");
}

// A wrapping label shows all its lines: the text as set needs no more
// height than the label has.
bool showsWhole(const WrappingLabel* label) {
    // Lays the text out once more with the label's own typesetting and width. The extra pixel
    // allows for document heights that are fractions while widgets have whole ones.
    QTextDocument document;
    WrappingLabel::typeset(document, label->styledText());
    document.setTextWidth(label->width());
    return document.size().height() <= label->height() + 1;
}

// S3 and S4 share the start of their titles ("Time variation A", "… B"):
// wrapped whole in their rows, with their codes in front and their marks at
// the end, they read apart in both languages.
TEST(TaskSidebar, TitlesThatShareTheirStartStayApartWhole) {
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::chinese}) {
        LanguageScope scope(language);
        // Uses the narrow width, where the titles have the least room beside their status.
        Shown<TaskSidebarView> sidebar({260, 898}, planCard(SessionCode::s3), viewedTask(), support());
        sidebar->setTaskCards(builtCards());
        sidebar->rebuild();
        // Gives null for an absent row or title, which the ASSERT below turns into a failure
        // before either pointer is used.
        const auto title = [&](SessionCode code) {
            auto* row = sidebar->findChild<QWidget*>(q("setup-task-" + rawValue(code)));
            return row ? row->findChild<WrappingLabel*>("setup-task-title") : nullptr;
        };
        WrappingLabel* s3 = title(SessionCode::s3);
        WrappingLabel* s4 = title(SessionCode::s4);
        ASSERT_TRUE(s3 && s4);
        const bool chinese = language == AppLanguage::chinese;
        EXPECT_EQ(s3->text(), q("S3 · " + (chinese ? planCard(SessionCode::s3).titleChinese
                                                     : planCard(SessionCode::s3).titleEnglish)));
        EXPECT_EQ(s4->text(), q("S4 · " + (chinese ? planCard(SessionCode::s4).titleChinese
                                                     : planCard(SessionCode::s4).titleEnglish)));
        EXPECT_TRUE(showsWhole(s3)) << s3->text().toStdString();
        EXPECT_TRUE(showsWhole(s4)) << s4->text().toStdString();
        EXPECT_EQ(s3->toolTip(), Qt::convertFromPlainText(s3->text(), Qt::WhiteSpaceNormal));
    }
}

namespace {

// Every card's title in the sidebar's narrower and wider column, next to the
// widest status a row shows ("After prior" / "待前序完成").
struct WholeTitleCase {
    // The name becomes part of the test's name, so it may hold only letters, digits and
    // underscores.
    std::string name;
    AppLanguage language;
    int sidebarWidth;
};

void PrintTo(const WholeTitleCase& c, std::ostream* out) { *out << c.name; }

const WholeTitleCase wholeTitleCases[] = {
    {"English_wide", AppLanguage::english, 286},
    {"English_narrow", AppLanguage::english, 260},
    {"Chinese_wide", AppLanguage::chinese, 286},
    {"Chinese_narrow", AppLanguage::chinese, 260},
};

class TaskSidebarTitles : public testing::TestWithParam<WholeTitleCase> {};

}  // namespace

// A title too long for one line wraps inside its row, which grows when the
// lines need more than its 44; no word of it is lost, the badge and the
// title stay centred in it, clear of the state, and the rows of a day follow
// each other 6 apart.
TEST_P(TaskSidebarTitles, EveryTitleShowsWholeInItsRow) {
    const WholeTitleCase& c = GetParam();
    LanguageScope language(c.language);
    // No cards are set and S8 is current, so every other row shows the long waiting status and the
    // titles get the least room. The page is high, so that the grown rows have space.
    Shown<TaskSidebarView> sidebar({c.sidebarWidth, 1400}, planCard(SessionCode::s8), viewedTask("S8"), support());
    int wrapped = 0;
    const QWidget* previous = nullptr;
    std::optional<SessionDayGroup> group;
    for (const SessionCard& card : viewedTask("S8").plan().cards) {
        // A day's heading comes between two days' rows.
        if (group != card.dayGroup) previous = nullptr;
        group = card.dayGroup;
        const QString code = q(rawValue(card.code));
        SCOPED_TRACE(code.toStdString());
        auto* row = sidebar->findChild<QWidget*>("setup-task-" + code);
        ASSERT_NE(row, nullptr);
        auto* title = row->findChild<WrappingLabel*>("setup-task-title");
        ASSERT_NE(title, nullptr);
        const QString name = q(c.language == AppLanguage::chinese ? card.titleChinese : card.titleEnglish);
        ASSERT_EQ(title->text(), code + QStringLiteral(" \u00B7 ") + name);
        EXPECT_TRUE(showsWhole(title)) << title->text().toStdString();
        EXPECT_GE(row->height(), 44);
        EXPECT_TRUE(row->rect().contains(title->geometry())) << "inside its row";
        EXPECT_NEAR(title->geometry().center().y(), row->rect().center().y(), 1.5) << "centred in its row";
        auto* badge = row->findChild<QWidget*>("design-circle-badge");
        ASSERT_NE(badge, nullptr);
        EXPECT_NEAR(badge->geometry().center().y(), row->rect().center().y(), 1.5);
        // Reserves 12 of margin and 44 for the status at the right end, so the title has to stop
        // before row width - 56.
        EXPECT_LT(title->geometry().right(), row->width() - 12 - 44) << "clear of the state";
        // Measures the title as if it stood on a single line. When that is wider than the label,
        // the title must have wrapped.
        if (QFontMetricsF(title->font()).horizontalAdvance(title->text()) > title->width()) ++wrapped;
        // A row of the current card sits in its container; the rows' tops in the document.
        const QWidget* placed = row->parentWidget()->objectName().endsWith("-current") ? row->parentWidget() : row;
        if (previous) {
            // QRect::bottom() is y + height - 1, so the + 1 gives the first pixel below the row
            // and the 6 is the gap. Using the real bottom keeps the check right for rows that have
            // grown.
            EXPECT_EQ(placed->y(), previous->geometry().bottom() + 1 + 6);
        }
        previous = placed;
    }
    // Guards the test itself: if no English title wrapped, the checks above would say nothing
    // about wrapping. Chinese is left out, as its titles may all fit on one line.
    if (c.language == AppLanguage::english) {
        EXPECT_GT(wrapped, 0) << "the case should wrap some titles";
    }
}

INSTANTIATE_TEST_SUITE_P(Workspace, TaskSidebarTitles, testing::ValuesIn(wholeTitleCases),
                         [](const testing::TestParamInfo<WholeTitleCase>& c) { return c.param.name; });

TEST(TaskSidebar, ALanguageChangeRebuildsEveryText) {
    Shown<TaskSidebarView> sidebar({286, 898}, planCard(SessionCode::s3), viewedTask(), support());
    {
        LanguageScope chinese(AppLanguage::chinese);
        // The texts are made during a rebuild, so it has to run while the language scope is alive.
        // The same sidebar is then rebuilt in English, which shows that no text is kept from
        // before.
        sidebar->rebuild();
        EXPECT_EQ(sidebar->findChildren<WrappingLabel*>("setup-task-title")[0]->text(),
                  q("S1 · " + planCard(SessionCode::s1).titleChinese));
        EXPECT_EQ(named<ZoruzoButton>(sidebar.view, "workspace-sign-out")->title(), "退出当前邮箱");
    }
    LanguageScope english(AppLanguage::english);
    sidebar->rebuild();
    EXPECT_EQ(sidebar->findChildren<WrappingLabel*>("setup-task-title")[0]->text(),
              q("S1 · " + planCard(SessionCode::s1).titleEnglish));
    EXPECT_EQ(named<ZoruzoButton>(sidebar.view, "workspace-sign-out")->title(), "Sign out");
}

namespace {

// Sets the counts of local and pending sessions and the upload in progress, if there is one.
// Message and problem stay empty.
CampaignProgressPresentation uploadState(int local, int pending, std::optional<CampaignUploadPresentation> active = {}) {
    CampaignProgressPresentation p;
    p.localCount = local;
    p.pendingCount = pending;
    p.activeUpload = active;
    return p;
}

}  // namespace

TEST(UploadCard, TheFirstStateRebuildsAndLaterOnesReconfigureInPlace) {
    LanguageScope english(AppLanguage::english);
    int uploads = 0;
    Shown<TaskSidebarView> sidebar({286, 898}, planCard(SessionCode::s3), viewedTask(), support());
    sidebar->onUpload = [&] { ++uploads; };
    EXPECT_EQ(sidebar->findChild<QWidget*>("workspace-upload-card"), nullptr);
    // Kept for comparison: the upload card must take its room from the list and from nothing else.
    const int listHeightWithout = named(sidebar.view, "formal-task-list")->height();

    sidebar->updateUpload(uploadState(2, 1));
    QPointer<QWidget> card = named(sidebar.view, "workspace-upload-card");
    // The card is 100 high with 8 above and below, 116 in all, and starts at 898 - 58 - 116 + 8 =
    // 732. The support card moves up by the same 116 and now starts at 638.
    EXPECT_EQ(card->geometry(), QRect(15, 898 - 58 - 116 + 8, 256, 100));
    EXPECT_EQ(named(sidebar.view, "workspace-support-info")->geometry(), QRect(15, 898 - 58 - 116 - 94 + 8, 256, 86));
    EXPECT_EQ(named(sidebar.view, "formal-task-list")->height(), listHeightWithout - 116);
    QPushButton* button = sidebar->uploadActionButton();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->objectName(), "workspace-upload-action");
    EXPECT_FALSE(button->isHidden());
    EXPECT_EQ(button->text(), "Upload");
    EXPECT_FALSE(button->isEnabled()) << "actions are disabled";
    EXPECT_EQ(sidebar->uploadTitleLabel()->text(), "Queued: 1 session");
    // The title leaves 90 for the button beside it. Once the button is hidden during an upload,
    // the title gets all but 22 of the width.
    EXPECT_EQ(sidebar->uploadTitleLabel()->width(), 256 - 90);
    button->setEnabled(true);
    button->click();
    EXPECT_EQ(uploads, 0);

    sidebar->setActionsEnabled(true);
    // Updates the card without replacing it, so the button pointer taken earlier is still valid. A
    // rebuild here would leave it dangling.
    sidebar->configureUploadCard();
    EXPECT_TRUE(button->isEnabled());
    button->click();
    EXPECT_EQ(uploads, 1);

    // Session 2 is uploading and its total of parts is still 0. Of the two pending sessions one is
    // the active one, so the detail line says that 1 is waiting.
    sidebar->updateUpload(uploadState(2, 2, CampaignUploadPresentation{2, 0, 0, false}));
    EXPECT_EQ(named(sidebar.view, "workspace-upload-card"), card.data()) << "reconfigured in place";
    EXPECT_TRUE(button->isHidden());
    EXPECT_EQ(sidebar->uploadTitleLabel()->text(), "Uploading session 2");
    EXPECT_EQ(sidebar->uploadTitleLabel()->width(), 256 - 22);
    EXPECT_EQ(sidebar->uploadProgress()->minimum(), 0);
    // Qt shows a progress bar whose minimum and maximum are both 0 as a busy indicator.
    EXPECT_EQ(sidebar->uploadProgress()->maximum(), 0) << "indeterminate";
    EXPECT_EQ(sidebar->uploadDetailLabel()->text(), "0 parts uploaded · 0 parts remaining · 1 session waiting");
    EXPECT_EQ(sidebar->uploadDetailLabel()->objectName(), "workspace-upload-detail");

    sidebar->updateUpload(uploadState(2, 2, CampaignUploadPresentation{2, 1, 4, false}));
    EXPECT_GT(sidebar->uploadProgress()->maximum(), 0);
    // Checks the ratio, one part of four, and not the raw value, so the bar may use a scale of its
    // own. That scale has to be divisible by four for the result to be exact.
    EXPECT_DOUBLE_EQ(static_cast<double>(sidebar->uploadProgress()->value()) / sidebar->uploadProgress()->maximum(),
                     0.25);

    // Nothing is pending and there are local sessions, so the card stays and reports that all is
    // uploaded, with a full bar.
    sidebar->updateUpload(uploadState(2, 0));
    EXPECT_EQ(sidebar->uploadTitleLabel()->text(), "All data uploaded.");
    EXPECT_EQ(sidebar->uploadProgress()->value(), sidebar->uploadProgress()->maximum()) << "full";
    EXPECT_EQ(sidebar->uploadTitleLabel()->toolTip(), Qt::convertFromPlainText("All data uploaded.", Qt::WhiteSpaceNormal));

    sidebar->resize(286, 800);
    // The old card may be deleted at once or only detached and deleted later; both are accepted.
    // Labels have to be fetched again through the sidebar after this point.
    EXPECT_TRUE(card.isNull() || card->parent() == nullptr) << "a rebuild replaces the card";
    EXPECT_EQ(sidebar->uploadTitleLabel()->text(), "All data uploaded.") << "configured from the stored state";
}

TEST(SupportCard, ItsLastRowKeepsClearOfTheBorderAsTheHeadingDoes) {
    LanguageScope english(AppLanguage::english);
    Shown<TaskSidebarView> sidebar({286, 898}, planCard(SessionCode::s3), viewedTask(), support());
    QWidget* card = named(sidebar.view, "workspace-support-info");
    // Starts from the opposite extremes, so that the loop ends with the highest top and the lowest
    // bottom of all labels. The bottom is the first pixel below the label.
    int top = card->height();
    int bottom = 0;
    for (auto* label : card->findChildren<SingleLineLabel*>()) {
        top = std::min(top, label->y());
        bottom = std::max(bottom, label->geometry().bottom() + 1);
    }
    EXPECT_EQ(top, 8);
    // The card is 86 high and its heading starts at 8, so the last row has to end at 78 or above.
    EXPECT_GE(card->height() - bottom, top) << "the last row has the heading's room from the border";
}

TEST(SupportCard, ShowsVersionModelAndSystemAsWordedHere) {
    // Makes a new sidebar for each call, so the texts are in the language in force at that moment.
    // The labels come in the order of the card's children, so the comparisons check their order
    // too.
    const auto values = [](const ClientSupportInfo& info) {
        Shown<TaskSidebarView> sidebar({286, 898}, planCard(SessionCode::s3), viewedTask(), info);
        QStringList shown;
        for (auto* label : named(sidebar.view, "workspace-support-info")->findChildren<SingleLineLabel*>()) {
            shown << label->text();
        }
        return shown;
    };
    LanguageScope english(AppLanguage::english);
    EXPECT_EQ(values(support()), (QStringList{"Support information", "App version", "1.4.0 (57)", "Computer model",
                                              "ThinkPad X1 Carbon Gen 11", "System", "Debian GNU/Linux 12 (bookworm)"}));
    // An empty build number drops the parentheses after the version. A model of " unknown " counts
    // as not known once it is trimmed, whatever the system reported, and an empty system gets a
    // wording of its own.
    EXPECT_EQ(values({"1.4.0", "", " unknown ", ""}),
              (QStringList{"Support information", "App version", "1.4.0", "Computer model", "Unknown model", "System",
                           "Unknown system version"}));
    LanguageScope chinese(AppLanguage::chinese);
    EXPECT_EQ(values({"1.4.0", "", "", "Debian 12"}),
              (QStringList{"支持信息", "应用版本", "1.4.0", "电脑型号", "未知机型", "系统版本", "Debian 12"}));
}

TEST(WorkspaceFooter, ButtonsKeepTheirSizeAndTheTextsEndBeforeTheSecondButton) {
    LanguageScope english(AppLanguage::english);
    int starts = 0;
    int postpones = 0;
    Shown<WorkspaceFooterView> footer({1134, 78});
    WorkspaceFooterFace face;
    face.primaryTitle = "Quit after upload, a title far too long for its button";
    face.primaryEnabled = true;
    face.secondaryTitle = "Collect later";
    face.secondaryVisible = false;
    face.secondaryEnabled = true;
    // Six hundred letters without a space cannot break between words, so the status has to be
    // split inside the run and then cut.
    face.status = {std::string(600, 'x'), Palette::ok()};
    face.note = std::string(60, ' ') + std::string(2000, 'n');
    footer->apply(face);

    EXPECT_EQ(footer->primary()->geometry(), QRect(1134 - 22 - 190, 20, 190, 38));
    // Counted from the right: 1134 - 22 - 190 = 922 for the primary button and 200 less, 722, for
    // the secondary one. The place is set even while that button is hidden.
    EXPECT_EQ(footer->secondary()->geometry(), QRect(1134 - 22 - 190 - 10 - 190, 20, 190, 38));
    EXPECT_TRUE(footer->secondary()->isHidden());
    // Too long for one line even through the hidden button's place: three
    // lines there, cut at the tail of the third.
    const QRect status = footer->status()->geometry();
    EXPECT_EQ(status.right() + 1, footer->primary()->x() - 20);
    EXPECT_EQ(status.x(), 22);
    EXPECT_TRUE(footer->status()->text().endsWith(QChar(0x2026))) << "cut at its tail";
    EXPECT_GE(status.height(), 3 * QFontMetrics(footer->status()->font()).height()) << "three lines";
    // The label's own text has been shortened, so the tooltip is where the full status can still
    // be read.
    EXPECT_EQ(footer->status()->toolTip(), Qt::convertFromPlainText(q(face.status.text), Qt::WhiteSpaceNormal));
    EXPECT_EQ(footer->status()->styledText().color, Palette::ok());
    EXPECT_EQ(footer->note()->y(), status.bottom() + 1 + 3);
    // Whatever the length of status and note, the texts together must leave 8 free at the bottom
    // of the 78.
    EXPECT_LE(footer->note()->geometry().bottom() + 1, 78 - 8);

    // A status of one line, over a note of one, ends where the hidden
    // secondary button would begin.
    const std::string longNote = face.note;
    face.status.text = "Ready.";
    face.note = "A short note.";
    footer->apply(face);
    // The width comes to 680, from 22 to 702, which is 20 short of the hidden button's 722. The
    // text therefore does not jump when the button appears.
    EXPECT_EQ(footer->status()->geometry(), QRect(22, 17, 1134 - 22 - 190 - 10 - 190 - 20 - 22, 18));
    EXPECT_EQ(footer->status()->text(), "Ready.");
    EXPECT_EQ(footer->note()->y(), 17 + 18 + 3);
    EXPECT_EQ(footer->note()->width(), footer->status()->width());
    // Puts the long note back, so that the applies and clicks below run with the crowded layout
    // again.
    face.note = longNote;
    EXPECT_EQ(footer->primary()->objectName(), "workspace-primary-action");
    EXPECT_EQ(footer->secondary()->objectName(), "workspace-secondary-action");

    footer->primary()->click();  // nothing assigned: nothing happens
    footer->onStart = [&] { ++starts; };
    footer->onPostpone = [&] { ++postpones; };
    footer->primary()->click();
    face.primaryEnabled = false;
    face.secondaryVisible = true;
    footer->apply(face);
    // The primary button is now disabled, so this click must not count: starts stays at the 1 from
    // the click before.
    footer->primary()->click();
    footer->secondary()->click();
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(postpones, 1);
    // Neither the overlong title nor the change of states may alter the size of the button.
    EXPECT_EQ(footer->primary()->size(), QSize(190, 38));
}
