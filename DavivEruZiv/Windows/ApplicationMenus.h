#pragma once
// The standard Edit menu, so text fields get their editing commands and
// shortcuts from the menu bar. Main thread only.
class QMainWindow;
class QMenuBar;

namespace ApplicationMenus {

// Appends "Edit" to the menu bar, titled in the language of the moment,
// unless some menu already offers Paste (then the bar is left as it is).
// Each command goes to the widget that has the keyboard focus.
void installStandardEditing(QMenuBar& mainMenu);

// The window's menu bar, created when it has none.
void installStandardEditing(QMainWindow& window);

}  // namespace ApplicationMenus
