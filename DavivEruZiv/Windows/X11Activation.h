#pragma once
// A window brought forward at a moment no X event of this program marks:
// another start asked for it. Qt's own activation carries the time of the
// last event the program saw, and the X server drops a focus request older
// than the last change of focus, so a window the participant left for
// another program would come up without the keyboard. This request carries
// the server's present time instead: to a window manager as a pager's
// request made for the user, or, where none runs, as the focus itself.
// Nothing on other window systems. Main thread.
class QWidget;

namespace X11Activation {

// After Qt's raise() and activateWindow() on `window`, which must be shown.
void activateNow(const QWidget& window);

}  // namespace X11Activation
