#pragma once
// Turns camera buffers into yuv420p frames. One decoder per decoding thread
// (each decode worker of a V4L2 session has its own); it keeps its codec and
// scaler between frames.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "DivorCaptureEngine/VideoFrame.h"

class CameraFrameDecoder final {
public:
    CameraFrameDecoder();
    ~CameraFrameDecoder();
    CameraFrameDecoder(const CameraFrameDecoder&) = delete;
    CameraFrameDecoder& operator=(const CameraFrameDecoder&) = delete;

    // Packed 4:2:2 (Y0 U Y1 V); `bytesPerLine` may exceed width * 2.
    // Absent when the buffer is shorter than the size says.
    std::optional<VideoFrame> fromYUYV(const std::uint8_t* data, std::size_t size, int width, int height,
                                       int bytesPerLine, double hostTime);

    // One JPEG image as a camera sends it (Huffman tables may be left out).
    // Absent when the image cannot be decoded: a corrupt frame is a lost frame.
    std::optional<VideoFrame> fromMJPEG(const std::uint8_t* data, std::size_t size, double hostTime);

private:
    struct Codec;
    std::unique_ptr<Codec> codec_;
};
