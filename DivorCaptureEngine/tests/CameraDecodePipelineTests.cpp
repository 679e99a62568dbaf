// The decode pipeline on its own: a decode function the test controls stands
// in for the camera's decoder, and a sink notes what is handed on, so every
// interleaving of workers, sinks and stops is set up by handshakes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DivorCaptureEngine/CameraDecodePipeline.h"
#include "DivorCaptureEngine/CameraSinks.h"
#include "DivorCaptureEngine/tests/Handshake.h"
#include "DivorCaptureEngine/tests/Stall.h"

namespace {

// What the sinks heard, in order: "f<n>" frame n, "x" a lost frame, "E" the end.
class PipelineListener {
public:
    // `onEvent` runs on the delivering thread after the event is noted, with
    // the number of events so far.
    CameraSink sink(std::function<void(std::size_t count)> onEvent = nullptr) {
        return CameraSink{
            [this, onEvent](const std::shared_ptr<const VideoFrame>& frame) {
                note("f" + std::to_string(static_cast<int>(frame->hostTime)), onEvent);
            },
            [this, onEvent](double) { note("x", onEvent); },
            [this, onEvent](const CameraSessionEnd&) { note("E", onEvent); }};
    }

    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= count; });
    }

    std::vector<std::string> events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void note(std::string event, const std::function<void(std::size_t)>& onEvent) {
        std::size_t count = 0;
        {
            const std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            count = events_.size();
        }
        changed_.notify_all();
        if (onEvent) onEvent(count);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

std::vector<std::string> pipelineEvents(std::initializer_list<const char*> events) {
    return {events.begin(), events.end()};
}

// Frame n travels as one byte n and comes back as a 2x2 frame stamped n;
// byte 255 is an image that will not decode. `beforeDecode` runs on the
// worker with the frame's number.
CameraDecodePipeline::Decode numberedDecode(std::function<void(int number)> beforeDecode = nullptr) {
    return [beforeDecode](CameraFrameDecoder&, const std::vector<std::uint8_t>& bytes,
                          double hostTime) -> std::optional<VideoFrame> {
        if (bytes.empty() || bytes.front() == 255) return std::nullopt;
        if (beforeDecode) beforeDecode(bytes.front());
        return VideoFrame::allocate(2, 2, hostTime);
    };
}

CameraDecodePipeline::Capture numberedFrame(int number, std::uint64_t lostBefore = 0) {
    return {lostBefore, true, {static_cast<std::uint8_t>(number)}, static_cast<double>(number)};
}

CameraDecodePipeline::Capture undecodableFrame() { return {0, true, {255}, 0}; }

CameraDecodePipeline::Capture errorBuffer() { return {0, false, {}, 0}; }

CameraSessionEnd pipelineEnding() { return {CameraSessionEnd::Cause::deviceRemoved, "Camera was disconnected."}; }

// MARK: Order

// Four workers each hold a frame until the frame after it is decoded, so
// they finish in reverse; the sinks still hear capture order, lost frames in
// their place and the end last.
TEST(CameraDecodePipeline, HandsOnInCaptureOrderWhicheverWorkerFinishesFirst) {
    PipelineListener listener;
    CameraSinks sinks;
    sinks.add(listener.sink());
    std::vector<Handshake> decoded(4);
    CameraDecodePipeline pipeline(sinks,
                                  numberedDecode([&](int number) {
                                      if (number < 3) decoded[static_cast<std::size_t>(number) + 1].wait();
                                      decoded[static_cast<std::size_t>(number)].raise();
                                  }),
                                  4, 16);
    pipeline.push(numberedFrame(0));
    pipeline.push(numberedFrame(1, 2));
    pipeline.push(numberedFrame(2));
    pipeline.push(numberedFrame(3));
    pipeline.push(undecodableFrame());
    pipeline.push(errorBuffer());
    pipeline.end(pipelineEnding());
    pipeline.push(numberedFrame(4));  // nothing follows the end
    ASSERT_TRUE(listener.waitFor(9));
    EXPECT_EQ(listener.events(), pipelineEvents({"f0", "x", "x", "f1", "f2", "f3", "x", "x", "E"}));
}

// Many frames through three workers as fast as they come.
TEST(CameraDecodePipeline, KeepsOrderOverALongBurst) {
    PipelineListener listener;
    CameraSinks sinks;
    sinks.add(listener.sink());
    constexpr int frames = 240;
    std::vector<std::string> expected;
    {
        CameraDecodePipeline pipeline(sinks, numberedDecode(), 3, frames);
        for (int number = 0; number < frames; ++number) {
            const std::uint64_t lost = number % 17 == 5 ? 1 : 0;
            pipeline.push(numberedFrame(number, lost));
            if (lost) expected.emplace_back("x");
            expected.push_back("f" + std::to_string(number));
        }
        pipeline.end(pipelineEnding());
        expected.emplace_back("E");
        ASSERT_TRUE(listener.waitFor(expected.size()));
    }
    EXPECT_EQ(listener.events(), expected);
}

// MARK: Backlog

// While a sink holds the only worker, as many captures as the capacity wait;
// those beyond it are lost in their place and leave their memory for reuse.
TEST(CameraDecodePipeline, CapturesBeyondTheCapacityAreLostInTheirPlace) {
    PipelineListener listener;
    CameraSinks sinks;
    Stall stall;
    sinks.add(listener.sink([&](std::size_t count) {
        if (count == 1) stall.hold();
    }));
    CameraDecodePipeline pipeline(sinks, numberedDecode(), 1, 3);
    pipeline.push(numberedFrame(0));
    ASSERT_TRUE(stall.waitUntilHeld());
    pipeline.push(numberedFrame(1));
    pipeline.push(numberedFrame(2));
    pipeline.push(numberedFrame(3));
    CameraDecodePipeline::Capture beyond = numberedFrame(4, 1);
    beyond.bytes.resize(4096);
    pipeline.push(std::move(beyond));
    pipeline.push(errorBuffer());
    pipeline.end(pipelineEnding());  // an end is never refused
    const std::vector<std::uint8_t> spare = pipeline.spareBytes();
    EXPECT_TRUE(spare.empty());
    EXPECT_GE(spare.capacity(), 4096U) << "the lost capture's memory is left for the next copy";
    stall.release();
    ASSERT_TRUE(listener.waitFor(8));
    EXPECT_EQ(listener.events(), pipelineEvents({"f0", "f1", "f2", "f3", "x", "x", "x", "E"}));
}

// Room comes back as frames are handed on.
TEST(CameraDecodePipeline, ACaptureAfterTheBacklogClearsIsAFrameAgain) {
    PipelineListener listener;
    CameraSinks sinks;
    Stall stall;
    sinks.add(listener.sink([&](std::size_t count) {
        if (count == 1) stall.hold();
    }));
    CameraDecodePipeline pipeline(sinks, numberedDecode(), 1, 1);
    pipeline.push(numberedFrame(0));
    ASSERT_TRUE(stall.waitUntilHeld());
    pipeline.push(numberedFrame(1));
    pipeline.push(numberedFrame(2));
    stall.release();
    ASSERT_TRUE(listener.waitFor(3));
    pipeline.push(numberedFrame(3));
    ASSERT_TRUE(listener.waitFor(4));
    EXPECT_EQ(listener.events(), pipelineEvents({"f0", "f1", "x", "f3"}));
}

// MARK: Stopping

// A frame a worker is decoding when the pipeline is silenced is never handed
// on, and the destructor waits for the worker to let go of it.
TEST(CameraDecodePipeline, StopWhileAWorkerHoldsAFrameWaitsForItAndHandsNothingOn) {
    PipelineListener listener;
    CameraSinks sinks;
    sinks.add(listener.sink());
    Handshake decoding;
    Handshake release;
    Handshake decodeReturned;
    int decodes = 0;  // the held worker's only; read once it is joined
    auto pipeline = std::make_unique<CameraDecodePipeline>(sinks,
                                                           numberedDecode([&](int) {
                                                               ++decodes;
                                                               decoding.raise();
                                                               release.wait();
                                                               decodeReturned.raise();
                                                           }),
                                                           2, 8);
    pipeline->push(numberedFrame(0));
    ASSERT_TRUE(decoding.wait());
    pipeline->silence();
    pipeline->push(numberedFrame(1));  // refused: the pipeline is stopping
    pipeline->end(pipelineEnding());
    bool joinedAfterDecode = false;
    std::thread destroyer([&] {
        pipeline.reset();
        joinedAfterDecode = decodeReturned.raised();
    });
    release.raise();
    destroyer.join();
    EXPECT_TRUE(joinedAfterDecode);
    EXPECT_EQ(decodes, 1);
    EXPECT_TRUE(listener.events().empty());
}

// A sink call under way when the owner destroys the pipeline is finished
// first; nothing follows it.
TEST(CameraDecodePipeline, DestructionWaitsForTheSinkCallUnderWay) {
    PipelineListener listener;
    CameraSinks sinks;
    Stall stall;
    Handshake sinkReturned;
    sinks.add(listener.sink([&](std::size_t count) {
        if (count != 1) return;
        stall.hold();
        sinkReturned.raise();
    }));
    auto pipeline = std::make_unique<CameraDecodePipeline>(sinks, numberedDecode(), 2, 8);
    pipeline->push(numberedFrame(0));
    ASSERT_TRUE(stall.waitUntilHeld());
    pipeline->push(numberedFrame(1));
    pipeline->push(numberedFrame(2));
    pipeline->silence();
    bool sinkReturnedFirst = false;
    std::thread destroyer([&] {
        pipeline.reset();
        sinkReturnedFirst = sinkReturned.raised();
    });
    stall.release();
    destroyer.join();
    EXPECT_TRUE(sinkReturnedFirst);
    EXPECT_EQ(listener.events(), pipelineEvents({"f0"}));
}

struct SinkStopCase {
    std::string name;
    std::size_t stopAt;  // the sink call, counted from 1, that stops the pipeline
};

void PrintTo(const SinkStopCase& c, std::ostream* out) { *out << c.name; }

class CameraDecodePipelineSinkStop : public testing::TestWithParam<SinkStopCase> {};

// A sink that stops the pipeline from its own call (twice, as a sink and a
// session both may) hears nothing more, whether the rest was of the same
// capture or of the next; the owner then stops it again and joins the workers.
TEST_P(CameraDecodePipelineSinkStop, HearsNothingAfterItsOwnStop) {
    const SinkStopCase& c = GetParam();
    const auto all = pipelineEvents({"x", "x", "f0", "f1", "x", "x", "E"});
    PipelineListener listener;
    CameraSinks sinks;
    Handshake stopped;
    std::unique_ptr<CameraDecodePipeline> pipeline;
    sinks.add(listener.sink([&](std::size_t count) {
        if (count != c.stopAt) return;
        EXPECT_TRUE(pipeline->isWorkerThread());
        pipeline->silence();
        pipeline->silence();
        stopped.raise();
    }));
    // The first three events come from one capture, handed on by one worker
    // in one turn; frame 1 is decoded before frame 0, so the next capture is
    // ready when the sink stops the pipeline.
    Handshake lastDecoded;
    pipeline = std::make_unique<CameraDecodePipeline>(sinks,
                                                      numberedDecode([&](int number) {
                                                          if (number == 0) lastDecoded.wait();
                                                          if (number == 1) lastDecoded.raise();
                                                      }),
                                                      2, 8);
    pipeline->push(numberedFrame(0, 2));
    pipeline->push(numberedFrame(1));
    pipeline->push(undecodableFrame());
    pipeline->push(errorBuffer());
    pipeline->end(pipelineEnding());
    ASSERT_TRUE(stopped.wait());
    pipeline->push(numberedFrame(7));
    pipeline->silence();
    pipeline.reset();
    EXPECT_EQ(listener.events(), std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(c.stopAt)));
}

