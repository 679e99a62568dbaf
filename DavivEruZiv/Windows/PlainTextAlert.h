#pragma once
// Alerts whose every text is shown exactly as written: a text from a server,
// a file or an error message is never read as markup, and "&" in a button
// title is never a shortcut mark. QMessageBox::setTextFormat reaches only the
// message, not the informative text, so both labels are set here. The alert
// is then run through the MessageBox seam as usual. Main thread only.
#include <QMessageBox>
#include <QString>
#include <QStringList>

class QPushButton;

namespace PlainTextAlert {

// Sets the message and the informative text (none when empty), both plain;
// an informative text is given a readable width whatever the message's, and
// where it can, one at which no passage of `keptWhole` in it (a file name, a
// command) is broken across lines. The texts stay as given: nothing is put
// between the characters of what a participant may copy into a terminal.
void setTexts(QMessageBox& box, const QString& message, const QString& informativeText,
              const QStringList& keptWhole = {});

// Adds a button whose title shows "&" as itself.
QPushButton* addButton(QMessageBox& box, const QString& title, QMessageBox::ButtonRole role);

}  // namespace PlainTextAlert
