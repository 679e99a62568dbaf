#pragma once
// The box the participant signs in with the mouse or trackpad. It keeps the
// strokes that are ink by themselves, says when the drawing may have
// changed, clears on request and exports the drawing as base64 PNG text.
// It has no text of its own. Main thread only; `onChange` runs inside the
// gesture or `clear()` that caused it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "DavivEruZiv/Onboarding/SignatureDrawing.h"

class SignaturePadView final : public QWidget {
    Q_OBJECT

public:
    explicit SignaturePadView(QWidget* parent = nullptr);

    // Called when the drawing may have changed: once a drag first makes
    // ink, at every mouse-up, and at every clear.
    std::function<void()> onChange;

    // Read from the points every time; nothing is cached.
    bool hasInk() const;
    void clear();
    // The drawing at `scale` pixels per point; nothing without ink.
    std::optional<std::string> pngBase64(double scale) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void changed();

    std::vector<SignatureDrawing::Stroke> strokes_;
    SignatureDrawing::Stroke current_;
    bool drawing_ = false;
};
