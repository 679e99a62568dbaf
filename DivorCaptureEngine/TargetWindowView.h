#pragma once
// The target window's content: paints one CollectorDisplayState (preflight,
// recording or result page), turns the participant's keys into start, abort
// and close, and hosts the camera preview and one control of the application.
// A key held with Ctrl, Alt or Super is none of these: it belongs to the
// application's shortcuts.
// While a recording runs the pointer is hidden over the view, which fills
// the target window: it would sit over the moving target and draw the gaze.
// Threads: main thread only, like every widget.
#include <QImage>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "DivorCaptureEngine/TargetDisplayState.h"

class CameraPreviewFeed;
class CameraSession;

// The moving parts of the target drawing, kept apart so their limits can be
// checked without reading pixels.
namespace TargetDrawing {

// Pulse of the target rings: |sin(renderTick * 0.1)| * 5 pixels, never more.
double pulse(int renderTick);

struct TransitionGuide {
    double opacity;    // a: 1 at the jump, fading to 0
    double radius;     // 180 at the jump, shrinking to 30
    double lineWidth;  // 3 at the jump, never below 1
};

// The guide around a target that has just jumped; absent when none is drawn.
std::optional<TransitionGuide> transitionGuide(const CollectorDisplayState& state, double transitionDiscard);

// The progress strip and live figures belong to the frames between segments
// (mode "countdown", not a gaze sample); targets are shown without them.
bool showsRecordingStatus(const CollectorDisplayState& state);

}  // namespace TargetDrawing

class TargetWindowView final : public QWidget {
public:
    using Callback = std::function<void()>;
    // Fills the text slots in the application's current language; it must
    // return a complete state.
    using Presentation = std::function<CollectorDisplayState(CollectorDisplayState)>;

    explicit TargetWindowView(QWidget* parent = nullptr);
    ~TargetWindowView() override;

    // What is painted: the presentation hook's output when a hook is set.
    const CollectorDisplayState& state() const { return displayState_; }
    void setState(CollectorDisplayState state);

    // Seconds over which the guide around a target that has just jumped fades.
    double transitionDiscard() const { return transitionDiscard_; }
    void setTransitionDiscard(double seconds);

    const Callback& onStart() const { return onStart_; }
    void setOnStart(Callback callback) { onStart_ = std::move(callback); }
    const Callback& onAbort() const { return onAbort_; }
    void setOnAbort(Callback callback) { onAbort_ = std::move(callback); }
    const Callback& onClose() const { return onClose_; }
    void setOnClose(Callback callback) { onClose_ = std::move(callback); }

    const Presentation& presentation() const { return presentation_; }
    void setPresentation(Presentation presentation) { presentation_ = std::move(presentation); }

    // The view takes the control as a child, pinned 24 pixels in from its
    // top-right corner at the control's own size. The previous control is
    // removed and deleted; nullptr only removes it. The recording mark, drawn
    // in the same corner, moves to the control's left side wherever the
    // control would cover it.
    QWidget* overlayControl() const { return overlayControl_; }
    void setOverlayControl(QWidget* control);

    // The live camera preview of the preflight page, shown mirrored so that the
    // participant sees themselves as in a mirror. With a session the view reads
    // its frames through a CameraPreviewFeed until the preview is detached;
    // frames can also be handed in through setPreviewFrame. Without an attached
    // preview they are dropped.
    void attachPreview(std::shared_ptr<CameraSession> session);
    void attachPreview();
    void setPreviewFrame(const QImage& frame);
    void detachPreview();
    bool hasPreview() const { return preview_ != nullptr; }
    // The session whose frames the preview shows; none without a feed.
    std::shared_ptr<CameraSession> previewSession() const;
    // Where the preflight's camera picture goes, whether shown or not.
    QRect previewArea() const;
    // The box of every text line the last paint drew, top-down: a page
    // must show each whole, inside the window and clear of the picture.
    const std::vector<QRectF>& textBoxes() const { return textBoxes_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void updatePointer();
    void updateOverlayVisibility();
    void updatePreviewVisibility();
    void layoutChildren();

    double transitionDiscard_ = 0.5;
    CollectorDisplayState displayState_;
    Callback onStart_;
    Callback onAbort_;
    Callback onClose_;
    Presentation presentation_;
    QWidget* overlayControl_ = nullptr;
    QWidget* preview_ = nullptr;
    std::unique_ptr<CameraPreviewFeed> previewFeed_;
    std::vector<QRectF> textBoxes_;
};
