/*
 * Watches the target's events through an event filter and redraws the ring when focus comes or
 * goes. No focus state is stored: painting asks the target itself, so the filter only has to
 * schedule a repaint.
 */
#include "DavivEruZiv/DesignKit/FocusRingOverlay.h"

#include <QEvent>
#include <QPainter>
#include <QPen>

#include "DavivEruZiv/DesignKit/Palette.h"

FocusRingOverlay::FocusRingOverlay(QWidget* target) : QWidget(target), target_(target) {
    setObjectName("focus-ring");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(target->rect());
    target->installEventFilter(this);
    raise();
}

bool FocusRingOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == target_) {
        switch (event->type()) {
            case QEvent::Resize:
                // The overlay is a child, so it takes the target's rect in local coordinates; a
                // move of the target needs no handling.
                setGeometry(target_->rect());
                break;
            case QEvent::FocusIn:
            case QEvent::FocusOut:
                // Above whatever the target added since.
                raise();
                update();
                break;
            default:
                break;
        }
    }
    // The base filter returns false, so the target still receives the event.
    return QWidget::eventFilter(watched, event);
}

void FocusRingOverlay::paintEvent(QPaintEvent*) {
    if (!target_->hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Palette::blue(), ringWidth));
    painter.setBrush(Qt::NoBrush);
    // Half the ring's width, which keeps the whole stroke inside the widget.
    const double inset = ringWidth / 2;
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 6, 6);
}
