#include "DavivEruZiv/Windows/PlainTextAlert.h"

#include <QLabel>
#include <QPushButton>

#include "DavivEruZiv/DesignKit/DesignKit.h"

namespace PlainTextAlert {
namespace {

// Qt sizes an alert by its message, so a short question ("Sign out?") left
// its explanation folded into a narrow column.
constexpr int informativeMinimumWidth = 360;

}  // namespace

void setTexts(QMessageBox& box, const QString& message, const QString& informativeText) {
    box.setTextFormat(Qt::PlainText);
    box.setText(message);
    box.setInformativeText(informativeText);
    if (auto* informative = box.findChild<QLabel*>("qt_msgbox_informativelabel")) {
        informative->setTextFormat(Qt::PlainText);
        informative->setOpenExternalLinks(false);
        informative->setMinimumWidth(informativeText.isEmpty() ? 0 : informativeMinimumWidth);
    }
}

QPushButton* addButton(QMessageBox& box, const QString& title, QMessageBox::ButtonRole role) {
    return box.addButton(DesignKit::escapedMnemonic(title), role);
}

}  // namespace PlainTextAlert
