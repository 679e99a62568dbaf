#include "DivorCaptureEngine/CameraPreviewFeed.h"

#include <QMetaObject>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

std::uint8_t clampedByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

}  // namespace

CameraPreviewFeed::CameraPreviewFeed(std::shared_ptr<CameraSession> session, ImageCallback onImage)
    : session_(std::move(session)),
      receiver_(std::make_unique<QObject>()),
      imageWaiting_(std::make_shared<std::atomic<bool>>(false)) {
    if (!session_) return;
    CameraSink sink;
    sink.onFrame = [receiver = receiver_.get(), waiting = imageWaiting_,
                    onImage = std::make_shared<const ImageCallback>(std::move(onImage))](
                       const std::shared_ptr<const VideoFrame>& frame) {
        if (!frame || frame->width <= 0 || frame->height <= 0 || waiting->exchange(true)) return;
        QMetaObject::invokeMethod(
            receiver,
            [waiting, onImage, picture = image(*frame)] {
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
    const int width = frame.chromaWidth();
    const int height = frame.chromaHeight();
    QImage picture(width, height, QImage::Format_RGB32);
    const auto lumaSize = static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height);
    const auto chromaSize = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (frame.y.size() < lumaSize || frame.u.size() < chromaSize || frame.v.size() < chromaSize) {
        picture.fill(Qt::black);
        return picture;
    }
    for (int row = 0; row < height; ++row) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(row));
        const std::ptrdiff_t lumaRow = std::min(row * 2, frame.height - 1);
        const std::uint8_t* luma = frame.y.data() + lumaRow * frame.width;
        const std::uint8_t* cb = frame.u.data() + static_cast<std::ptrdiff_t>(row) * width;
        const std::uint8_t* cr = frame.v.data() + static_cast<std::ptrdiff_t>(row) * width;
        for (int column = 0; column < width; ++column) {
            const int c = 298 * (luma[std::min(column * 2, frame.width - 1)] - 16) + 128;
            const int u = cb[column] - 128;
            const int v = cr[column] - 128;
            line[column] = qRgb(clampedByte((c + 409 * v) >> 8), clampedByte((c - 100 * u - 208 * v) >> 8),
                                clampedByte((c + 516 * u) >> 8));
        }
    }
    return picture;
}
