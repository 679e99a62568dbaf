/*
 * Converts camera frames to RGB images for the screen and clears the camera's own flip control.
 * Both views share cameraImage; participantPreview mirrors the finished image, so the frame itself
 * stays as it was.
 */
#include "DivorCaptureEngine/CameraDirectionPolicy.h"
#include "DivorCaptureEngine/FFmpegOwners.h"

#include <linux/videodev2.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <memory>

namespace CameraDirectionPolicy {

QImage cameraImage(const VideoFrame& frame) {
    if (frame.width <= 0 || frame.height <= 0) return {};
    QImage image(frame.width, frame.height, QImage::Format_RGB32);
    // Input and output have the same size, so only the pixel format changes. BGRA is how
    // Format_RGB32 lies in memory on a little-endian machine.
    const ScalerPtr scaler(sws_getContext(frame.width, frame.height, AV_PIX_FMT_YUV420P, frame.width, frame.height,
                                          AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler) return {};
    const std::uint8_t* const planes[] = {frame.y.data(), frame.u.data(), frame.v.data(), nullptr};
    // The planes are passed as tightly packed: each stride equals its plane's width.
    const int strides[] = {frame.width, frame.chromaWidth(), frame.chromaWidth(), 0};
    std::uint8_t* const out[] = {image.bits(), nullptr, nullptr, nullptr};
    const int outStrides[] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
    sws_scale(scaler.get(), planes, strides, 0, frame.height, out, outStrides);
    return image;
}

QImage participantPreview(const VideoFrame& frame) { return cameraImage(frame).mirrored(previewMirrored, false); }

void configureRecordingOutput(const V4L2Device& device) {
    v4l2_queryctrl query{};
    query.id = V4L2_CID_HFLIP;
    // Nothing is written when the query fails or the driver marks the control disabled.
    if (device.control(VIDIOC_QUERYCTRL, &query) != 0 || (query.flags & V4L2_CTRL_FLAG_DISABLED)) return;
    v4l2_control flip{};
    flip.id = V4L2_CID_HFLIP;
    flip.value = 0;
    device.control(VIDIOC_S_CTRL, &flip);
}

}  // namespace CameraDirectionPolicy
