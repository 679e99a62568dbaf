#include "DivorCaptureEngine/VideoFrameRecycler.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

TEST(VideoFrameRecycler, PlanesComeBackOnlyOnceTheLastReaderLetsGo) {
    VideoFrameRecycler recycler;
    std::shared_ptr<const VideoFrame> first = recycler.share(recycler.take(64, 48, 1.0));
    const std::uint8_t* firstLuma = first->y.data();
    std::shared_ptr<const VideoFrame> reader = first;
    first.reset();

    // A reader still holds the first frame: the next one gets planes of its own.
    VideoFrame second = recycler.take(64, 48, 2.0);
    EXPECT_NE(second.y.data(), firstLuma);
    EXPECT_EQ(second.hostTime, 2.0);

    // Let go on another thread, as the recorder does.
    std::thread([held = std::move(reader)]() mutable { held.reset(); }).join();
    const VideoFrame third = recycler.take(64, 48, 3.0);
    EXPECT_EQ(third.y.data(), firstLuma) << "the first frame's planes are used again";
    EXPECT_EQ(third.width, 64);
    EXPECT_EQ(third.hostTime, 3.0);
}

TEST(VideoFrameRecycler, AReusedFrameTakesTheSizeAskedFor) {
    VideoFrameRecycler recycler;
    recycler.share(recycler.take(64, 48, 0.0)).reset();
    const VideoFrame frame = recycler.take(21, 15, 0.0);
    EXPECT_EQ(frame.width, 21);
    EXPECT_EQ(frame.height, 15);
    EXPECT_EQ(frame.y.size(), 21u * 15u);
    EXPECT_EQ(frame.u.size(), 11u * 8u);
    EXPECT_EQ(frame.v.size(), 11u * 8u);
}

TEST(VideoFrameRecycler, KeepsNoMoreThanItsBoundAndOutlivesNoFrame) {
    auto recycler = std::make_unique<VideoFrameRecycler>(1);
    std::shared_ptr<const VideoFrame> a = recycler->share(recycler->take(8, 8, 0.0));
    std::shared_ptr<const VideoFrame> b = recycler->share(recycler->take(8, 8, 0.0));
    const std::uint8_t* aLuma = a->y.data();
    a.reset();
    b.reset();  // over the bound: freed
    const VideoFrame reused = recycler->take(8, 8, 0.0);
    EXPECT_EQ(reused.y.data(), aLuma);
    EXPECT_EQ(recycler->take(8, 8, 0.0).y.size(), 64u) << "with the one kept frame taken, a new one is made";

    // A frame let go after its recycler is gone is simply freed.
    std::shared_ptr<const VideoFrame> late = recycler->share(recycler->take(8, 8, 0.0));
    recycler.reset();
    late.reset();
}
