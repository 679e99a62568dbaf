#pragma once
// Frames that a page gives from the bottom-left corner of its container (y
// growing upwards), turned once into Qt's top-down frames.
#include <QRectF>

class QWidget;

namespace BottomUpFrame {

// y' = H − y − h, for a container H high.
QRectF topDown(const QRectF& frame, double containerHeight);

// Places the view at a bottom-up frame in a container H high.
void place(QWidget* view, const QRectF& frame, double containerHeight);

}  // namespace BottomUpFrame
