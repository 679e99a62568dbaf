#pragma once
// Return (and Enter) press a page's main button, as a dialog's default
// button would; `setDefault` works only in dialogs. A disabled or hidden
// button ignores the key. A focused push button takes the key itself
// (FocusedButtonKeys), so the main button answers only where the keyboard
// is in a field, a check box or the document, or on it. Main thread only.
class QAbstractButton;
class QWidget;

namespace DefaultButtonShortcut {

// Keys typed inside `page`, on no other button, reach the button; the shortcuts live and
// die with the page.
void install(QWidget* page, QAbstractButton* button);

}  // namespace DefaultButtonShortcut
