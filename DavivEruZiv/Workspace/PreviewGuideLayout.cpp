/*
 * Places the framing guide within the picture and rounds its corners.
 */
#include "DavivEruZiv/Workspace/PreviewGuideLayout.h"

#include <algorithm>

namespace PreviewGuideLayout {

// For 800 x 600 and a clearance of 66, both margins are 72 and the height 456; the width is
// min(448, 342) = 342, so x is 229.
QRectF guideRect(const QRectF& bounds, double bottomClearance) {
    const double w = bounds.width();
    const double h = bounds.height();
    const double bottom = std::max(0.12 * h, bottomClearance);
    const double top = std::max(0.12 * h, 44.0);
    const double height = std::max(h - bottom - top, 0.0);
    // A short picture narrows the guide rather than squash the face's frame.
    const double width = std::min(std::max(w - 2 * 0.22 * w, 0.0), widestProportion * height);
    return {bounds.x() + (w - width) / 2, bounds.y() + bottom, width, height};
}

double cornerRadius(const QRectF& guide) { return std::min(24.0, guide.width() / 4); }

}  // namespace PreviewGuideLayout
