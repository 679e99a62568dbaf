#include "DivorCaptureEngine/TargetWindow.h"

#include <QScreen>
#include <QVBoxLayout>

#include "DivorCaptureEngine/TargetWindowView.h"

TargetWindow::TargetWindow(QScreen* screen, TargetWindowView* view)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      screen_(screen),
      view_(view) {
    setObjectName(QStringLiteral("targetWindow"));
    // Opaque black from the first frame, before the view has painted.
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view);
    if (screen_) {
        setScreen(screen_);
        setGeometry(screen_->geometry());
    }
}

void TargetWindow::display() {
    if (screen_) setGeometry(screen_->geometry());
    // Full screen asks the window manager to put the window above panels and
    // docks, which a stays-on-top hint alone does not.
    showFullScreen();
}

void TargetWindow::bringToFront() {
    raise();
    activateWindow();
    view_->setFocus(Qt::ActiveWindowFocusReason);
}
