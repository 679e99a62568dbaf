#pragma once
// A plain filled background for cards: white unless told otherwise, no
// border and no rounding of its own. Main thread only.
#include "DavivEruZiv/DesignKit/FlippedView.h"

class CardBackgroundView final : public FlippedView {
    Q_OBJECT

public:
    explicit CardBackgroundView(const QRectF& frame = {}, QWidget* parent = nullptr);

    QColor fill() const;
    void setFill(const QColor& fill);
};
