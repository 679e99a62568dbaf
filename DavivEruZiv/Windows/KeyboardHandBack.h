#pragma once
// Every sheet and alert that came from the window gives the keyboard back
// to it when it closes, however it was shown: window-modal with open(), or
// with exec() and no parent at all. Without a window manager nothing else
// would: the X server hands a closed window's keyboard to the root, where
// Tab, typing and Ctrl+Q do nothing until a click. One rule for every
// dialog of the application, so a new alert cannot forget it. Lives with
// the window. Main thread only.
#include <vector>

#include <QObject>
#include <QPointer>

class QDialog;
class QEvent;
class QWidget;

class KeyboardHandBack final : public QObject {
public:
    // Watches every dialog the application shows.
    explicit KeyboardHandBack(QWidget& window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window a dialog being shown came from: its parent's, else the
    // window that had the keyboard as it came up.
    const QWidget* origin(const QDialog& dialog) const;
    void dialogClosed(const QDialog& dialog);

    QPointer<QWidget> window_;
    // The dialogs on screen that came from the window.
    std::vector<QPointer<QDialog>> shown_;
};
