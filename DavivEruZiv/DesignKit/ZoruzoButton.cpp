/*
 * Paints a flat button from a cached look: title colour, optional fill and font. refresh() fills
 * that cache from the kind and the enabled state, and paintEvent() only reads it, so whatever
 * changes the look has to go through refresh(). The title is never handed to QPushButton as its
 * text, which is why measuring, cutting and the accessible name are all handled here.
 */
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"

namespace {

// Scales the alpha the colour already has, unlike Palette::withAlpha, which replaces it.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
    return color;
}

}  // namespace

ZoruzoButton::ZoruzoButton(const QString& title, Kind kind, QWidget* parent)
    : QPushButton(parent), kind_(kind), title_(title), cornerRadius_(kind == Kind::ghost ? 6 : 9) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    refresh();
}

void ZoruzoButton::setTitle(const QString& title) {
    title_ = title;
    refresh();
    // The size hint depends on the title's width.
    updateGeometry();
}

void ZoruzoButton::setCornerRadius(double radius) {
    cornerRadius_ = std::max(radius, 0.0);
    update();
}

void ZoruzoButton::refresh() {
    const double alpha = isEnabled() ? 1.0 : 0.4;
    switch (kind_) {
        case Kind::primary:
            titleColor_ = withAlpha(Qt::white, alpha);
            fill_ = withAlpha(Palette::blue(), alpha);
            titleFont_ = KitFont::system(14, QFont::DemiBold);
            break;
        case Kind::secondary:
            titleColor_ = withAlpha(Palette::ink(), alpha);
            fill_ = withAlpha(Palette::secondaryFill(), alpha);
            titleFont_ = KitFont::system(14, QFont::DemiBold);
            break;
        case Kind::ghost:
            titleColor_ = withAlpha(Palette::sub(), alpha);
            // Without a fill, paintEvent() skips the background and draws the focus ring right at
            // the edge.
            fill_.reset();
            titleFont_ = KitFont::system(13, QFont::Medium);
            break;
    }
    // This can send a FontChange to changeEvent(), which reacts to EnabledChange alone, so
    // refresh() does not call itself again.
    setFont(titleFont_);
    setAccessibleName(title_);
    update();
}

void ZoruzoButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    // Qt also sends this event when a parent is enabled or disabled, so the look follows that too.
    if (event->type() == QEvent::EnabledChange) refresh();
}

QString ZoruzoButton::shownTitle() const {
    return QFontMetricsF(titleFont_).elidedText(title_, Qt::ElideRight, std::max(width() - 2 * titleInset, 0),
                                                Qt::TextSingleLine);
}

QSize ZoruzoButton::sizeHint() const {
    const QFontMetricsF metrics(titleFont_);
    // Drawing takes two insets, 16 px; the third leaves 8 px spare, so the title is not cut at the
    // hinted width.
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(title_))) + 3 * titleInset,
            static_cast<int>(std::ceil(metrics.height())) + 12};
}

// The title sets no minimum; a button made narrower shows it cut.
QSize ZoruzoButton::minimumSizeHint() const { return {0, 0}; }

void ZoruzoButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    // A radius of 9 on a button 12 high becomes 6, half the shorter side.
    const double radius = std::min({cornerRadius_, bounds.width() / 2, bounds.height() / 2});
    if (fill_) {
        QPainterPath shape;
        shape.addRoundedRect(bounds, radius, radius);
        painter.fillPath(shape, *fill_);
    }
    if (hasFocus()) {
        // Inside the edge, where no neighbour or clipping parent covers it;
        // on a fill it keeps a gap to the edge so that it reads as a ring.
        const double inset = fill_ ? 3 : focusRingWidth / 2;
        painter.setPen(QPen(kind_ == Kind::primary ? QColor(Qt::white) : Palette::blue(), focusRingWidth));
        painter.setBrush(Qt::NoBrush);
        // Taking the inset off keeps the ring's corners concentric with the fill's: radius 9 and
        // inset 3 give 6.
        const double ringRadius = std::max(radius - inset, 0.0);
        painter.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), ringRadius, ringRadius);
    }
    painter.setFont(titleFont_);
    painter.setPen(titleColor_);
    painter.drawText(bounds.adjusted(titleInset, 0, -titleInset, 0), Qt::AlignCenter | Qt::TextSingleLine,
                     shownTitle());
}
