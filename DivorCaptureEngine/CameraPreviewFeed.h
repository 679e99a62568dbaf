#pragma once
// The live picture of a camera session for a screen: the target window's
// preflight, the workspace's camera column and the preview mode all show a
// camera through one feed. Threads: construction, destruction and the image
// callback on the main thread; conversion on the thread the session calls
// its sinks on (see CameraSession).
//
// At most one converted image waits for the main thread; frames that arrive
// meanwhile are skipped, so a busy screen never piles camera frames up.
#include <QImage>
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>

#include "DivorCaptureEngine/CameraSession.h"

class CameraPreviewFeed final {
public:
    using ImageCallback = std::function<void(const QImage& image)>;

    // Starts reading the session's frames (the session itself is not started
    // here); every image reaches `onImage` on the main thread.
    CameraPreviewFeed(std::shared_ptr<CameraSession> session, ImageCallback onImage);
    // Stops reading: once it returns no image arrives any more, not even one
    // that was already on its way.
    ~CameraPreviewFeed();
    CameraPreviewFeed(const CameraPreviewFeed&) = delete;
    CameraPreviewFeed& operator=(const CameraPreviewFeed&) = delete;

    const std::shared_ptr<CameraSession>& session() const { return session_; }

    // The picture of a frame at its chroma planes' resolution (one pixel per
    // 2x2 block), BT.601 limited range as the camera path delivers it: the
    // preview is small, and a full-size conversion on the delivering thread
    // would hold up the frames behind it.
    static QImage image(const VideoFrame& frame);

private:
    std::shared_ptr<CameraSession> session_;
    // Receives the posted images; with it go the ones still on their way.
    std::unique_ptr<QObject> receiver_;
    std::shared_ptr<std::atomic<bool>> imageWaiting_;
    CameraSinks::ID sinkID_ = 0;
};
