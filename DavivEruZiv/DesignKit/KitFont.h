#pragma once
// The kit's "system font". Sizes are logical pixels, as the pages give
// them; Qt's logical DPI is 96 offscreen and under X, so a size s becomes
// s × 72 / 96 points. Fontconfig offers Noto CJK and DejaVu in Regular and
// Bold only: medium draws regular and semibold draws bold.
#include <QFont>
#include <QStringList>

namespace KitFont {

// A Latin sans, then Simplified Chinese (without it Han text falls back to
// the Japanese face), then colour emoji for the consent marks.
const QStringList& families();

double pointSize(double pixels);

QFont system(double pixels, QFont::Weight weight = QFont::Normal);

}  // namespace KitFont
