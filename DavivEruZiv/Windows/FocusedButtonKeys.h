#pragma once
// On Linux a key on a focused button presses that button, as GNOME's and
// Qt's own dialogs do: Return and keypad Enter on any push button of the
// window do what Space does, once a press (a held key's repeats are not
// presses). The button takes the key before any shortcut, so a card's
// Return for its main button (DefaultButtonShortcut) acts only where the
// keyboard is on no other button. Lives with the window. Main thread only.
#include <QObject>
#include <QPointer>

class QEvent;
class QWidget;

class FocusedButtonKeys final : public QObject {
public:
    // Watches the keys of every push button inside `window`.
    explicit FocusedButtonKeys(QWidget& window);

    // Whether `event` is Return or keypad Enter with no other modifier.
    static bool isReturn(const QEvent& event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
};
