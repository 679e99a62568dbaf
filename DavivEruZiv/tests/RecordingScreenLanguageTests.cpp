/*
 * Checks that the target window shows its texts in the chosen language and rewrites them when the
 * language switch is clicked. Each test sets a CollectorDisplayState on the view, lets the
 * installed language code fill in texts, and reads the result back through the view's state. A
 * click on a segment also stores the choice; during preflight it calls the refresh callback once,
 * while during recording it does not.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QSettings>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/DesignKit/LanguageSelector.h"
#include "DavivEruZiv/Windows/RecordingScreenLanguage.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"

namespace {

class RecordingScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString path = QString::fromStdString(folder_.path.string());
        // Redirects only QSettings objects made afterwards, so it comes before install and before
        // any click that stores a language.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
        QCoreApplication::setOrganizationName("divor-tests");
        QCoreApplication::setApplicationName("recording-screen");
        // The callback only counts; no recorder answers it, so a test sees exactly what the switch
        // changes by itself.
        RecordingScreenLanguage::install(view, [this] { ++refreshes; });
    }

    void pick(const char* segment) {
        auto* selector = view.findChild<LanguageSelector*>("language-selector");
        ASSERT_NE(selector, nullptr);
        // The view must hold this very selector as its overlay, not merely have one among its
        // children.
        ASSERT_EQ(view.overlayControl(), selector);
        selector->findChild<QPushButton*>(segment)->click();
    }

    QApplication& app_ = guiTestApplication();  // before any widget member
    TestFolder folder_;
    // Members are built in this order and destroyed in reverse: Chinese is selected before the
    // view exists, and the view is gone before the language scope and the folder end.
    LanguageScope language{AppLanguage::chinese};
    TargetWindowView view;
    int refreshes = 0;
};

}  // namespace

TEST_F(RecordingScreenTest, InstallTextsTheCurrentStateAndEveryNewOne) {
    // No state has been set yet, so this title comes from install alone.
    EXPECT_EQ(view.state().title, "Zoruzo 注视数据采集");
    EXPECT_EQ(view.overlayControl()->size(), QSize(146, 30));
    CollectorDisplayState recording;
    recording.screenPhase = CollectorScreenPhase::recording;
    view.setState(recording);
    EXPECT_EQ(view.state().status, "采集中");
    EXPECT_EQ(view.state().telemetryLines.size(), 4u);
}

// The target window's keys stay the view's with the language switch on it:
// Tab never hands the keyboard to a segment, so Space still starts.
TEST_F(RecordingScreenTest, TheSwitchNeverTakesTheKeyboardFromTheView) {
    int starts = 0;
    view.setOnStart([&starts] { ++starts; });
    CollectorDisplayState preflight;
    view.setState(preflight);
    view.resize(800, 600);
    view.show();
    QApplication::setActiveWindow(&view);
    view.setFocus(Qt::ActiveWindowFocusReason);
    // Tab goes first: had it moved the focus to a segment, Space would be sent there and press it
    // instead of starting.
    for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Space}) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &view;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? " " : "");
        QCoreApplication::sendEvent(target, &press);
        ASSERT_EQ(QApplication::focusWidget(), &view)
            << "the keyboard went to "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(Copy::selectedLanguage, AppLanguage::chinese) << "Space switched the language";
}

TEST_F(RecordingScreenTest, SwitchDuringPreflightAsksTheRecorderForItsReport) {
    CollectorDisplayState preflight;
    preflight.status = "已就绪";
    preflight.detailLines = {"模式: 网格"};
    view.setState(preflight);
    pick("language-english");
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(view.state().status, "已就绪") << "the recorder's report brings the new lines";
    EXPECT_EQ(view.state().title, "Zoruzo Gaze Collection");
    // A default QSettings finds its file through the names given in SetUp, so it reads what the
    // click stored.
    EXPECT_EQ(QSettings().value("settings.language").toString(), "English");
}

TEST_F(RecordingScreenTest, SwitchDuringRecordingChangesOnlyFixedTextsAndLabels) {
    CollectorDisplayState recording;
    recording.screenPhase = CollectorScreenPhase::recording;
    // Stands for a line supplied from outside, which the switch must leave untouched.
    recording.detailLines = {"kept"};
    view.setState(recording);
    pick("language-english");
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(view.state().status, "Recording");
    EXPECT_EQ(view.state().stopInstruction, "Q/Esc cancel session");
    EXPECT_EQ(view.state().telemetryLines.front(), "Status: Recording");
    EXPECT_EQ(view.state().detailLines, std::vector<std::string>{"kept"});
}

TEST_F(RecordingScreenTest, SwitchOnTheResultOfASessionNeverCreated) {
    CollectorDisplayState result;
    result.screenPhase = CollectorScreenPhase::result;
    SessionOutcome outcome;
    outcome.status = SessionStatus::failed;
    outcome.sessionPath = "Not created";
    // No detail lines are set, so the sentence expected below is built from this outcome, again
    // after the switch.
    result.sessionOutcome = outcome;
    view.setState(result);
    pick("language-english");
    EXPECT_EQ(view.state().status, "NOT STARTED");
    EXPECT_EQ(view.state().detailLines,
              std::vector<std::string>{
                  "Camera collection could not start. Check camera permission and connection, then reopen the App."});
    EXPECT_EQ(view.state().instruction, "Enter / Q / Esc close");
}
