#pragma once
// Answers the next alert by pressing and releasing Ctrl+Q on it, as a
// participant would, and notes whether it stayed up. An alert deaf to the key
// is then closed through the blocking page's Quit button, so that no test
// waits for a person.
#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMetaObject>

#include "DavivEruZiv/Windows/MessageBox.h"

inline void answerNextAlertWithCtrlQ(bool& upAfterCtrlQ) {
    MessageBox::setNextAnswer([&upAfterCtrlQ](QMessageBox& box) -> QAbstractButton* {
        QMetaObject::invokeMethod(
            &box,
            [&box, &upAfterCtrlQ] {
                QApplication::setActiveWindow(&box);
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, QString(QChar(0x11)));
                QCoreApplication::sendEvent(&box, &press);
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_Q, Qt::ControlModifier, QString(QChar(0x11)));
                QCoreApplication::sendEvent(&box, &release);
                upAfterCtrlQ = box.isVisible();
                if (upAfterCtrlQ) box.findChild<QAbstractButton*>("blocking-failure-quit")->click();
            },
            Qt::QueuedConnection);
        return nullptr;
    });
}
