/*
 * Draws the field's card and border itself and leaves the text, cursor and selection to QLineEdit,
 * whose own frame and background are turned off so that the card shows through. Focus events, the
 * end of editing and the error flag each settle borderColor_ and ask for a repaint; paintEvent
 * only reads it. The inset reaches Qt as text margins, which shownPlaceholder takes off again to
 * find the width left for the placeholder.
 */
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"

#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionFrame>

#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"

namespace {

constexpr double cornerRadius = 9;
constexpr double borderWidth = 1;

}  // namespace

ZoruzoTextField::ZoruzoTextField(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setFont(KitFont::system(14));
    QPalette colours = palette();
    colours.setColor(QPalette::Text, Palette::ink());
    // The rounded card below is the background; the platform's square one
    // would show in its corners.
    colours.setColor(QPalette::Base, Qt::transparent);
    setPalette(colours);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setInset(inset_);
    // Return ends editing too, as focus loss does.
    connect(this, &QLineEdit::editingFinished, this, [this] { refreshBorder(false); });
    refreshBorder(false);
}

void ZoruzoTextField::setShowsErrorBorder(bool shows) {
    showsErrorBorder_ = shows;
    borderColor_ = shows ? Palette::danger() : Palette::line();
    update();
}

void ZoruzoTextField::setInset(const QSize& inset) {
    inset_ = inset;
    setTextMargins(inset.width(), inset.height(), inset.width(), inset.height());
}

QString ZoruzoTextField::shownPlaceholder() const {
    // As QLineEdit sets it: in the style's contents rectangle less the text
    // margins and its own two pixels on either side.
    constexpr int lineEditMargin = 2;
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    const QRect contents =
        style()->subElementRect(QStyle::SE_LineEditContents, &panel, this).marginsRemoved(textMargins());
    // With an inset of 12 and a contents rectangle 200 wide, the margins leave 176 and the text
    // gets 172.
    return fontMetrics().elidedText(placeholderText(), Qt::ElideRight, contents.width() - 2 * lineEditMargin);
}

void ZoruzoTextField::refreshBorder(bool focused) {
    // The error outranks focus: while the flag is set, gaining or losing focus keeps the danger
    // colour.
    if (showsErrorBorder_) {
        borderColor_ = Palette::danger();
    } else {
        borderColor_ = focused ? Palette::blue() : Palette::line();
    }
    update();
}

void ZoruzoTextField::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    refreshBorder(true);
}

void ZoruzoTextField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    refreshBorder(false);
}

void ZoruzoTextField::paintEvent(QPaintEvent* event) {
    {
        // The block ends this painter before QLineEdit opens its own on the same widget; Qt allows
        // one active painter per device.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds = rect();
        QPainterPath shape;
        shape.addRoundedRect(bounds, cornerRadius, cornerRadius);
        painter.fillPath(shape, Palette::card());
        // A pen is centred on its path, so the path runs 0.5 inside the bounds with radius 8.5; on
        // the edge itself, the outer half of the line would be clipped.
        const double half = borderWidth / 2;
        painter.setPen(QPen(borderColor_, borderWidth));
        painter.drawRoundedRect(bounds.adjusted(half, half, -half, -half), cornerRadius - half, cornerRadius - half);
    }
    QLineEdit::paintEvent(event);
}
