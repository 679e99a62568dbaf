/*
 * Gives a page two shortcuts, Return and keypad Enter, which click the same button.
 */
#include "DavivEruZiv/Windows/DefaultButtonShortcut.h"

#include <QAbstractButton>
#include <QPointer>
#include <QShortcut>
#include <QWidget>

namespace DefaultButtonShortcut {

void install(QWidget* page, QAbstractButton* button) {
    const QPointer<QAbstractButton> target(button);
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), page);
        // The default context covers the whole window, so the key would also act with the focus
        // outside this page.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        // Held keys repeat; a second press must be a second decision.
        shortcut->setAutoRepeat(false);
        QObject::connect(shortcut, &QShortcut::activated, page, [target] {
            if (target && target->isEnabled() && target->isVisible()) target->click();
        });
    }
}

}  // namespace DefaultButtonShortcut
