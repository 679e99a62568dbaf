#include "DavivEruZiv/Windows/BlockingFailurePage.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QString>
#include <QStringList>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopyDiagnostics.h"
#include "DavivEruZiv/Windows/ApplicationMenus.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DavivEruZiv/Windows/PlainTextAlert.h"

namespace BlockingFailurePage {

void showBlockingFailure(const std::string& message, const std::optional<std::string>& diagnosticCopyText,
                         const std::vector<std::string>& keptWhole) {
    QStringList passages;
    for (const std::string& passage : keptWhole) passages.push_back(QString::fromStdString(passage));
    QMessageBox box;
    box.setObjectName("blocking-failure-alert");
    box.setIcon(QMessageBox::Critical);
    box.setWindowModality(Qt::ApplicationModal);
    const QString title = QString::fromStdString(Copy::pick("无法开始采集", "Cannot start collection"));
    box.setWindowTitle(title);
    PlainTextAlert::setTexts(box, title, QString::fromStdString(message), passages);
    QPushButton* quit =
        PlainTextAlert::addButton(box, QString::fromStdString(Copy::pick("退出", "Quit")), QMessageBox::AcceptRole);
    quit->setObjectName("blocking-failure-quit");
    // The alert holds the keyboard, so the menu bar's Quit never hears its
    // shortcut while it is up: the shortcut chooses Quit here instead, at
    // once (a button's own shortcut only animates a click), and a held key
    // is one press, as on the menu bar.
    auto* quitShortcut = new QShortcut(ApplicationMenus::quitShortcut(), &box);
    quitShortcut->setAutoRepeat(false);
    QObject::connect(quitShortcut, &QShortcut::activated, quit, &QAbstractButton::click);
    box.setDefaultButton(quit);
    if (!diagnosticCopyText) {
        MessageBox::exec(box);
        return;
    }
    const QString receipt = QString::fromStdString(*diagnosticCopyText);
    const QString shown = QString::fromStdString(Copy::Diagnostics::receiptForReading(*diagnosticCopyText));
    PlainTextAlert::setTexts(box, title, QString::fromStdString(message) + "\n\n" + shown, passages);
    // An action button never closes the alert by itself; the loop below shows
    // it again after each copy.
    QPushButton* copy = PlainTextAlert::addButton(
        box, QString::fromStdString(Copy::pick("复制诊断信息", "Copy diagnostic information")), QMessageBox::ActionRole);
    copy->setObjectName("blocking-failure-copy-diagnostics");
    while (MessageBox::exec(box) == copy) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(receipt);
    }
}

}  // namespace BlockingFailurePage
