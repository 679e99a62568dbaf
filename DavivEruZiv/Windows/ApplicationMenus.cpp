/*
 * Builds the Edit and File menus and keeps their titles in the current language. Titles pass
 * through setTitle to a helper object owned by the menu bar, which stores each action with the
 * function that words it and calls that function again on a LanguageChange event. An Edit command
 * carries just a slot name, looked up on the focused widget when the command fires. The Quit
 * action is found by its object name, so installing it again swaps the handler and adds no second
 * item.
 */
#include "DavivEruZiv/Windows/ApplicationMenus.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QWidget>

#include <utility>
#include <vector>

#include "DavivEruZiv/Copy/Copy.h"

namespace ApplicationMenus {
namespace {

// Object names serve as lookup keys here: offersPaste and installQuit recognise existing items by
// them, whatever language the titles are in.
constexpr const char* pasteName = "edit-paste";
constexpr const char* quitName = "application-quit";
// The Diagnostics menu's copy command, as the diagnostics runtime names it.
constexpr const char* diagnosticsCopyName = "diagnostics-copy";

// The titles of one menu bar, worded again when a switch of language
// reaches the bar. It lives as the bar's child and watches the bar.
class MenuBarTitles final : public QObject {
public:
    explicit MenuBarTitles(QMenuBar& bar) : QObject(&bar) {
        setObjectName("menu-bar-titles");
        bar.installEventFilter(this);
    }

    static MenuBarTitles& of(QMenuBar& bar) {
        // The class has no Q_OBJECT, so findChild matches it as a plain QObject and the name alone
        // decides: no other direct child of the bar may use this name.
        if (auto* titles = bar.findChild<MenuBarTitles*>("menu-bar-titles", Qt::FindDirectChildrenOnly)) return *titles;
        return *new MenuBarTitles(bar);
    }

    void add(QAction& action, std::function<std::string()> title) {
        action.setText(QString::fromStdString(title()));
        titles_.push_back({QPointer<QAction>(&action), std::move(title)});
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::LanguageChange) {
            // An action destroyed since it was titled leaves a null pointer, so such entries go
            // before the loop dereferences them.
            std::erase_if(titles_, [](const Entry& entry) { return entry.action.isNull(); });
            for (const Entry& entry : titles_) entry.action->setText(QString::fromStdString(entry.title()));
        }
        // The base filter returns false, so the bar still handles the event itself.
        return QObject::eventFilter(watched, event);
    }

private:
    struct Entry {
        QPointer<QAction> action;
        std::function<std::string()> title;
    };
    std::vector<Entry> titles_;
};

bool offersPaste(const QMenu& menu) {
    for (const QAction* action : menu.actions()) {
        // Either sign is enough: a Paste item under another object name still counts if it has the
        // platform's paste shortcut.
        if (action->objectName() == pasteName || action->shortcut() == QKeySequence(QKeySequence::Paste)) return true;
        if (const QMenu* submenu = action->menu(); submenu && offersPaste(*submenu)) return true;
    }
    return false;
}

// The focused widget answers the command when it has a slot of that name
// (line edits, text edits); otherwise nothing happens.
void sendToFocus(const char* slot) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return;
    const QByteArray signature = QByteArray(slot) + "()";
    // The meta-object lists methods by signature, so "paste" is looked up as "paste()"; a widget
    // without it gives -1 and the command ends here.
    if (focus->metaObject()->indexOfMethod(signature.constData()) < 0) return;
    QMetaObject::invokeMethod(focus, slot);
}

// The pair of texts outlives the call: string literals only.
std::function<std::string()> bilingualMenuTitle(std::string_view chinese, std::string_view english) {
    // The language is chosen at each call, not at capture, which lets the same function retitle
    // the action after a switch.
    return [chinese, english] { return Copy::pick(chinese, english); };
}

