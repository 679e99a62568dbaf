#include "DavivEruZiv/Windows/PlainTextAlert.h"

#include <QLabel>
#include <QPushButton>

#include "DavivEruZiv/DesignKit/DesignKit.h"

namespace PlainTextAlert {

void setTexts(QMessageBox& box, const QString& message, const QString& informativeText) {
    box.setTextFormat(Qt::PlainText);
    box.setText(message);
    box.setInformativeText(informativeText);
    if (auto* informative = box.findChild<QLabel*>("qt_msgbox_informativelabel")) {
        informative->setTextFormat(Qt::PlainText);
        informative->setOpenExternalLinks(false);
    }
}

QPushButton* addButton(QMessageBox& box, const QString& title, QMessageBox::ButtonRole role) {
    return box.addButton(DesignKit::escapedMnemonic(title), role);
}

}  // namespace PlainTextAlert
