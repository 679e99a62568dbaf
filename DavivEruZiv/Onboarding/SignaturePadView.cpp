/*
 * Turns mouse gestures into strokes and paints them. A left press starts `current_`, moves extend
 * it, and the release either keeps it in `strokes_` or drops it, depending on whether it is ink by
 * itself. `drawing_` ties the three handlers together: without a press that began here, moves and
 * releases go to QWidget. Painting and export both hand the same strokes to SignatureDrawing.
 */
#include "DavivEruZiv/Onboarding/SignaturePadView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "DavivEruZiv/DesignKit/Palette.h"

namespace {

constexpr double padCornerRadius = 8;

}  // namespace

SignaturePadView::SignaturePadView(QWidget* parent) : QWidget(parent) {
    setObjectName("consent-signature-pad");
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::CrossCursor);
}

bool SignaturePadView::hasInk() const { return SignatureDrawing::hasInk(strokes_, current_); }

void SignaturePadView::clear() {
    strokes_.clear();
    current_.clear();
    // A drag under way ends here too: its remaining moves are ignored until the next press.
    drawing_ = false;
    update();
    changed();
}

std::optional<std::string> SignaturePadView::pngBase64(double scale) const {
    return SignatureDrawing::pngBase64(QSizeF(size()), scale, strokes_, current_);
}

void SignaturePadView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // An unfinished stroke is dropped.
    current_ = {event->position()};
    drawing_ = true;
    update();
}

void SignaturePadView::mouseMoveEvent(QMouseEvent* event) {
    // A move event names no button of its own, so the held buttons are checked instead.
    if (!drawing_ || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // Points are only added during a drag, so this can change just once, from no ink to ink; with
    // an inked stroke already kept it never does.
    const bool hadInk = hasInk();
    current_.push_back(event->position());
    update();
    if (hasInk() != hadInk) changed();
}

void SignaturePadView::mouseReleaseEvent(QMouseEvent* event) {
    if (!drawing_ || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    current_.push_back(event->position());
    // Steps of 8 and 3 make 11, short of 12, so that stroke vanishes at release.
    if (SignatureDrawing::isInk(current_)) strokes_.push_back(std::move(current_));
    current_.clear();
    drawing_ = false;
    update();
    // Called last, so that the hook sees the finished state when it asks hasInk().
    changed();
}

void SignaturePadView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    QPainterPath face;
    face.addRoundedRect(bounds, padCornerRadius, padCornerRadius);
    // The rounded clip must be lifted again before the border is drawn.
    painter.save();
    painter.setClipPath(face);
    SignatureDrawing::draw(painter, bounds.size(), strokes_, current_);
    painter.restore();
    // The border belongs to the box, not to the drawing: the export has none.
    painter.setPen(QPen(Palette::line(), 1));
    painter.setBrush(Qt::NoBrush);
    // The half pixel inset puts the centre of the 1 px pen inside the edge, so its full width
    // stays in the widget; the radius shrinks by the same half.
    painter.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), padCornerRadius - 0.5, padCornerRadius - 0.5);
}

void SignaturePadView::changed() {
    if (!onChange) return;
    // The hook may replace itself.
    const auto hook = onChange;
    hook();
}
