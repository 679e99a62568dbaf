/*
 * Puts up application-modal alerts about quitting and signing out, and sends a desktop
 * notification when uploads are done. The quit question and the sign-out refusal are posted to the
 * application object's event loop, so their callers get control back before the box opens; the
 * capture alert opens inside the call itself. The answer to the quit question therefore comes back
 * through a callback, not a return value. Notifications go through the LocalNotificationCenter the
 * caller passes in; the one supplied here talks to the session bus.
 */
#include "DavivEruZiv/Windows/ApplicationFeedback.h"

#include <utility>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DavivEruZiv/Windows/PendingQuitAlert.h"
#include "DavivEruZiv/Windows/PlainTextAlert.h"

namespace {

QString feedbackText(std::string_view chinese, std::string_view english) {
    return QString::fromStdString(Copy::pick(chinese, english));
}

class DesktopNotificationCenter final : public LocalNotificationCenter {
public:
    void add(const LocalNotification& notification) override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // Without a session bus the notification is dropped and the caller is not told.
        if (!bus.isConnected()) return;
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                           "org.freedesktop.Notifications", "Notify");
        // The order and types follow the Notify signature: application name, id to replace, icon,
        // title, body, actions, hints, timeout. The id must go out unsigned, hence 0u; zero asks
        // for a new notification, and -1 leaves the timeout to the desktop.
        call << QStringLiteral("DavivEruZiv") << 0u << QString() << QString::fromStdString(notification.title)
             << QString::fromStdString(notification.body) << QStringList() << QVariantMap() << -1;
        // No reply is awaited: a missing service or a refusal stays silent.
        call.setAutoStartService(false);
        bus.send(call);
    }
};

}  // namespace

LocalNotificationCenter& LocalNotificationCenter::current() {
    // Built on the first call and kept until the program exits, so the returned reference stays
    // valid between calls.
    static DesktopNotificationCenter center;
    return center;
}

namespace ApplicationFeedback {

void askQuit(const WaitingUploads& waiting, std::function<void(PendingUploadQuitChoice)> completion) {
    // Queued even when called on the GUI thread. The lambda owns a copy of `waiting`, since the
    // caller's object may be gone by the time it runs.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [waiting, completion = std::move(completion)] {
            QMessageBox box;
            box.setWindowModality(Qt::ApplicationModal);
            const PendingQuitAlert::Buttons buttons = PendingQuitAlert::configure(box, waiting);
            // The result of exec only has meaning against the buttons configure added to this same
            // box, so configure has to come first.
            const PendingUploadQuitChoice choice = PendingQuitAlert::choice(buttons, MessageBox::exec(box));
            // An empty callback is allowed; the answer is then discarded.
            if (completion) completion(choice);
        },
        Qt::QueuedConnection);
}

// Not queued, unlike the other two alerts: call it on the GUI thread.
void captureMustFinish() {
    QMessageBox box;
    box.setObjectName("capture-must-finish-alert");
    box.setIcon(QMessageBox::Information);
    box.setWindowModality(Qt::ApplicationModal);
    // Said once the recording that refused the quit has ended, when the
    // full-screen target window, which stays on top, may not have gone yet:
    // below it the alert would hold the keyboard unseen. No parent: that
    // window may go while the alert is up.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    const QString title = feedbackText("请先结束当前采集", "Finish the current recording first");
    box.setWindowTitle(title);
    box.setText(title);
    box.setInformativeText(feedbackText("采集中可按 Esc 中止；正在保存时请稍候，避免损坏本地文件。",
                                "Press Esc to cancel the recording. If files are being saved, wait until saving "
                                "finishes before quitting."));
    QPushButton* ok = box.addButton(feedbackText("知道了", "OK"), QMessageBox::AcceptRole);
    ok->setObjectName("capture-must-finish-ok");
    box.setDefaultButton(ok);
    MessageBox::exec(box);
}

void signOutRefused(const std::string& problem) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [problem] {
            QMessageBox box;
            box.setObjectName("sign-out-refused-alert");
            box.setIcon(QMessageBox::Warning);
            box.setWindowModality(Qt::ApplicationModal);
            const QString title = QString::fromStdString(Copy::Workspace::signOutRefusedTitle());
            box.setWindowTitle(title);
            PlainTextAlert::setTexts(box, title,
                                     QString::fromStdString(Copy::Workspace::signOutRefusedExplanation(problem)));
            QPushButton* ok = PlainTextAlert::addButton(box, feedbackText("知道了", "OK"), QMessageBox::AcceptRole);
            ok->setObjectName("sign-out-refused-ok");
            box.setDefaultButton(ok);
            MessageBox::exec(box);
        },
        Qt::QueuedConnection);
}

// Asks for nothing: add sends over the bus without any prior request.
void requestCompletionNotification() {}

void notifyUploadComplete(LocalNotificationCenter& center) {
    // A fresh UUID on each call gives every completion its own identifier; only the UUID part is
    // upper-cased, not the prefix.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    center.add(LocalNotification{
        "divor-upload-complete-" + uuid.toStdString(),
        Copy::pick("全部已采集数据均已上传。", "All data uploaded."),
        Copy::pick("上传完成后将自动退出", "The App will quit after uploading finishes"),
    });
}

}  // namespace ApplicationFeedback
