#pragma once
// A top-down layout cursor over one document. The stack places only its
// separators; its owner places every other view at x = inset, y = y and
// width − 2 × inset wide, then moves y on by the view's height and the gap
// it wants, and finally sizes `view` to (0, 0, width, y + bottom padding).
// The owner parents `view`. Main thread only.
#include "DavivEruZiv/DesignKit/FlippedView.h"

class VerticalStack final {
public:
    VerticalStack(double width, double inset, double topPadding);

    FlippedView* view() const { return view_; }
    double width() const { return width_; }
    double inset() const { return inset_; }

    // A 1 px hairline at the cursor; the cursor moves down 1 + gap.
    void addSeparator(double gap, double indent);

    double y;  // top of the next free row

private:
    FlippedView* view_;
    double width_;
    double inset_;
};
