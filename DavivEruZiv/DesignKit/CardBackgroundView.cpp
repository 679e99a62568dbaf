/*
 * Keeps the card's fill as the base view's background, which paints it.
 */
#include "DavivEruZiv/DesignKit/CardBackgroundView.h"

#include "DavivEruZiv/DesignKit/Palette.h"

CardBackgroundView::CardBackgroundView(const QRectF& frame, QWidget* parent) : FlippedView(frame, parent) {
    setBackgroundColor(Palette::card());
}

// The inherited setter can clear the colour, hence the fallback.
QColor CardBackgroundView::fill() const { return backgroundColor().value_or(Palette::card()); }

void CardBackgroundView::setFill(const QColor& fill) { setBackgroundColor(fill); }
