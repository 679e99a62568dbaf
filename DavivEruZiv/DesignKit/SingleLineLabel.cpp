/*
 * Paints one line of text without a child widget or a text document. The setters store a value and
 * schedule a repaint; the cut text and its rectangle are worked out anew at each paint, so a
 * changed width or font needs no bookkeeping. The accessible name holds the whole text even while
 * the drawn one is cut.
 */
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>

#include "DavivEruZiv/DesignKit/Palette.h"

SingleLineLabel::SingleLineLabel(const QString& text, QWidget* parent) : QWidget(parent), color_(Palette::ink()) {
    setText(text);
}

void SingleLineLabel::setText(const QString& text) {
    text_ = text;
    setAccessibleName(text);
    // Of the setters, this one alone changes what sizeHint() returns.
    updateGeometry();
    update();
}

void SingleLineLabel::setTextColor(const QColor& color) {
    color_ = color;
    update();
}

void SingleLineLabel::setAlignment(Qt::Alignment horizontal) {
    // Vertical flags are dropped because paintEvent() adds its own AlignVCenter.
    alignment_ = horizontal & Qt::AlignHorizontal_Mask;
    update();
}

void SingleLineLabel::setElideMode(Qt::TextElideMode mode) {
    elideMode_ = mode;
    update();
}

QRectF SingleLineLabel::textRect() const {
    const QRectF bounds = rect();
    // A font height of 15.2 in a label 20 high gives h = 16 and a top of 2.
    const double h = std::min(std::ceil(QFontMetricsF(font()).height()), bounds.height());
    return {bounds.x(), bounds.y() + (bounds.height() - h) / 2, bounds.width(), h};
}

void SingleLineLabel::setKeptTail(qsizetype characters) {
    keptTail_ = std::max<qsizetype>(characters, 0);
    update();
}

QString SingleLineLabel::shownText() const {
    const QFontMetricsF metrics(font());
    const double available = width();
    if (keptTail_ > 0 && keptTail_ < text_.size() && metrics.horizontalAdvance(text_) > available) {
        const QString tail = text_.right(keptTail_);
        // In a width of 100, a tail 12 wide leaves 88 for the head and its ellipsis; a wide tail
        // can make this negative.
        const double rest = available - metrics.horizontalAdvance(tail);
        const QString head =
            metrics.elidedText(text_.left(text_.size() - keptTail_), elideMode_, rest, Qt::TextSingleLine);
        // Too narrow for anything before the tail: cut the whole text instead.
        if (rest > 0 && !head.isEmpty()) return head + tail;
    }
    return metrics.elidedText(text_, elideMode_, available, Qt::TextSingleLine);
}

QSize SingleLineLabel::sizeHint() const {
    const QFontMetricsF metrics(font());
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))),
            static_cast<int>(std::ceil(metrics.height()))};
}

void SingleLineLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(color_);
    painter.setClipRect(rect());
    painter.drawText(textRect(), static_cast<int>(alignment_ | Qt::AlignVCenter | Qt::TextSingleLine), shownText());
}
