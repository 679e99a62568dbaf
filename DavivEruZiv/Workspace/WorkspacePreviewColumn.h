#pragma once
// The camera column of the workspace: the live, mirrored camera picture
// under a framing guide, a chip naming the camera (built-in or external, by
// discovery's rule; none when there is no camera to name), the start checklist, a
// warning when the camera is not the built-in one, and a card of three
// tiles on choosing the distance label (compact in a short column, so that
// the face guide keeps a useful size). It only displays; the session's
// owner starts and stops the camera.
//
// The picture comes through the engine's one preview feed: one reader per
// session, moved when the session changes, and none while the column is not
// on screen, because the recorder reads the same session and a hidden
// picture is not worth the time of the thread that delivers frames. Main
// thread only.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QRectF>

#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DivorCaptureEngine/CameraInfo.h"

class CameraPreviewFeed;
class CameraSession;
class SingleLineLabel;
class WrappingLabel;

class WorkspacePreviewColumn final : public FlippedView {
    Q_OBJECT

public:
    explicit WorkspacePreviewColumn(QWidget* parent = nullptr);
    ~WorkspacePreviewColumn() override;

    // Every text in the current language; the picture of `session`, or
    // `emptyMessage` without one; the built-in warning unless `isBuiltIn`.
    // The chip names the session's camera, or without one `unopenedCamera`,
    // the camera that would not open.
    void apply(std::shared_ptr<CameraSession> session, bool isBuiltIn, const std::string& emptyMessage,
               const std::optional<CameraInfo>& unopenedCamera = std::nullopt);

    const std::shared_ptr<CameraSession>& session() const { return session_; }
    // The feed reads the session only while the column is on screen.
    bool isReadingSession() const { return feed_ != nullptr; }
    // A camera picture has arrived since the session was applied.
    bool showsPicture() const;

    FlippedView* previewCard() const { return previewCard_; }
    QWidget* live() const;
    WrappingLabel* unavailable() const { return unavailable_; }
    QWidget* guide() const { return guide_; }
    // The face guide as drawn, top-down in the live area; empty while a
    // message without a picture takes its place.
    QRectF drawnGuide() const;
    SingleLineLabel* cameraChip() const { return cameraChip_; }
    FlippedView* cameraError() const { return cameraErrorBanner_; }
    FlippedView* instruction() const { return instructionBanner_; }
    FlippedView* distanceCard() const { return distanceCard_; }
    const std::array<WrappingLabel*, 3>& distanceLabels() const { return distanceLabels_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class LiveView;
    void layoutContents();
    // The message without a picture, clear of the chip and the banners:
    // inside the guide with its bottom 22 above the middle, or beside the
    // guide, smaller and lower as the room asks; where neither has room,
    // across the guide, lower and smaller between the chip and the banners.
    // Whether it lies across the guide.
    bool placeMessage(double W, double L);
    // Where the guide goes in a live area W by L, top-down: clear of the
    // chip, the checklist and the built-in warning while it shows.
    QRectF guideFrame(double W, double L) const;
    // Reads the session exactly while there is one and the column shows.
    void syncFeed();

    FlippedView* previewCard_;
    SingleLineLabel* title_;
    FlippedView* badge_;
    SingleLineLabel* badgeText_;
    SingleLineLabel* direction_;
    LiveView* live_;
    WrappingLabel* unavailable_;
    QWidget* guide_;
    FlippedView* cameraChipContainer_;
    SingleLineLabel* cameraChip_;
    FlippedView* instructionBanner_;
    WrappingLabel* instruction_;
    FlippedView* cameraErrorBanner_;
    WrappingLabel* cameraError_;
    FlippedView* distanceCard_;
    SingleLineLabel* distanceTitle_;
    WrappingLabel* distanceSubtitle_;
    std::array<FlippedView*, 3> distanceItems_{};
    std::array<WrappingLabel*, 3> distanceLabels_{};
    std::shared_ptr<CameraSession> session_;
    // The chip has a camera to name.
    bool namesCamera_ = false;
    std::unique_ptr<CameraPreviewFeed> feed_;
};
