#include "DavivEruZiv/Windows/KeyboardHandBack.h"

#include <algorithm>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QWidget>
#include <QWindow>

KeyboardHandBack::KeyboardHandBack(QWidget& window) : QObject(&window), window_(&window) {
    // Dialogs shown with no parent are no child of the window: only the
    // application sees them come and go.
    if (qApp != nullptr) qApp->installEventFilter(this);
}

const QWidget* KeyboardHandBack::origin(const QDialog& dialog) const {
    if (const QWidget* parent = dialog.parentWidget()) return parent->window();
    if (const QWindow* handle = dialog.windowHandle(); handle != nullptr && handle->transientParent() != nullptr) {
        if (handle->transientParent() == window_->windowHandle()) return window_;
    }
    // Not yet its own: the keyboard is still where the dialog was asked for.
    // None has it when the dialog came up as another went, before the
    // window system's word of the keyboard's return had arrived: the
    // window, the one the participant works in, is where it goes back to.
    const QWidget* active = QApplication::activeWindow();
    if (active == nullptr) return window_->isVisible() ? window_.data() : nullptr;
    return active != &dialog ? active : nullptr;
}

bool KeyboardHandBack::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Show && event->type() != QEvent::Hide) return false;
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (dialog == nullptr || !dialog->isWindow() || !window_) return false;
    const auto same = [dialog](const QPointer<QDialog>& held) { return held == dialog; };
    if (event->type() == QEvent::Show) {
        if (origin(*dialog) == window_ && std::none_of(shown_.begin(), shown_.end(), same)) shown_.emplace_back(dialog);
        return false;
    }
    const auto held = std::find_if(shown_.begin(), shown_.end(), same);
    if (held == shown_.end()) return false;
    shown_.erase(held);
    dialogClosed(*dialog);
    return false;
}

void KeyboardHandBack::dialogClosed(const QDialog& dialog) {
    std::erase_if(shown_, [](const QPointer<QDialog>& held) { return !held || !held->isVisible(); });
    // Another question come up meanwhile keeps the keyboard; so does a
    // window other than the dialog that took it since.
    if (!window_->isVisible() || !shown_.empty()) return;
    if (const QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != &dialog) return;
    const QWidget* active = QApplication::activeWindow();
    if (active != nullptr && active != &dialog && active != window_) return;
    window_->activateWindow();
}
