/*
 * Builds fonts from pixel sizes and a family list that Qt tries in order, so the order decides
 * which face draws a character.
 */
#include "DavivEruZiv/DesignKit/KitFont.h"

namespace KitFont {

const QStringList& families() {
    static const QStringList list{"DejaVu Sans", "Noto Sans CJK SC", "Noto Color Emoji"};
    return list;
}

// 16 pixels give 12 points.
double pointSize(double pixels) { return pixels * 72.0 / 96.0; }

QFont system(double pixels, QFont::Weight weight) {
    QFont font;
    font.setFamilies(families());
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(pointSize(pixels));
    font.setWeight(weight);
    return font;
}

}  // namespace KitFont
