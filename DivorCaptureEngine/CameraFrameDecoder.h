#pragma once
// Turns camera buffers into yuv420p frames. One decoder per decoding thread
// (each decode worker of a V4L2 session has its own); it keeps its codec and
// scaler between frames.
//
// A frame is only ever a whole picture of the size the camera agreed to send.
// A JPEG whose header states another size is refused as soon as the header is
// read, before anything is sized or decoded for it: whatever a damaged header
// claims, no frame costs more than one of the agreed size.
//
// Before either decoder sees a JPEG, its markers are read (CameraJPEGLayout):
// an image coded as no webcam codes one (progressive, arithmetic-coded,
// lossless, hierarchical, a component in two scans) is refused there, before
// a scan of it is decoded, so that no frame costs much more than a webcam's
// frame of its size, on either decoder.
//
// A JPEG is kept when the decoder decoded every pixel: without a warning, or
// with warnings only about what lies around the pixels (stray bytes before a
// marker, which many webcams always send; an unknown JFIF revision; a bad ICC
// marker; a missing end-of-image marker after all the image data was read).
// An image in several scans (one scan a component) is kept only when its
// scans carried every component.
// When the image data stopped before the picture did ("premature end of data
// segment", the tail of a USB transfer lost, a scan missing), the frame ended
// early. Any other warning or error means the compressed data is corrupt.
// Either way there is no frame: a damaged picture is a lost frame, never a
// labelled one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "DivorCaptureEngine/VideoFrame.h"
#include "DivorCaptureEngine/VideoFrameRecycler.h"

// Why a camera buffer gave no frame.
enum class CameraFrameFault {
    endedEarly,  // the data stopped before the picture was whole
    corrupt,     // the data is not a picture the decoder can make whole
    otherSize,   // the picture is not of the size the camera agreed to send
    otherCoding, // the image is coded as no webcam codes a frame
};

// Why a camera buffer gave no frame; for a picture of another size, also the
// size it says it has; for an image of another coding, that coding in words.
struct CameraFrameRefusal {
    CameraFrameFault fault = CameraFrameFault::corrupt;
    int width = 0;
    int height = 0;
    std::string coding;
};

class CameraFrameDecoder final {
public:
    // Its frames' planes come from `recycler`, which several decoders may
    // share; without one the decoder has its own.
    explicit CameraFrameDecoder(std::shared_ptr<VideoFrameRecycler> recycler = nullptr);
    ~CameraFrameDecoder();
    CameraFrameDecoder(const CameraFrameDecoder&) = delete;
    CameraFrameDecoder& operator=(const CameraFrameDecoder&) = delete;

    // Packed 4:2:2 (Y0 U Y1 V); `bytesPerLine` may exceed width * 2.
    // Absent when the buffer is shorter than the size says (it ended early).
    // Without a frame, `fault` (when given) says why.
    std::optional<VideoFrame> fromYUYV(const std::uint8_t* data, std::size_t size, int width, int height,
                                       int bytesPerLine, double hostTime, CameraFrameFault* fault = nullptr);

    // One JPEG image as a camera sends it (Huffman tables may be left out), of
    // `width` x `height` as the camera agreed. Absent unless it is of that
    // size and every pixel was decoded (see above); `refusal` says why.
    std::optional<VideoFrame> fromMJPEG(const std::uint8_t* data, std::size_t size, int width, int height,
                                        double hostTime, CameraFrameRefusal* refusal = nullptr);

    // A frame this decoder made, for its readers: its planes come back for a
    // later frame once they let go.
    std::shared_ptr<const VideoFrame> share(VideoFrame frame);

private:
    struct Codec;
    std::unique_ptr<Codec> codec_;
};
