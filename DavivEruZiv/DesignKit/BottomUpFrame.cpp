/*
 * Mirrors a frame's vertical position within its container: in one 100 high, y 10 with height 30
 * becomes y 60.
 */
#include "DavivEruZiv/DesignKit/BottomUpFrame.h"

#include "DavivEruZiv/DesignKit/DesignKit.h"

namespace BottomUpFrame {

QRectF topDown(const QRectF& frame, double containerHeight) {
    return {frame.x(), containerHeight - frame.y() - frame.height(), frame.width(), frame.height()};
}

void place(QWidget* view, const QRectF& frame, double containerHeight) {
    DesignKit::setFrame(view, topDown(frame, containerHeight));
}

}  // namespace BottomUpFrame
