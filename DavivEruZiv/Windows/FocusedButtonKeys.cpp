#include "DavivEruZiv/Windows/FocusedButtonKeys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>

FocusedButtonKeys::FocusedButtonKeys(QWidget& window) : QObject(&window), window_(&window) {
    // A key reaches the focused widget itself, never its window: only the
    // application sees every key before the button and the shortcuts do.
    if (qApp != nullptr) qApp->installEventFilter(this);
}

bool FocusedButtonKeys::isReturn(const QEvent& event) {
    if (event.type() != QEvent::KeyPress && event.type() != QEvent::ShortcutOverride) return false;
    const auto& key = static_cast<const QKeyEvent&>(event);
    if (key.key() != Qt::Key_Return && key.key() != Qt::Key_Enter) return false;
    return (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

bool FocusedButtonKeys::eventFilter(QObject* watched, QEvent* event) {
    if (!isReturn(*event)) return false;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button == nullptr || !window_ || button->window() != window_ || !button->hasFocus()) return false;
    if (event->type() == QEvent::ShortcutOverride) {
        // Claimed here, the key comes to the button as a key press instead
        // of to a shortcut.
        event->accept();
        return true;
    }
    // A held key repeats; a second press must be a second decision.
    if (!static_cast<QKeyEvent*>(event)->isAutoRepeat() && button->isEnabled()) button->click();
    return true;
}
