#pragma once
// What the preview tests read of the framing guide as drawn: its strokes on
// nothing, and whether a text block keeps clear of its outline.
#include <algorithm>

#include <QImage>
#include <QPainterPath>
#include <QRect>
#include <QRegion>
#include <QWidget>

#include "DavivEruZiv/Workspace/PreviewGuideLayout.h"

namespace PreviewGuideProbe {

// The guide as it paints itself, on nothing.
inline QImage strokes(QWidget* guide) {
    QImage image(guide->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    guide->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

inline int strokedPixels(const QImage& image, const QRect& area) {
    int count = 0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) count += qAlpha(image.pixel(x, y)) > 0;
    }
    return count;
}

// Whether a text block keeps clear of the outline of a guide drawn top-down
// at `guide`, a stroke 2 wide around the rectangle rounded by a quarter of
// its width up to 24: wholly inside the stroke's inner edge or wholly
// outside its outer edge, a pixel further each way for its antialiased rim.
inline bool clearOfOutline(const QRectF& text, const QRectF& guide) {
    const double radius = std::min(24.0, guide.width() / 4);
    const double reach = PreviewGuideLayout::outlineWidth / 2 + 1;
    const double innerRadius = std::max(radius - reach, 0.0);
    QPainterPath inside;
    inside.addRoundedRect(guide.adjusted(reach, reach, -reach, -reach), innerRadius, innerRadius);
    QPainterPath outside;
    outside.addRoundedRect(guide.adjusted(-reach, -reach, reach, reach), radius + reach, radius + reach);
    return inside.contains(text) || !outside.intersects(text);
}

}  // namespace PreviewGuideProbe
