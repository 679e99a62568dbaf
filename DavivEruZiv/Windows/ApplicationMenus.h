#pragma once
// The standard Edit menu, so text fields get their editing commands and
// shortcuts from the menu bar, and the Quit command. Every title on the bar
// follows the interface language: a switch of language announces itself with
// a LanguageChange event, which reaches the bar through its window. Main
// thread only.
#include <functional>
#include <string>

class QAction;
class QKeyEvent;
class QKeySequence;
class QMainWindow;
class QMenuBar;

namespace ApplicationMenus {

// Appends "Edit" to the menu bar, unless some menu already offers Paste
// (then the bar is left as it is).
// Each command goes to the widget that has the keyboard focus.
void installStandardEditing(QMenuBar& mainMenu);

// The window's menu bar, created when it has none.
void installStandardEditing(QMainWindow& window);

// Puts "File" with "Quit" (Ctrl+Q) first on the menu bar; choosing it calls
// `onQuit`, which asks whether the application may quit. A bar that has the
// item already keeps it and gets the new handler.
void installQuit(QMenuBar& mainMenu, std::function<void()> onQuit);

// Titles `action` on `mainMenu` (a command, or a menu's own action) with
// `title` in the language of the moment, and again after every switch of
// language, for as long as both exist.
void setTitle(QMenuBar& mainMenu, QAction& action, std::function<std::string()> title);

// The window offers "Copy diagnostic information" in its menu bar (the
// Diagnostics menu of the installed participant application).
bool offersDiagnosticsCopy(const QMainWindow& window);

// Ctrl+Q: the Quit command's shortcut.
QKeySequence quitShortcut();
// The press of the Quit command's shortcut, for windows without the menu bar
// (the target window); a repeat of a held key is not one.
bool isQuitShortcut(const QKeyEvent& press);

}  // namespace ApplicationMenus