void addCommand(QMenuBar& mainMenu, QMenu& menu, const char* name, std::string_view chinese,
                std::string_view english, const QKeySequence& keys, const char* slot) {
    QAction* action = menu.addAction(QString());
    setTitle(mainMenu, *action, bilingualMenuTitle(chinese, english));
    action->setObjectName(name);
    action->setShortcut(keys);
    // The focus is looked up when the command fires, so one action serves whichever field is
    // active then. The lambda keeps the bare pointer, so the slot name must outlive the action.
    QObject::connect(action, &QAction::triggered, action, [slot] { sendToFocus(slot); });
}

}  // namespace

void installStandardEditing(QMenuBar& mainMenu) {
    for (const QAction* action : mainMenu.actions()) {
        if (const QMenu* menu = action->menu(); menu && offersPaste(*menu)) return;
    }
    QMenu* edit = mainMenu.addMenu(QString());
    setTitle(mainMenu, *edit->menuAction(), bilingualMenuTitle("编辑", "Edit"));
    edit->setObjectName("edit-menu");
    addCommand(mainMenu, *edit, "edit-undo", "撤销", "Undo", QKeySequence(Qt::CTRL | Qt::Key_Z), "undo");
    addCommand(mainMenu, *edit, "edit-redo", "重做", "Redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), "redo");
    edit->addSeparator();
    addCommand(mainMenu, *edit, "edit-cut", "剪切", "Cut", QKeySequence(Qt::CTRL | Qt::Key_X), "cut");
    addCommand(mainMenu, *edit, "edit-copy", "复制", "Copy", QKeySequence(Qt::CTRL | Qt::Key_C), "copy");
    addCommand(mainMenu, *edit, pasteName, "粘贴", "Paste", QKeySequence(Qt::CTRL | Qt::Key_V), "paste");
    edit->addSeparator();
    addCommand(mainMenu, *edit, "edit-select-all", "全选", "Select All", QKeySequence(Qt::CTRL | Qt::Key_A),
               "selectAll");
}

void installQuit(QMenuBar& mainMenu, std::function<void()> onQuit) {
    auto* quit = mainMenu.findChild<QAction*>(quitName);
    if (quit) {
        // Drops every earlier connection of the signal; otherwise one Quit would run the old
        // handler as well as the new one.
        QObject::disconnect(quit, &QAction::triggered, nullptr, nullptr);
    } else {
        auto* file = new QMenu(&mainMenu);
        setTitle(mainMenu, *file->menuAction(), bilingualMenuTitle("文件", "File"));
        file->setObjectName("file-menu");
        quit = file->addAction(QString());
        setTitle(mainMenu, *quit, bilingualMenuTitle("退出", "Quit"));
        quit->setObjectName(quitName);
        quit->setShortcut(quitShortcut());
        quit->setMenuRole(QAction::QuitRole);
        const QList<QAction*> existing = mainMenu.actions();
        // Inserting before the first action puts File in front; on an empty bar the null position
        // appends it.
        mainMenu.insertMenu(existing.isEmpty() ? nullptr : existing.front(), file);
    }
    QObject::connect(quit, &QAction::triggered, quit, [onQuit = std::move(onQuit)] {
        if (onQuit) onQuit();
    });
}

void setTitle(QMenuBar& mainMenu, QAction& action, std::function<std::string()> title) {
    MenuBarTitles::of(mainMenu).add(action, std::move(title));
}

bool offersDiagnosticsCopy(const QMainWindow& window) {
    return window.findChild<QAction*>(diagnosticsCopyName) != nullptr;
}

QKeySequence quitShortcut() { return QKeySequence(Qt::CTRL | Qt::Key_Q); }

bool isQuitShortcut(const QKeyEvent& press) {
    if (press.type() != QEvent::KeyPress || press.isAutoRepeat()) return false;
    // The keypad flag is ignored, but other modifiers count: Ctrl+Q matches and Ctrl+Shift+Q does
    // not.
    const QKeyCombination combination(press.modifiers() & ~Qt::KeypadModifier, Qt::Key(press.key()));
    return QKeySequence(combination) == quitShortcut();
}

void installStandardEditing(QMainWindow& window) {
    installStandardEditing(*window.menuBar());
}

}  // namespace ApplicationMenus
