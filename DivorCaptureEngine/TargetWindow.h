#pragma once
// The participant's full-screen window: borderless, opaque black, above every
// other window on the chosen display, with the target view as its whole content.
// Threads: main thread only.
#include <QWidget>

class QScreen;
class TargetWindowView;

class TargetWindow final : public QWidget {
public:
    // Takes `view` as its content; the view's size follows the window's.
    TargetWindow(QScreen* screen, TargetWindowView* view);

    // Covers the screen's whole frame and shows the window there.
    void display();

    // Takes the keyboard so the participant's keys reach the view.
    void bringToFront();

    TargetWindowView* view() const { return view_; }

private:
    QScreen* screen_;
    TargetWindowView* view_;
};
