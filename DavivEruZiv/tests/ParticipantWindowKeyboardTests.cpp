// Where the keyboard goes in the participant window, in this program's
// offscreen application: Return and keypad Enter on a focused push button
// press that button, once a press, and a card's Return for its main button
// acts only where the keyboard is on no other button; every dialog that came
// from the window, shown with a parent or without, gives the keyboard back
// when it closes; a switch of language keeps the window's size.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/DesignKit/LanguageSelector.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/Windows/DefaultButtonShortcut.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/Services/DivorUpdateManager.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"
#include "ParticipantWindowDriver.h"
#include "XServerScreen.h"

namespace {

using Placement = ParticipantWindowHost::Placement;

// A card with what every card holds: a field, a check box, the main button
// Return presses (DefaultButtonShortcut), a second button of the kit, and a
// plain push button as the header's links are; each click is counted.
class KeyboardCard : public testing::Test {
protected:
    KeyboardCard() {
        const QString path = QString::fromStdString(settings_.path.string());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
        page_ = new QWidget;
        page_->resize(400, 300);
        auto* field = new QLineEdit(page_);
        field->setObjectName("field");
        auto* box = new QCheckBox(QStringLiteral("Tick"), page_);
        box->setObjectName("check-box");
        box->move(0, 40);
        auto* main = new ZoruzoButton(QStringLiteral("Agree"), ZoruzoButton::Kind::primary, page_);
        main->setObjectName("main");
        main->setGeometry(0, 80, 200, 30);
        auto* other = new ZoruzoButton(QStringLiteral("Decline"), ZoruzoButton::Kind::ghost, page_);
        other->setObjectName("other");
        other->setGeometry(0, 120, 200, 30);
        auto* link = new QPushButton(QStringLiteral("Check for Updates"), page_);
        link->setObjectName("link");
        link->setGeometry(0, 160, 200, 30);
        link->setFocusPolicy(Qt::TabFocus);
        for (QPushButton* button : {static_cast<QPushButton*>(main), static_cast<QPushButton*>(other), link}) {
            QObject::connect(button, &QPushButton::clicked,
                             [this, name = button->objectName().toStdString()] { ++clicks_[name]; });
        }
        DefaultButtonShortcut::install(page_, main);
        host_->present(page_, QStringLiteral("Keys"), Placement::compact(QSizeF(400, 300)), nullptr);
        QApplication::setActiveWindow(host_->window());
    }
    ~KeyboardCard() override { delete page_; }

    QWidget* named(const std::string& name) const { return page_->findChild<QWidget*>(QString::fromStdString(name)); }

    // The key pressed and let go where the keyboard is; a press of a held
    // key after the first is a repeat.
    void press(const std::string& focus, Qt::Key key, int held = 1) {
        QWidget* target = named(focus);
        target->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), target) << focus << " takes the keyboard";
        const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
        for (int time = 0; time < held; ++time) {
            QKeyEvent down(QEvent::KeyPress, key, modifiers, QString(), time > 0);
            QCoreApplication::sendEvent(target, &down);
        }
        QKeyEvent up(QEvent::KeyRelease, key, modifiers);
        QCoreApplication::sendEvent(target, &up);
    }

    struct Application {
        Application() { guiTestApplication(); }
    } application_;
    TestFolder settings_;
    LanguageScope english_{AppLanguage::english};
    std::shared_ptr<ParticipantWindowHost> host_ = std::make_shared<ParticipantWindowHost>();
    QWidget* page_ = nullptr;
    std::map<std::string, int> clicks_;
};

