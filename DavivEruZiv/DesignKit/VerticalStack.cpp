/*
 * Creates the document view with no height yet and puts the separators into it as child views.
 */
#include "DavivEruZiv/DesignKit/VerticalStack.h"

#include "DavivEruZiv/DesignKit/Palette.h"

VerticalStack::VerticalStack(double width, double inset, double topPadding)
    : y(topPadding), view_(new FlippedView(QRectF(0, 0, width, 0))), width_(width), inset_(inset) {}

void VerticalStack::addSeparator(double gap, double indent) {
    // With width 400, inset 20 and indent 10 the line runs from 30 to 380.
    auto* line = new FlippedView(QRectF(inset_ + indent, y, width_ - 2 * inset_ - indent, 1), view_);
    line->setObjectName("design-separator");
    line->setBackgroundColor(Palette::line());
    y += 1 + gap;
}
