#include "DavivEruZiv/Workspace/PreviewGuideLayout.h"

#include <algorithm>

namespace PreviewGuideLayout {

QRectF guideRect(const QRectF& bounds) {
    const double w = bounds.width();
    const double h = bounds.height();
    const double side = 0.22 * w;
    // The checklist banner's top edge (12 + 42) and a gap of 12.
    const double bottom = std::max(0.12 * h, 66.0);
    const double top = std::max(0.12 * h, 44.0);
    return {bounds.x() + side, bounds.y() + bottom, std::max(w - 2 * side, 0.0), std::max(h - bottom - top, 0.0)};
}

}  // namespace PreviewGuideLayout
