#include "DivorCaptureEngine/CameraPreviewFeed.h"

#include <QMetaObject>

#include <cstdint>
#include <utility>

#include "DivorCaptureEngine/FFmpegOwners.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

// The picture through FFmpeg's scaler rather than a loop of our own: the
// conversion runs on the thread that delivers camera frames, so its cost is
// paid by every frame behind it. `scaler` is kept from frame to frame and made
// anew only when the size changes.
QImage converted(const VideoFrame& frame, ScalerPtr& scaler) {
    const int width = frame.chromaWidth();
    const int height = frame.chromaHeight();
    QImage picture(width, height, QImage::Format_RGB32);
    const auto lumaSize = static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height);
    const auto chromaSize = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (frame.y.size() < lumaSize || frame.u.size() < chromaSize || frame.v.size() < chromaSize) {
        picture.fill(Qt::black);
        return picture;
    }
    // Limited-range BT.601 in, full-range RGB out; Format_RGB32 is a native
    // 0xffRRGGBB word, which is FFmpeg's RGB32.
    scaler.reset(sws_getCachedContext(scaler.release(), frame.width, frame.height, AV_PIX_FMT_YUV420P, width, height,
                                      AV_PIX_FMT_RGB32, SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
    if (!scaler) {
        picture.fill(Qt::black);
        return picture;
    }
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(scaler.get(), coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    const std::uint8_t* const planes[] = {frame.y.data(), frame.u.data(), frame.v.data(), nullptr};
    const int strides[] = {frame.width, width, width, 0};
    std::uint8_t* const out[] = {picture.bits(), nullptr, nullptr, nullptr};
    const int outStrides[] = {static_cast<int>(picture.bytesPerLine()), 0, 0, 0};
    if (sws_scale(scaler.get(), planes, strides, 0, frame.height, out, outStrides) != height) picture.fill(Qt::black);
    return picture;
}

}  // namespace

CameraPreviewFeed::CameraPreviewFeed(std::shared_ptr<CameraSession> session, ImageCallback onImage)
    : session_(std::move(session)),
      receiver_(std::make_unique<QObject>()),
      imageWaiting_(std::make_shared<std::atomic<bool>>(false)) {
    if (!session_) return;
    CameraSink sink;
    // The session calls a sink once at a time, so the scaler needs no lock.
    sink.onFrame = [receiver = receiver_.get(), waiting = imageWaiting_,
                    onImage = std::make_shared<const ImageCallback>(std::move(onImage)),
                    scaler = std::make_shared<ScalerPtr>()](const std::shared_ptr<const VideoFrame>& frame) {
        if (!frame || frame->width <= 0 || frame->height <= 0 || waiting->exchange(true)) return;
        QImage picture;
        try {
            picture = converted(*frame, *scaler);
        } catch (const std::exception& error) {
            // The scaler's library cannot be loaded: the preview stays as it
            // is (its image never clears the waiting mark, so no later frame
            // tries again), and the frames go on to the other readers.
            Log::app("the camera preview cannot show frames: " + Log::escaped(error.what()));
            return;
        }
        QMetaObject::invokeMethod(
            receiver,
            [waiting, onImage, picture = std::move(picture)] {
                waiting->store(false);
                if (*onImage) (*onImage)(picture);
            },
            Qt::QueuedConnection);
    };
    sinkID_ = session_->addSink(std::move(sink));
}

CameraPreviewFeed::~CameraPreviewFeed() {
    // After removeSink no frame reaches the receiver; deleting the receiver
    // then drops the images already posted to it.
    if (session_) session_->removeSink(sinkID_);
}

QImage CameraPreviewFeed::image(const VideoFrame& frame) {
    ScalerPtr scaler;
    return converted(frame, scaler);
}