struct KeyCase {
    std::string name;
    std::string focus;
    Qt::Key key;
    int held;
    std::map<std::string, int> clicks;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

const std::vector<KeyCase> keyCases = {
    {"ReturnOnAnotherButtonPressesThatButtonOnly", "other", Qt::Key_Return, 1, {{"other", 1}}},
    {"KeypadEnterOnAnotherButtonPressesThatButtonOnly", "other", Qt::Key_Enter, 1, {{"other", 1}}},
    {"ReturnOnAPlainLinkButtonPressesIt", "link", Qt::Key_Return, 1, {{"link", 1}}},
    {"ReturnOnTheMainButtonPressesItOnce", "main", Qt::Key_Return, 1, {{"main", 1}}},
    {"AHeldReturnOnAButtonIsOnePress", "other", Qt::Key_Return, 4, {{"other", 1}}},
    {"AHeldEnterOnTheMainButtonIsOnePress", "main", Qt::Key_Enter, 4, {{"main", 1}}},
    {"ReturnInAFieldPressesTheMainButton", "field", Qt::Key_Return, 1, {{"main", 1}}},
    {"KeypadEnterOnACheckBoxPressesTheMainButton", "check-box", Qt::Key_Enter, 1, {{"main", 1}}},
};

class ReturnOnTheCard : public KeyboardCard, public testing::WithParamInterface<KeyCase> {};

TEST_P(ReturnOnTheCard, Case) {
    const KeyCase& c = GetParam();
    press(c.focus, c.key, c.held);
    EXPECT_EQ(clicks_, c.clicks);
}

INSTANTIATE_TEST_SUITE_P(Keys, ReturnOnTheCard, testing::ValuesIn(keyCases),
                         [](const testing::TestParamInfo<KeyCase>& c) { return c.param.name; });

TEST_F(KeyboardCard, ReturnOnAFocusedButtonOfAnotherWindowIsLeftToThatWindow) {
    // An alert's buttons answer Return by the dialog's own rule: pressed
    // once, not a second time by the participant window's.
    QMessageBox box;
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    int pressed = 0;
    QObject::connect(ok, &QPushButton::clicked, [&pressed] { ++pressed; });
    box.show();
    QApplication::setActiveWindow(&box);
    ok->setFocus(Qt::TabFocusReason);
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(ok, &down);
    EXPECT_EQ(pressed, 1);
    EXPECT_EQ(clicks_, (std::map<std::string, int>{})) << "nothing of the card";
}

// What the window gives the keyboard to when a dialog it showed closes.
struct DialogCase {
    std::string name;
    // Shows a dialog (with a parent or none) and returns once it has closed;
    // `answer` closes it once the X server has given it the keyboard.
    std::function<void(QWidget& window, const std::function<void(QMessageBox&)>& answer)> showAndClose;
};

void PrintTo(const DialogCase& c, std::ostream* out) { *out << c.name; }

// Answers `box` with `answer` once the X server gives it the keyboard.
void whenItHasTheKeyboard(QMessageBox& box, std::function<void(QMessageBox&)> answer) {
    auto* poll = new QTimer(&box);
    QObject::connect(poll, &QTimer::timeout, &box, [&box, poll, answer = std::move(answer)] {
        if (XServerScreen::keyboardWindow() != &box) return;
        poll->stop();
        answer(box);
    });
    poll->start(10);
}

// The alert on screen with no parent, once it is there.
QMessageBox* alertWithNoParent() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible()) return box;
    }
    return nullptr;
}

const std::vector<DialogCase> dialogCases = {
    {"AWindowModalSheetOpenedThroughTheSeam",
     [](QWidget& window, const std::function<void(QMessageBox&)>& answer) {
         auto* sheet = new QMessageBox(QMessageBox::Warning, QStringLiteral("Sign out?"), QString(),
                                       QMessageBox::Cancel, &window);
         bool closed = false;
         MessageBox::open(sheet, [&closed](QAbstractButton*) { closed = true; });
         whenItHasTheKeyboard(*sheet, answer);
         ParticipantWindowDriver driver;
         driver.waitUntil([&closed] { return closed; }, "the sheet to close", 5000);
     }},
    {"TheUpdatesAlertShownWithExecAndNoParent",
     [](QWidget&, const std::function<void(QMessageBox&)>& answer) {
         MessageBox::setNextAnswer([answer](QMessageBox& box) -> QAbstractButton* {
             whenItHasTheKeyboard(box, answer);
             return nullptr;
         });
         DivorUpdateManager::presentUnavailable("Updates come from the package manager.");
     }},
    {"AnAlertShownPastTheSeam",
     [](QWidget&, const std::function<void(QMessageBox&)>& answer) {
         // Qt's own static alert, which no seam of ours sees.
         QTimer::singleShot(0, [answer] {
             if (QMessageBox* box = alertWithNoParent()) whenItHasTheKeyboard(*box, answer);
         });
         QMessageBox::information(nullptr, QStringLiteral("Diagnostics"), QStringLiteral("Error diagnostics only"));
     }},
};

