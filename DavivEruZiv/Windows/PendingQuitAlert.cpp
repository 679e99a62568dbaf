/*
 * Sets up the pending-upload quit question on a message box the caller supplies, rewords it while
 * it is up, finds it again and turns the pressed button into an answer. Configuring marks the box
 * with an object name, and the on-screen search relies on that name, so no pointer to the box is
 * kept here. The button pointers handed back are what the answer is later compared with.
 */
#include "DavivEruZiv/Windows/PendingQuitAlert.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Windows/PlainTextAlert.h"

namespace PendingQuitAlert {
namespace {

constexpr const char* objectName = "quit-pending-alert";

QString alertText(std::string_view chinese, std::string_view english) {
    return QString::fromStdString(Copy::pick(chinese, english));
}

}  // namespace

Buttons configure(QMessageBox& box, const WaitingUploads& waiting) {
    box.setObjectName(QLatin1String(objectName));
    box.setIcon(QMessageBox::Warning);
    retell(box, waiting);
    QPushButton* afterUpload =
        PlainTextAlert::addButton(box, alertText("上传完成后退出", "Quit after upload"), QMessageBox::AcceptRole);
    afterUpload->setObjectName("quit-after-upload");
    QPushButton* now = PlainTextAlert::addButton(box, alertText("立即退出", "Quit Now"), QMessageBox::DestructiveRole);
    now->setObjectName("quit-now");
    QPushButton* cancel = PlainTextAlert::addButton(box, alertText("取消", "Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName("quit-cancel");
    // Return picks the answer that lets the uploads finish, so a hasty key press does not cut them
    // short.
    box.setDefaultButton(afterUpload);
    box.setEscapeButton(cancel);
    return {afterUpload, now, cancel};
}

void retell(QMessageBox& box, const WaitingUploads& waiting) {
    const QString title = QString::fromStdString(Copy::Completion::quitPendingTitle(waiting));
    box.setWindowTitle(title);
    PlainTextAlert::setTexts(box, title, QString::fromStdString(Copy::Completion::quitPendingBody(waiting)));
}

QMessageBox* onScreen() {
    // A dialog with a parent is still a window of its own to Qt, so the workspace's sheet is in
    // this list too.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // One that has closed may wait to be deleted: it asks nothing.
        auto* box = qobject_cast<QMessageBox*>(window);
        if (box != nullptr && box->isVisible() && box->objectName() == QLatin1String(objectName)) return box;
    }
    return nullptr;
}

// Compares pointers without reading through them. The null test matters because a default-built
// Buttons holds null pointers: a null press would otherwise equal `afterUpload`.
PendingUploadQuitChoice choice(const Buttons& buttons, const QAbstractButton* pressed) {
    if (pressed && pressed == buttons.afterUpload) return PendingUploadQuitChoice::afterUpload;
    if (pressed && pressed == buttons.now) return PendingUploadQuitChoice::immediately;
    return PendingUploadQuitChoice::cancel;
}

}  // namespace PendingQuitAlert
