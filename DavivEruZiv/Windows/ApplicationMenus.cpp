#include "DavivEruZiv/Windows/ApplicationMenus.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include <utility>

#include "DavivEruZiv/Copy/Copy.h"

namespace ApplicationMenus {
namespace {

constexpr const char* pasteName = "edit-paste";
constexpr const char* quitName = "application-quit";
// The Diagnostics menu's copy command, as the diagnostics runtime names it.
constexpr const char* diagnosticsCopyName = "diagnostics-copy";

bool offersPaste(const QMenu& menu) {
    for (const QAction* action : menu.actions()) {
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
    if (focus->metaObject()->indexOfMethod(signature.constData()) < 0) return;
    QMetaObject::invokeMethod(focus, slot);
}

void addCommand(QMenu& menu, const char* name, std::string_view chinese, std::string_view english,
                const QKeySequence& keys, const char* slot) {
    QAction* action = menu.addAction(QString::fromStdString(Copy::pick(chinese, english)));
    action->setObjectName(name);
    action->setShortcut(keys);
    QObject::connect(action, &QAction::triggered, action, [slot] { sendToFocus(slot); });
}

}  // namespace

void installStandardEditing(QMenuBar& mainMenu) {
    for (const QAction* action : mainMenu.actions()) {
        if (const QMenu* menu = action->menu(); menu && offersPaste(*menu)) return;
    }
    const QString title = QString::fromStdString(Copy::pick("编辑", "Edit"));
    QMenu* edit = mainMenu.addMenu(title);
    edit->setObjectName("edit-menu");
    addCommand(*edit, "edit-undo", "撤销", "Undo", QKeySequence(Qt::CTRL | Qt::Key_Z), "undo");
    addCommand(*edit, "edit-redo", "重做", "Redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), "redo");
    edit->addSeparator();
    addCommand(*edit, "edit-cut", "剪切", "Cut", QKeySequence(Qt::CTRL | Qt::Key_X), "cut");
    addCommand(*edit, "edit-copy", "复制", "Copy", QKeySequence(Qt::CTRL | Qt::Key_C), "copy");
    addCommand(*edit, pasteName, "粘贴", "Paste", QKeySequence(Qt::CTRL | Qt::Key_V), "paste");
    edit->addSeparator();
    addCommand(*edit, "edit-select-all", "全选", "Select All", QKeySequence(Qt::CTRL | Qt::Key_A), "selectAll");
}

void installQuit(QMenuBar& mainMenu, std::function<void()> onQuit) {
    auto* quit = mainMenu.findChild<QAction*>(quitName);
    if (quit) {
        QObject::disconnect(quit, &QAction::triggered, nullptr, nullptr);
    } else {
        auto* file = new QMenu(QString::fromStdString(Copy::pick("文件", "File")), &mainMenu);
        file->setObjectName("file-menu");
        quit = file->addAction(QString::fromStdString(Copy::pick("退出", "Quit")));
        quit->setObjectName(quitName);
        quit->setShortcut(quitShortcut());
        quit->setMenuRole(QAction::QuitRole);
        const QList<QAction*> existing = mainMenu.actions();
        mainMenu.insertMenu(existing.isEmpty() ? nullptr : existing.front(), file);
    }
    QObject::connect(quit, &QAction::triggered, quit, [onQuit = std::move(onQuit)] {
        if (onQuit) onQuit();
    });
}

bool offersDiagnosticsCopy(const QMainWindow& window) {
    return window.findChild<QAction*>(diagnosticsCopyName) != nullptr;
}

QKeySequence quitShortcut() { return QKeySequence(Qt::CTRL | Qt::Key_Q); }

bool isQuitShortcut(const QKeyEvent& press) {
    if (press.type() != QEvent::KeyPress || press.isAutoRepeat()) return false;
    const QKeyCombination combination(press.modifiers() & ~Qt::KeypadModifier, Qt::Key(press.key()));
    return QKeySequence(combination) == quitShortcut();
}

void installStandardEditing(QMainWindow& window) {
    installStandardEditing(*window.menuBar());
}

}  // namespace ApplicationMenus
