/*
 * Checks the Edit and File menus that ApplicationMenus installs on a menu bar, and its test for
 * the Quit shortcut. Menus and actions are found again by object name, so the same lookups work in
 * both languages. Installing twice is part of the contract: a second Edit installation leaves the
 * first as it is, while a second Quit installation keeps the one item but replaces its handler.
 * Titles come from the language in force at installation, so the tests that install menus open a
 * LanguageScope first.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "DavivEruZiv/Windows/ApplicationMenus.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"

namespace {

// findChildren searches the whole object tree, so a duplicate that hangs below the bar without
// being one of its actions is counted too.
int editMenus(QMenuBar& bar) { return static_cast<int>(bar.findChildren<QMenu*>("edit-menu").size()); }

// Flattens a menu into its texts, with "-" for a separator, so that one comparison covers order,
// grouping and wording.
QStringList itemTitles(const QMenu& menu) {
    QStringList titles;
    for (const QAction* action : menu.actions()) titles << (action->isSeparator() ? "-" : action->text());
    return titles;
}

}  // namespace

TEST(ApplicationMenus, WindowWithoutMenuGetsOnlyTheEditMenuAndOnlyOnce) {
    guiTestApplication();
    LanguageScope en(AppLanguage::english);
    QMainWindow window;
    ApplicationMenus::installStandardEditing(window);
    ApplicationMenus::installStandardEditing(window);
    QMenuBar* bar = window.menuBar();
    // ASSERT, because front() on an empty list is undefined.
    ASSERT_EQ(bar->actions().size(), 1);
    EXPECT_EQ(bar->actions().front()->text(), "Edit");
    EXPECT_EQ(editMenus(*bar), 1);
    auto* edit = bar->findChild<QMenu*>("edit-menu");
    EXPECT_EQ(itemTitles(*edit), (QStringList{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "-", "Select All"}));
    struct Shortcut {
        const char* item;
        QKeySequence keys;
    };
    // The keys are spelled out instead of taken from QKeySequence's standard keys, whose bindings
    // differ between platforms; Redo is the usual example, with Ctrl+Y or Ctrl+Shift+Z.
    for (const auto& [item, keys] : {Shortcut{"edit-undo", QKeySequence("Ctrl+Z")},
                                     Shortcut{"edit-redo", QKeySequence("Ctrl+Shift+Z")},
                                     Shortcut{"edit-cut", QKeySequence("Ctrl+X")},
                                     Shortcut{"edit-copy", QKeySequence("Ctrl+C")},
                                     Shortcut{"edit-paste", QKeySequence("Ctrl+V")},
                                     Shortcut{"edit-select-all", QKeySequence("Ctrl+A")}}) {
        auto* action = edit->findChild<QAction*>(item);
        ASSERT_NE(action, nullptr) << item;
        EXPECT_EQ(action->shortcut(), keys) << item;
    }
}

TEST(ApplicationMenus, TitlesKeepTheLanguageOfInstallation) {
    guiTestApplication();
    QMenuBar bar;
    {
        LanguageScope zh(AppLanguage::chinese);
        ApplicationMenus::installStandardEditing(bar);
    }
    LanguageScope en(AppLanguage::english);
    // English is in force now, but the bar already has its Edit menu, so the Chinese titles must
    // survive the second call.
    ApplicationMenus::installStandardEditing(bar);
    EXPECT_EQ(bar.actions().front()->text(), "编辑");
    EXPECT_EQ(itemTitles(*bar.findChild<QMenu*>("edit-menu")),
              (QStringList{"撤销", "重做", "-", "剪切", "复制", "粘贴", "-", "全选"}));
}

TEST(ApplicationMenus, AnOwnPasteCommandIsLeftAlone) {
    guiTestApplication();
    LanguageScope en(AppLanguage::english);
    QMenuBar bar;
    QMenu* own = bar.addMenu("File");
    QMenu* nested = own->addMenu("Clipboard");
    // The command sits two levels down, under File and Clipboard, and only its shortcut is the
    // standard one. The search for an existing paste command therefore has to enter submenus and
    // cannot rely on the usual title.
    nested->addAction("Paste here")->setShortcut(QKeySequence::Paste);
    ApplicationMenus::installStandardEditing(bar);
    // Only File is left on the bar: one paste command of the window's own is enough to hold back
    // the whole Edit menu.
    EXPECT_EQ(bar.actions().size(), 1);
    EXPECT_EQ(editMenus(bar), 0);
}

TEST(ApplicationMenus, CommandsGoToTheFocusedField) {
    guiTestApplication();
    LanguageScope en(AppLanguage::english);
    QMainWindow window;
    auto* field = new QLineEdit(&window);
    field->setObjectName("field");
    window.setCentralWidget(field);
    ApplicationMenus::installStandardEditing(window);
    // The order matters: a widget becomes the application's focus widget only in an active window,
    // and the menu commands act on that widget. The ASSERT stops the test if focus was not gained,
    // since the steps below would then prove nothing.
    window.show();
    QApplication::setActiveWindow(&window);
    field->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), field);

    QApplication::clipboard()->setText("invited@example.com");
    auto* edit = window.menuBar()->findChild<QMenu*>("edit-menu");
    edit->findChild<QAction*>("edit-paste")->trigger();
    EXPECT_EQ(field->text(), "invited@example.com");
    // Each step builds on the one before: Cut needs the selection made here, and Undo needs the
    // cut to bring the text back.
    edit->findChild<QAction*>("edit-select-all")->trigger();
    EXPECT_EQ(field->selectedText(), "invited@example.com");
    edit->findChild<QAction*>("edit-cut")->trigger();
    EXPECT_EQ(field->text(), "");
    edit->findChild<QAction*>("edit-undo")->trigger();
    EXPECT_EQ(field->text(), "invited@example.com");

    // A focused widget without editing commands is simply not asked.
    field->clearFocus();
    window.setFocus();
    edit->findChild<QAction*>("edit-paste")->trigger();
    // The clipboard still holds text after the cut, so a paste sent to the field that had focus
    // before would show up here.
    EXPECT_EQ(field->text(), "invited@example.com");
}

TEST(ApplicationMenus, QuitComesFirstUnderFile) {
    guiTestApplication();
    struct Case {
        AppLanguage language;
        QString file;
        QString quit;
        QString edit;
    };
    for (const Case& c : {Case{AppLanguage::english, "File", "Quit", "Edit"},
                          Case{AppLanguage::chinese, "文件", "退出", "编辑"}}) {
        LanguageScope scope(c.language);
        QMainWindow window;
        // Edit goes in first, so File can only end up in front if installQuit inserts it there
        // instead of appending it.
        ApplicationMenus::installStandardEditing(window);
        int quits = 0;
        // The handlers add 1 and 10, so the total tells which of them ran: 1 for the first alone,
        // 11 for both, 10 for the second alone.
        ApplicationMenus::installQuit(*window.menuBar(), [&] { ++quits; });
        ApplicationMenus::installQuit(*window.menuBar(), [&] { quits += 10; });
        const QList<QAction*> top = window.menuBar()->actions();
        ASSERT_EQ(top.size(), 2);
        EXPECT_EQ(top[0]->text(), c.file);
        EXPECT_EQ(top[1]->text(), c.edit);
        auto* file = window.menuBar()->findChild<QMenu*>("file-menu");
        ASSERT_NE(file, nullptr);
        // A single entry shows that the second installation added no second Quit item.
        EXPECT_EQ(itemTitles(*file), QStringList{c.quit});
        QAction* quit = file->findChild<QAction*>("application-quit");
        ASSERT_NE(quit, nullptr);
        EXPECT_EQ(quit->shortcut(), QKeySequence("Ctrl+Q"));
        quit->trigger();
        EXPECT_EQ(quits, 10) << "only the handler installed last";
    }
}

// One key press and whether it counts as Quit. The name also becomes part of the test's name, so
// it must be unique and made of letters, digits or underscores.
struct QuitPress {
    std::string name;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool autoRepeat;
    bool quits;
};

// GoogleTest finds this through the parameter's namespace and shows the name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const QuitPress& c, std::ostream* out) { *out << c.name; }

class ApplicationMenusQuitShortcut : public testing::TestWithParam<QuitPress> {};

// What a window without the menu bar (the target window) takes for the Quit
// command's shortcut: Ctrl+Q pressed, nothing else.
TEST_P(ApplicationMenusQuitShortcut, IsCtrlQPressedOnce) {
    // A key event takes the application's keyboard device; without an
    // application Qt makes one that nothing ever frees.
    guiTestApplication();
    const QuitPress& c = GetParam();
    // The text of the event is left empty, so the decision has to rest on the key, the modifiers
    // and the repeat flag.
    QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, QString(), c.autoRepeat);
    EXPECT_EQ(ApplicationMenus::isQuitShortcut(press), c.quits);
    // The release of the same keys is refused in each row, even for plain Ctrl+Q; otherwise one
    // stroke would count twice.
    QKeyEvent release(QEvent::KeyRelease, c.key, c.modifiers, QString(), c.autoRepeat);
    EXPECT_FALSE(ApplicationMenus::isQuitShortcut(release));
}

// Only the first row is accepted. The others each change one thing: a repeat from a held key, a
// missing, added or different modifier, or another key. CtrlShiftQ shows that the modifiers must
// match exactly; it is not enough that Ctrl is among them.
INSTANTIATE_TEST_SUITE_P(
    Windows, ApplicationMenusQuitShortcut,
    testing::Values(QuitPress{"CtrlQ", Qt::Key_Q, Qt::ControlModifier, false, true},
                    QuitPress{"CtrlQHeldDown", Qt::Key_Q, Qt::ControlModifier, true, false},
                    QuitPress{"Q", Qt::Key_Q, Qt::NoModifier, false, false},
                    QuitPress{"ShiftQ", Qt::Key_Q, Qt::ShiftModifier, false, false},
                    QuitPress{"CtrlShiftQ", Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier, false, false},
                    QuitPress{"AltQ", Qt::Key_Q, Qt::AltModifier, false, false},
                    QuitPress{"SuperQ", Qt::Key_Q, Qt::MetaModifier, false, false},
                    QuitPress{"CtrlW", Qt::Key_W, Qt::ControlModifier, false, false},
                    QuitPress{"CtrlEscape", Qt::Key_Escape, Qt::ControlModifier, false, false}),
    [](const testing::TestParamInfo<QuitPress>& c) { return c.param.name; });

