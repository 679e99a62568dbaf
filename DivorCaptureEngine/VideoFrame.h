#pragma once

// Plain value type: filled in on the thread that decodes or paints the
// camera's picture, then shared read-only (std::shared_ptr<const VideoFrame>)
// with every reader, which may keep it on a thread of its own (the recorder's
// capture queue, the video writer's encoder). Nobody changes a shared frame.

#include <cstdint>
#include <vector>

// One camera frame in planar YUV 4:2:0 (yuv420p): a full-size luma plane and two
// chroma planes of half width and half height (rounded up), each tightly packed.
// hostTime is when the sensor delivered the frame, in seconds on CLOCK_MONOTONIC,
// the same clock as display ticks, so frames and targets can be matched.
struct VideoFrame {
    int width = 0;
    int height = 0;
    double hostTime = 0.0;
    std::vector<std::uint8_t> y;   // width * height
    std::vector<std::uint8_t> u;   // chromaWidth() * chromaHeight()
    std::vector<std::uint8_t> v;   // chromaWidth() * chromaHeight()

    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }

    // Sizes the three planes for the given size. Bytes the planes held before
    // stay as they were; new ones are zero.
    void resize(int frameWidth, int frameHeight, double frameHostTime)
    {
        width = frameWidth;
        height = frameHeight;
        hostTime = frameHostTime;
        y.resize(static_cast<std::size_t>(frameWidth) * static_cast<std::size_t>(frameHeight));
        const auto chroma = static_cast<std::size_t>(chromaWidth()) * static_cast<std::size_t>(chromaHeight());
        u.resize(chroma);
        v.resize(chroma);
    }

    // Allocates the three planes for the given size; contents are left zeroed.
    static VideoFrame allocate(int frameWidth, int frameHeight, double frameHostTime)
    {
        VideoFrame frame;
        frame.resize(frameWidth, frameHeight, frameHostTime);
        return frame;
    }
};