INSTANTIATE_TEST_SUITE_P(Calls, CameraDecodePipelineSinkStop,
                         testing::Values(SinkStopCase{"FirstLostAheadOfAFrame", 1},
                                         SinkStopCase{"LastLostAheadOfAFrame", 2},
                                         SinkStopCase{"TheFrameAfterItsLosses", 3},
                                         SinkStopCase{"AFrameOfItsOwn", 4},
                                         SinkStopCase{"AnUndecodableImage", 5},
                                         SinkStopCase{"AnErrorBuffer", 6},
                                         SinkStopCase{"TheEnd", 7}),
                         [](const testing::TestParamInfo<SinkStopCase>& each) { return each.param.name; });

// Made and stopped while frames come in from another thread, at every point
// of the stream from before the first frame on: what the sinks heard is the
// start of the stream, in order, and nothing once the owner has stopped it.
TEST(CameraDecodePipeline, StartAndStopAreSafeAgainstFramesComingIn) {
    constexpr int frames = 24;
    for (int stopAfter = 0; stopAfter <= frames; stopAfter += 3) {
        SCOPED_TRACE(stopAfter);
        PipelineListener listener;
        CameraSinks sinks;
        sinks.add(listener.sink());
        auto pipeline = std::make_unique<CameraDecodePipeline>(sinks, numberedDecode(), 2, frames);
        Handshake pushedEnough;
        std::thread camera([&] {
            for (int number = 0; number < frames; ++number) {
                if (number == stopAfter) pushedEnough.raise();
                pipeline->push(numberedFrame(number));
            }
            pushedEnough.raise();
        });
        ASSERT_TRUE(pushedEnough.wait());
        pipeline->silence();
        camera.join();
        pipeline.reset();
        const auto events = listener.events();
        ASSERT_LE(events.size(), static_cast<std::size_t>(frames));
        for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], "f" + std::to_string(i));
    }
}

}  // namespace