// The X server's answer, for a failure: which window has the keyboard.
std::string dialogKeyboardHolder() {
    const QWidget* window = XServerScreen::keyboardWindow();
    return window == nullptr ? "none of the program's windows (the root)" : window->objectName().toStdString();
}

class DialogClosed : public KeyboardCard, public testing::WithParamInterface<DialogCase> {};

// On an X server with no window manager, where nothing else gives the
// keyboard back: closed by a key or a button, each dialog leaves it with
// the window, on the button it was on.
TEST_P(DialogClosed, GivesTheKeyboardBackToTheWindowItCameFrom) {
    if (!isTestChild()) {
        XvfbServer xvfb(900, 620);
        EXPECT_EQ(runTestInChild(currentTestName(), {{"DISPLAY", xvfb.displayName()}, {"QT_QPA_PLATFORM", "xcb"}}), 0);
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    QMainWindow* window = host_->window();
    ParticipantWindowDriver driver;
    QTimer turns;
    turns.start(10);
    ASSERT_TRUE(driver.waitUntil([window] { return XServerScreen::keyboardWindow() == window; },
                                 "the window to have the keyboard", 5000));
    named("other")->setFocus(Qt::TabFocusReason);
    const std::vector<std::pair<std::string, std::function<void(QMessageBox&)>>> answers = {
        {"Esc", [](QMessageBox& box) {
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QCoreApplication::sendEvent(&box, &escape);
         }},
        {"its button", [](QMessageBox& box) { box.buttons().front()->click(); }},
    };
    for (const auto& [how, answer] : answers) {
        GetParam().showAndClose(*window, answer);
        const bool back = driver.waitUntil(
            [window] { return XServerScreen::keyboardWindow() == window && QApplication::activeWindow() == window; },
            "the window to have the keyboard back", 5000);
        EXPECT_TRUE(back) << "closed with " << how << ", the keyboard is with " << dialogKeyboardHolder();
        EXPECT_EQ(QApplication::focusWidget(), named("other")) << "closed with " << how;
    }
    if (!HasFailure()) childRan();
}

INSTANTIATE_TEST_SUITE_P(Dialogs, DialogClosed, testing::ValuesIn(dialogCases),
                         [](const testing::TestParamInfo<DialogCase>& c) { return c.param.name; });

// A switch of language re-titles the menu bar; the window keeps its size
// through it, both ways, on a card page and on the workspace.
TEST_F(KeyboardCard, ALanguageSwitchKeepsTheWindowsSize) {
    auto* selector = new LanguageSelector({}, page_);
    selector->setGeometry(220, 0, 146, 30);
    selector->show();
    QMainWindow* window = host_->window();
    for (const Placement& placement : {Placement::compact(QSizeF(400, 300)), Placement::workspace()}) {
        host_->layout(page_, placement);
        const auto size = [window] { return std::to_string(window->width()) + "x" + std::to_string(window->height()); };
        const std::string before = size();
        for (const char* button : {"language-chinese", "language-english", "language-chinese"}) {
            static_cast<QPushButton*>(named(button))->click();
            QCoreApplication::processEvents();
            EXPECT_EQ(size(), before) << "after " << button;
        }
        static_cast<QPushButton*>(named("language-english"))->click();
    }
}

}  // namespace
