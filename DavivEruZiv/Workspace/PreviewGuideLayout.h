#pragma once
// Where the framing guide sits over the camera picture. Frames here are
// given from the bottom-left corner, y growing upwards, as the preview
// column lays itself out. Pure; any thread.
#include <QRectF>

namespace PreviewGuideLayout {

// The guide frames a face: it is never wider than three quarters of its
// height, however flat the picture.
inline constexpr double widestProportion = 0.75;
// The outline's stroke; the centre cross's stroke and each of its arms.
inline constexpr double outlineWidth = 2;
inline constexpr double crossWidth = 1.5;
inline constexpr double crossArm = 12;

// The bottom margin that keeps the guide clear of the start checklist
// (12 + 42 and a gap of 12), and of the built-in camera warning above it
// (60 + 42 and the gap) while that shows.
inline constexpr double checklistClearance = 66;
inline constexpr double warningClearance = 114;

// 22 % of the width on each side, narrower and centred where the picture is
// too short for that; at least `bottomClearance` at the bottom and 44 at
// the top; never negative.
QRectF guideRect(const QRectF& bounds, double bottomClearance = checklistClearance);

// The outline's corner radius: 24, or a quarter of a narrower guide's
// width, so that a guide narrowed by a short picture keeps the full one's
// shape.
double cornerRadius(const QRectF& guide);

}  // namespace PreviewGuideLayout
