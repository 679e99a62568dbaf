/*
 * Stores a fill, a corner radius and a border, and draws them when Qt asks for a repaint. The
 * setters only record the value and schedule that repaint, so several changes in a row are
 * normally drawn together. The fill goes first and the border over it.
 */
#include "DavivEruZiv/DesignKit/FlippedView.h"

#include <algorithm>
#include <utility>

#include <QPainter>
#include <QPainterPath>

#include "DavivEruZiv/DesignKit/DesignKit.h"

FlippedView::FlippedView(QWidget* parent) : QWidget(parent) {}

FlippedView::FlippedView(const QRectF& frame, QWidget* parent) : QWidget(parent) { DesignKit::setFrame(this, frame); }

// No colour means no fill, so what lies behind shows through.
void FlippedView::setBackgroundColor(std::optional<QColor> color) {
    background_ = std::move(color);
    update();
}

void FlippedView::setCornerRadius(double radius) {
    cornerRadius_ = std::max(radius, 0.0);
    update();
}

void FlippedView::setBorder(double width, const QColor& color) {
    borderWidth_ = std::max(width, 0.0);
    borderColor_ = color;
    update();
}

void FlippedView::paintEvent(QPaintEvent*) {
    const bool hasBorder = borderWidth_ > 0 && borderColor_.alpha() > 0;
    if (!background_ && !hasBorder) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    // Limited at paint time because the size can change after the radius is set: a radius of 30 on
    // a 40 by 20 view draws as 10.
    const double radius = std::min({cornerRadius_, bounds.width() / 2, bounds.height() / 2});
    if (background_) {
        QPainterPath shape;
        shape.addRoundedRect(bounds, radius, radius);
        painter.fillPath(shape, *background_);
    }
    if (hasBorder) {
        // Centred on a line half the border's width inside the bounds, so all
        // of it stays inside, as a layer's border does.
        const double half = borderWidth_ / 2;
        // Reduced by the same half width as the line's inset, so the border's outer edge follows
        // the fill's corner: radius 8 with a border 2 wide gives 7.
        const double innerRadius = std::max(radius - half, 0.0);
        painter.setPen(QPen(borderColor_, borderWidth_));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(bounds.adjusted(half, half, -half, -half), innerRadius, innerRadius);
    }
}
