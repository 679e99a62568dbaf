/*
 * Drives the alert that stops collection from starting, from inside its own modal run. Each test
 * queues answers with MessageBox::setNextAnswer before it calls showBlockingFailure, which blocks;
 * each run of the alert takes one answer, which inspects the live box and returns the button to
 * press. Pressing copy brings the alert back, so such a test needs one answer more, ending with
 * Quit. An answer that returns null leaves the box open, and a queued call then acts on it and
 * clicks Quit itself. The clipboard is shared state, so the fixture sets it afresh for each test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "DavivEruZiv/Copy/CopyLaunch.h"
#include "DavivEruZiv/Windows/BlockingFailurePage.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DavivEruZiv/tests/CtrlQAnswer.h"
#include "GuiTestApplication.h"
#include "LaidOutLines.h"
#include "LanguageScope.h"

namespace {

// A copy of what the box showed, taken while it is open, because the checks run after the alert
// has closed.
struct SeenAlert {
    QString title;
    QString body;
    std::vector<QString> buttons;  // in the order they were added
    QMessageBox::Icon icon;
};

// Looks the two buttons up by object name, Quit first, and skips one that is absent. A page
// without a receipt therefore gives a list with "Quit" alone.
SeenAlert seenAlert(QMessageBox& box) {
    SeenAlert seen{box.text(), box.informativeText(), {}, box.icon()};
    for (const char* name : {"blocking-failure-quit", "blocking-failure-copy-diagnostics"}) {
        if (auto* button = box.findChild<QAbstractButton*>(name)) seen.buttons.push_back(button->text());
    }
    return seen;
}

// Only finds the button and does not click it; the pointer is the answer handed back to the alert.
// A missing button is recorded as a failure and comes back as null.
QAbstractButton* press(QMessageBox& box, const char* objectName) {
    auto* button = box.findChild<QAbstractButton*>(objectName);
    EXPECT_NE(button, nullptr) << objectName;
    return button;
}

class BlockingFailurePageTest : public ::testing::Test {
protected:
    void SetUp() override {
        guiTestApplication();
        // An answer left over from an earlier test would otherwise be taken by this test's first
        // alert.
        MessageBox::clearAnswers();
        // A known text lets a test tell that nothing was copied, as opposed to something having
        // been replaced.
        QGuiApplication::clipboard()->setText("before");
    }
    void TearDown() override {
        // An answer still queued means that the alert ran fewer times than the test planned. The
        // queue is cleared after the check, so one failure does not spread to the next test.
        EXPECT_EQ(MessageBox::pendingAnswerCount(), 0) << "the alert ran fewer times than answered";
        MessageBox::clearAnswers();
    }
};

}  // namespace

TEST_F(BlockingFailurePageTest, WithoutReceiptTheOnlyWayOutIsQuit) {
    LanguageScope en(AppLanguage::english);
    SeenAlert seen;
    MessageBox::setNextAnswer([&](QMessageBox& box) {
        seen = seenAlert(box);
        // Counts every button in the box, so one that seenAlert does not look up by name would be
        // noticed here.
        EXPECT_EQ(box.buttons().size(), 1);
        return press(box, "blocking-failure-quit");
    });
    BlockingFailurePage::showBlockingFailure("The campaign record cannot be read.", std::nullopt);
    EXPECT_EQ(seen.title, "Cannot start collection");
    EXPECT_EQ(seen.body, "The campaign record cannot be read.");
    EXPECT_EQ(seen.buttons, std::vector<QString>{"Quit"});
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
}

TEST_F(BlockingFailurePageTest, EachCopyReplacesTheClipboardAndTheAlertComesBack) {
    LanguageScope en(AppLanguage::english);
    const std::string receipt = "DavozuVuzuVevar 0.1.0 (4)\nEvent ID: abc\nStage: consent";
    std::vector<SeenAlert> seen;
    std::vector<QString> clipboardBeforeEachRun;
    // Reads the clipboard as each run begins, which shows what the run before it left there, and
    // then overwrites it so that the coming copy has something to replace.
    const auto copyAnswer = [&](QMessageBox& box) {
        seen.push_back(seenAlert(box));
        clipboardBeforeEachRun.push_back(QGuiApplication::clipboard()->text());
        // Something else lands on the clipboard between two copies.
        QGuiApplication::clipboard()->setText("stale");
        return press(box, "blocking-failure-copy-diagnostics");
    };
    // Three copies and the Quit below make four runs of the alert, hence four entries in each
    // list.
    for (int i = 0; i < 3; ++i) MessageBox::setNextAnswer(copyAnswer);
    MessageBox::setNextAnswer([&](QMessageBox& box) {
        seen.push_back(seenAlert(box));
        clipboardBeforeEachRun.push_back(QGuiApplication::clipboard()->text());
        return press(box, "blocking-failure-quit");
    });

    BlockingFailurePage::showBlockingFailure("Progress could not be saved.", receipt);

    ASSERT_EQ(seen.size(), 4u);
    for (const auto& alert : seen) {
        EXPECT_EQ(alert.body, QString::fromStdString("Progress could not be saved.\n\n" + receipt));
        EXPECT_EQ(alert.buttons, (std::vector<QString>{"Quit", "Copy diagnostic information"}));
    }
    // The first run finds the fixture's text and the next three find the receipt. If only the
    // first copy wrote to the clipboard, the third and fourth readings would be "stale".
    EXPECT_EQ(clipboardBeforeEachRun,
              (std::vector<QString>{"before", QString::fromStdString(receipt), QString::fromStdString(receipt),
                                    QString::fromStdString(receipt)}));
}

// The Chinese page reads its receipt's lines in Chinese; what the copy puts
// on the clipboard keeps the receipt's own labels, which support reads.
TEST_F(BlockingFailurePageTest, ChinesePageLabelsItsReceiptInChineseAndCopiesItAsItIs) {
    LanguageScope zh(AppLanguage::chinese);
    // Mixes lines with a label that the page translates and lines that it must leave alone: the
    // program line, system_code and the closing Chinese sentence.
    const std::string receipt =
        "Davozu Vuzu Vevar 0.1.0 (4)\nEvent ID: e1\nStage: persistence\nCategory: unreadable_record\nTime: "
        "2026-01-02T03:04:05Z\nsystem_code: 5\n诊断已在本机记录，送达状态以开发者后台为准。";
    SeenAlert seen;
    MessageBox::setNextAnswer([&](QMessageBox& box) {
        seen = seenAlert(box);
        return press(box, "blocking-failure-copy-diagnostics");
    });
    // The copy brings the alert back, so a second answer is needed to end it.
    MessageBox::setNextAnswer([&](QMessageBox& box) { return press(box, "blocking-failure-quit"); });
    BlockingFailurePage::showBlockingFailure("无法读取采集记录。", receipt);
    EXPECT_EQ(seen.title, "无法开始采集");
    // Only the four known labels change, each with its colon, as in "Event ID: e1" becoming
    // "事件编号：e1". The values after them, such as "persistence", stay as they are.
    EXPECT_EQ(seen.body.toStdString(),
              "无法读取采集记录。\n\nDavozu Vuzu Vevar 0.1.0 (4)\n事件编号：e1\n阶段：persistence\n类别：unreadable_record\n"
              "时间：2026-01-02T03:04:05Z\nsystem_code: 5\n诊断已在本机记录，送达状态以开发者后台为准。");
    EXPECT_EQ(seen.buttons, (std::vector<QString>{"退出", "复制诊断信息"}));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), receipt);
}

TEST_F(BlockingFailurePageTest, ClosingTheWindowDoesNotDismissIt) {
    LanguageScope en(AppLanguage::english);
    bool stillOpenAfterClose = false;
    MessageBox::setNextAnswer([&](QMessageBox& box) {
        // A window-manager close while two buttons are offered must not end the
        // alert; only Quit does.
        QMetaObject::invokeMethod(
            &box,
            [&box, &stillOpenAfterClose] {
                // This runs in the alert's own event loop. Visibility is read straight after
                // close(), before the click below ends the alert for good; without that click
                // showBlockingFailure would not return.
                box.close();
                stillOpenAfterClose = box.isVisible();
                box.findChild<QAbstractButton*>("blocking-failure-quit")->click();
            },
            Qt::QueuedConnection);
        // No button is chosen, so the box stays up and its event loop gets to the queued call
        // above.
        return nullptr;
    });
    BlockingFailurePage::showBlockingFailure("Stop.", std::string("receipt"));
    EXPECT_TRUE(stillOpenAfterClose);
}

TEST_F(BlockingFailurePageTest, MessageAndReceiptAreNeverReadAsMarkup) {
    LanguageScope en(AppLanguage::english);
    std::vector<Qt::TextFormat> formats;
    MessageBox::setNextAnswer([&](QMessageBox& box) {
        // These are the object names that Qt itself gives the labels for a message box's text and
        // its informative text.
        for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
            auto* label = box.findChild<QLabel*>(name);
            EXPECT_NE(label, nullptr) << name;
            if (label) formats.push_back(label->textFormat());
        }
        EXPECT_EQ(box.informativeText(), "<b>Server</b> said <a href=\"x\">no</a>\n\nEvent ID: <i>e1</i>");
        return press(box, "blocking-failure-quit");
    });
    BlockingFailurePage::showBlockingFailure("<b>Server</b> said <a href=\"x\">no</a>", std::string("Event ID: <i>e1</i>"));
    // The message may quote a server, so its tags must be shown as typed. With Qt's automatic
    // format, text like "<b>Server</b>" would be taken for rich text.
    EXPECT_EQ(formats, (std::vector<Qt::TextFormat>{Qt::PlainText, Qt::PlainText}));
}

namespace {

// Ctrl+Q, the Quit command's shortcut, ends the page as "Quit" does: the
// alert holds the keyboard, so the menu bar never hears it while it is up.
struct BlockingPageQuitShortcutCase {
    std::string name;
    std::optional<std::string> receipt;
};

// GoogleTest finds this by overload and prints the case's name in a failure in place of the
// struct's raw bytes.
void PrintTo(const BlockingPageQuitShortcutCase& c, std::ostream* out) { *out << c.name; }

class BlockingFailurePageQuitShortcut : public BlockingFailurePageTest,
                                        public testing::WithParamInterface<BlockingPageQuitShortcutCase> {};

TEST_P(BlockingFailurePageQuitShortcut, CtrlQChoosesQuit) {
    LanguageScope en(AppLanguage::english);
    // Starts as true, so the test also fails if the helper never reports back.
    bool upAfterCtrlQ = true;
    answerNextAlertWithCtrlQ(upAfterCtrlQ);
    BlockingFailurePage::showBlockingFailure("Stop.", GetParam().receipt);
    EXPECT_FALSE(upAfterCtrlQ);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before") << "Ctrl+Q copies nothing";
}

// The lambda's result becomes part of the test's name, so each case name must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Page, BlockingFailurePageQuitShortcut,
                         testing::Values(BlockingPageQuitShortcutCase{"WithoutReceipt", std::nullopt},
                                         BlockingPageQuitShortcutCase{"WithReceipt", std::string("Event ID: e1")}),
                         [](const testing::TestParamInfo<BlockingPageQuitShortcutCase>& c) { return c.param.name; });

// A library gone since the install: its file, its package and the command
// that reinstalls it are typed into a terminal as the page shows them, and
// the page's column broke "libavcodec.so." from "59" and "--" from
// "reinstall". Each name and library of FFmpeg and libcurl lands elsewhere
// in the lines.
struct MissingLibraryPage {
    std::string name;
    AppLanguage language;
    std::string fileName;
    std::string packageName;
};

void PrintTo(const MissingLibraryPage& c, std::ostream* out) { *out << c.name; }

// Inherits the fixture as well as the parameter, so each library's case starts with an empty
// answer queue.
class BlockingFailurePageKeptWhole : public BlockingFailurePageTest,
                                     public testing::WithParamInterface<MissingLibraryPage> {};

TEST_P(BlockingFailurePageKeptWhole, NoNameOrCommandIsCutAcrossLines) {
    const MissingLibraryPage& c = GetParam();
    LanguageScope language(c.language);
    const std::string command = Copy::Launch::reinstallCommand(c.packageName);
    const std::string message = Copy::Launch::missingLibrary(c.fileName, c.packageName);
    QString shown;
    std::vector<QString> lines;
    MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
        QMetaObject::invokeMethod(
            &box,
            [&] {
                box.grab();  // lays the label's text out at the width it is shown in
                shown = box.informativeText();
                // If the label is missing, the list stays empty and the check after the alert
                // reports it.
                if (const auto* label = box.findChild<QLabel*>("qt_msgbox_informativelabel")) {
                    lines = laidOutLines(*label);
                }
                box.findChild<QAbstractButton*>("blocking-failure-quit")->click();
            },
            Qt::QueuedConnection);
        return nullptr;
    });
    // The third argument lists the passages that must not be broken across lines; the same three
    // are looked for below.
    BlockingFailurePage::showBlockingFailure(message, std::nullopt, {c.fileName, c.packageName, command});

    // A name could also be held together by invisible no-break characters, but those would be
    // copied into the terminal with it. Comparing the whole text rules that out.
    EXPECT_EQ(shown.toStdString(), message) << "shown as written, nothing put between its characters";
    ASSERT_FALSE(lines.empty()) << "the label keeps no document of its lines";
    // The result lists each passage that runs over a line's end, so an empty list means that all
    // three stand whole on one line.
    EXPECT_EQ(passagesCut(lines, shown,
                          {QString::fromStdString(c.fileName), QString::fromStdString(c.packageName),
                           QString::fromStdString(command)}),
              std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Page, BlockingFailurePageKeptWhole,
    testing::Values(MissingLibraryPage{"EnglishCodec", AppLanguage::english, "libavcodec.so.59", "libavcodec59"},
                    MissingLibraryPage{"ChineseCodec", AppLanguage::chinese, "libavcodec.so.59", "libavcodec59"},
                    MissingLibraryPage{"EnglishFormat", AppLanguage::english, "libavformat.so.59", "libavformat59"},
                    MissingLibraryPage{"ChineseScaler", AppLanguage::chinese, "libswscale.so.6", "libswscale6"},
                    MissingLibraryPage{"EnglishUtility", AppLanguage::english, "libavutil.so.57", "libavutil57"},
                    MissingLibraryPage{"EnglishCurl", AppLanguage::english, "libcurl.so.4", "libcurl4"},
                    MissingLibraryPage{"ChineseCurl", AppLanguage::chinese, "libcurl.so.4", "libcurl4"}),
    [](const testing::TestParamInfo<MissingLibraryPage>& c) { return c.param.name; });

}  // namespace
