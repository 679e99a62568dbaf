/*
 * Checks the message boxes and notifications that ApplicationFeedback raises, with no person at
 * the screen. A test queues an answer through MessageBox::setNextAnswer and then triggers the
 * alert; the answer receives the live QMessageBox, reads what it needs and returns the button to
 * press, or null to let the box run. Notifications go to a recording center instead. The queue of
 * answers outlives a single test, so the fixture empties it before each one and demands that it is
 * used up afterwards.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

#include "DavivEruZiv/Coordination/WorkspaceQuitDependencies.h"
#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Windows/ApplicationFeedback.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"

namespace {

// Keeps a copy of each notification in posting order, so that a test can compare identifiers and
// texts after the call.
class RecordingCenter final : public LocalNotificationCenter {
public:
    void add(const LocalNotification& notification) override { posted.push_back(notification); }
    std::vector<LocalNotification> posted;
};

// Finds the button by object name, which does not change with the language. EXPECT is used because
// the ASSERT macros return void and cannot stand in a function that returns a value.
QAbstractButton* expectedButton(QMessageBox& box, const char* name) {
    auto* found = box.findChild<QAbstractButton*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// An answer that lets the alert run and types one key into it.
MessageBox::Answer postingKey(Qt::Key key) {
    // The key is captured by value because the answer runs after this function has returned. The
    // event is posted, not sent, so it arrives once the box runs its own loop; Qt's queue then
    // owns it and deletes it.
    return [key](QMessageBox& box) -> QAbstractButton* {
        QCoreApplication::postEvent(&box, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
        return nullptr;
    };
}

class ApplicationFeedbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Widgets need an application object first. Clearing next keeps an answer left by an
        // earlier test from being given to this test's alert.
        guiTestApplication();
        MessageBox::clearAnswers();
    }
    void TearDown() override {
        // An answer still queued means that an expected alert did not appear. The count has to be
        // read before the queue is cleared.
        EXPECT_EQ(MessageBox::pendingAnswerCount(), 0);
        MessageBox::clearAnswers();
    }

    // Runs one askQuit to its answer: the alert waits for the event loop.
    static std::optional<PendingUploadQuitChoice> ask(long long count, MessageBox::Answer answer) {
        // The answer is queued before the question is asked. `choice` may be captured by reference
        // because the callback is expected to run inside processEvents, before this function
        // returns; an empty result means that no answer came, which is not the same as cancel.
        MessageBox::setNextAnswer(std::move(answer));
        std::optional<PendingUploadQuitChoice> choice;
        ApplicationFeedback::askQuit({.uploading = count}, [&](PendingUploadQuitChoice c) { choice = c; });
        EXPECT_FALSE(choice.has_value()) << "the question is asked on a later turn";
        // The answer is still unused, so the box has not opened inside askQuit.
        EXPECT_EQ(MessageBox::pendingAnswerCount(), 1);
        QCoreApplication::processEvents();
        return choice;
    }
};

}  // namespace

// Without a workspace the question is an alert of its own, run modally:
// the quit rules still reach it while it is up, to say the count anew and,
// once nothing waits, to take it away, which answers Cancel.
TEST_F(ApplicationFeedbackTest, TheQuitRulesTellTheAlertOfItsOwnTheCountAndTakeItAway) {
    LanguageScope en(AppLanguage::english);
    const QuitPolicyCoordinator::Dependencies rules = WorkspaceQuitDependencies::make(nullptr, nullptr, false, {});
    std::vector<std::string> said;
    const std::optional<PendingUploadQuitChoice> choice = ask(3, [&](QMessageBox& box) -> QAbstractButton* {
        said.push_back(box.informativeText().toStdString());
        // The timer fires only after this answer has returned null and the box runs its loop, so
        // the rules act on an alert that is really up. With the box as context, the timer's call
        // is dropped if the box is destroyed first.
        QTimer::singleShot(0, &box, [&said, &rules, &box] {
            rules.retell({.uploading = 1});
            said.push_back(box.informativeText().toStdString());
            rules.withdraw();
            // Left up, it would hold this test for ever.
            if (box.isVisible()) {
                // This extra entry makes the comparison of `said` fail, so a box that stays up is
                // reported instead of hanging.
                said.emplace_back("still on screen once taken away");
                box.reject();
            }
        });
        return nullptr;
    });
    EXPECT_EQ(choice, PendingUploadQuitChoice::cancel);
    // Exactly two texts are expected: the count of 3 given to ask, then the 1 given to retell.
    // Both are built by the copy functions, so a change of wording does not break this test.
    EXPECT_EQ(said, (std::vector<std::string>{Copy::Completion::quitPendingBody({.uploading = 3}),
                                              Copy::Completion::quitPendingBody({.uploading = 1})}));
}

TEST_F(ApplicationFeedbackTest, AskQuitAnswersByButton) {
    LanguageScope en(AppLanguage::english);
    struct Case {
        const char* name;
        MessageBox::Answer answer;
        PendingUploadQuitChoice expected;
    };
    // Three rows press a button; the last two only type a key, so the box's own escape and default
    // buttons decide.
    const Case cases[] = {
        {"quit after upload", [](QMessageBox& box) { return expectedButton(box, "quit-after-upload"); },
         PendingUploadQuitChoice::afterUpload},
        {"quit now", [](QMessageBox& box) { return expectedButton(box, "quit-now"); },
         PendingUploadQuitChoice::immediately},
        {"cancel", [](QMessageBox& box) { return expectedButton(box, "quit-cancel"); },
         PendingUploadQuitChoice::cancel},
        {"Escape key", postingKey(Qt::Key_Escape), PendingUploadQuitChoice::cancel},
        {"Return key", postingKey(Qt::Key_Return), PendingUploadQuitChoice::afterUpload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional equals none of the choices, so an alert that gives no answer fails its
        // row as well.
        EXPECT_EQ(ask(2, c.answer), c.expected);
    }
}

TEST_F(ApplicationFeedbackTest, AskQuitWordsTheQuestionInTheCurrentLanguage) {
    struct Seen {
        QString title, body;
        QStringList buttons;
    };
    // Builds an answer that copies the texts out while the box exists and then cancels. `seen` is
    // held by reference and must outlive the alert.
    const auto look = [](Seen& seen) {
        return [&seen](QMessageBox& box) {
            seen.title = box.text();
            seen.body = box.informativeText();
            for (const char* name : {"quit-after-upload", "quit-now", "quit-cancel"})
                seen.buttons << expectedButton(box, name)->text();
            return expectedButton(box, "quit-cancel");
        };
    };
    Seen zh, en;
    {
        // The scope covers both the call and the later turn in which the alert opens, because ask
        // runs the two together.
        LanguageScope language(AppLanguage::chinese);
        ask(1, look(zh));
    }
    {
        LanguageScope language(AppLanguage::english);
        ask(1, look(en));
    }
    EXPECT_EQ(zh.title, "还有数据未上传");
    EXPECT_EQ(zh.buttons, (QStringList{"上传完成后退出", "立即退出", "取消"}));
    EXPECT_TRUE(zh.body.startsWith("还有 1 组数据尚未上传完成。"));
    EXPECT_EQ(en.title, "Some data has not finished uploading");
    EXPECT_EQ(en.buttons, (QStringList{"Quit after upload", "Quit Now", "Cancel"}));
    // A count of 1 takes the singular, "1 session has".
    EXPECT_TRUE(en.body.startsWith("1 session has not finished uploading."));
}

TEST_F(ApplicationFeedbackTest, CaptureMustFinishHasOneButton) {
    LanguageScope zh(AppLanguage::chinese);
    QString title, body;
    qsizetype buttons = 0;
    // Unlike askQuit, captureMustFinish runs its alert before it returns, so the captured locals
    // can be read straight after the call without turning the event loop.
    MessageBox::setNextAnswer([&](QMessageBox& box) {
        title = box.text();
        body = box.informativeText();
        buttons = box.buttons().size();
        return expectedButton(box, "capture-must-finish-ok");
    });
    ApplicationFeedback::captureMustFinish();
    EXPECT_EQ(title, "请先结束当前采集");
    EXPECT_EQ(body, "采集中可按 Esc 中止；正在保存时请稍候，避免损坏本地文件。");
    EXPECT_EQ(buttons, 1);
}

TEST_F(ApplicationFeedbackTest, EachUploadNotificationHasItsOwnIdentifier) {
    RecordingCenter center;
    {
        LanguageScope en(AppLanguage::english);
        ApplicationFeedback::notifyUploadComplete(center);
    }
    {
        LanguageScope zh(AppLanguage::chinese);
        ApplicationFeedback::notifyUploadComplete(center);
    }
    // ASSERT stops the test here, because the lines below index both entries.
    ASSERT_EQ(center.posted.size(), 2u);
    // A fixed prefix followed by a UUID in upper-case hex, grouped 8-4-4-4-12. regex_match has to
    // cover the whole string, so braces around the UUID or lower-case digits would fail.
    const std::regex identifier("divor-upload-complete-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    for (const auto& n : center.posted) EXPECT_TRUE(std::regex_match(n.identifier, identifier)) << n.identifier;
    EXPECT_NE(center.posted[0].identifier, center.posted[1].identifier);
    EXPECT_EQ(center.posted[0].title, "All data uploaded.");
    EXPECT_EQ(center.posted[0].body, "The App will quit after uploading finishes");
    EXPECT_EQ(center.posted[1].title, "全部已采集数据均已上传。");
    EXPECT_EQ(center.posted[1].body, "上传完成后将自动退出");
}

TEST_F(ApplicationFeedbackTest, WithoutANotificationServiceNothingIsShownOrReported) {
    // The tests run without a session bus, as on a machine without a desktop.
    EXPECT_NO_THROW(ApplicationFeedback::notifyUploadComplete());
    // No center is passed in, so nothing can be recorded; the test only demands that neither call
    // throws.
    EXPECT_NO_THROW(ApplicationFeedback::requestCompletionNotification());
}
