#pragma once
// Return (and Enter) press a page's main button, as a dialog's default
// button would; `setDefault` works only in dialogs. A disabled or hidden
// button ignores the key. Main thread only.
class QAbstractButton;
class QWidget;

namespace DefaultButtonShortcut {

// Keys typed anywhere inside `page` reach the button; the shortcuts live and
// die with the page.
void install(QWidget* page, QAbstractButton* button);

}  // namespace DefaultButtonShortcut
