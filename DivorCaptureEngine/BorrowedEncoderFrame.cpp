/*
 * Describes the producer's three planes to FFmpeg by pointer. Each plane's buffer carries a
 * heap-allocated copy of the owner's shared_ptr as its opaque value, which releaseOwnerShare
 * deletes when FFmpeg frees that buffer.
 */
#include "DivorCaptureEngine/BorrowedEncoderFrame.h"

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/buffer.h>
}

namespace {

void releaseOwnerShare(void* share, std::uint8_t*)
{
    delete static_cast<std::shared_ptr<const void>*>(share);
}

}  // namespace

FramePtr borrowedEncoderFrame(const VideoWriterFrame& frame)
{
    FramePtr borrowed(av_frame_alloc());
    if (!borrowed) {
        throw VideoWriterError("cannot allocate a video frame");
    }
    borrowed->format = AV_PIX_FMT_YUV420P;
    borrowed->width = frame.width;
    borrowed->height = frame.height;
    // Rounded up so that an odd size keeps its last chroma column and row: 641x481 gives 321x241.
    const int chromaWidth = (frame.width + 1) / 2;
    const int chromaHeight = (frame.height + 1) / 2;
    const int widths[3] = {frame.width, chromaWidth, chromaWidth};
    const int heights[3] = {frame.height, chromaHeight, chromaHeight};
    // For a 640x480 luma plane with stride 704 the span is 704 * 479 + 640 = 337856 bytes, not 704
    // * 480.
    for (int plane = 0; plane < 3; ++plane) {
        // The bytes the picture spans: the last row need not be padded.
        const auto bytes = static_cast<std::size_t>(frame.strides[plane]) * static_cast<std::size_t>(heights[plane] - 1) +
                           static_cast<std::size_t>(widths[plane]);
        // The unique_ptr keeps the share until the buffer exists: a failed av_buffer_create never
        // calls the free callback, so the share would leak on the throw below.
        auto share = std::make_unique<std::shared_ptr<const void>>(frame.owner);
        // FFmpeg's buffers point at writable bytes; the read-only flag keeps
        // every reader from writing through them.
        auto* planeBytes = const_cast<std::uint8_t*>(frame.planes[plane]);
        borrowed->buf[plane] = av_buffer_create(planeBytes, bytes, releaseOwnerShare, share.get(), AV_BUFFER_FLAG_READONLY);
        if (borrowed->buf[plane] == nullptr) {
            throw VideoWriterError("cannot allocate a video frame");
        }
        static_cast<void>(share.release());  // the buffer's now
        borrowed->data[plane] = planeBytes;
        borrowed->linesize[plane] = frame.strides[plane];
    }
    return borrowed;
}
