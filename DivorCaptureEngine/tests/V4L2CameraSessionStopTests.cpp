// Stopping and starting a V4L2 session from several threads at once: the
// owner, and a sink on a decode worker. Against an emulated webcam.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/V4L2CameraSession.h"
#include "DivorCaptureEngine/tests/CameraRequest.h"
#include "DivorCaptureEngine/tests/EmulatedUVCCamera.h"
#include "DivorCaptureEngine/tests/Handshake.h"
#include "DivorCaptureEngine/tests/Stall.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

// The emulated webcam's kernel, except that the dequeue thread, once woken
// for a stop, is held in poll() until the test lets it go: a stop is then
// under way, joining that thread, for as long as the test likes.
class WakeHoldingKernel final : public V4L2Kernel {
public:
    explicit WakeHoldingKernel(std::shared_ptr<EmulatedUVCCamera> camera) : camera_(std::move(camera)) {}

    int open(const char* path, int flags) override { return camera_->open(path, flags); }
    int close(int fd) override { return camera_->close(fd); }
    int ioctl(int fd, unsigned long request, void* argument) override { return camera_->ioctl(fd, request, argument); }
    void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override {
        return camera_->mmap(length, protection, flags, fd, offset);
    }
    int munmap(void* address, std::size_t length) override { return camera_->munmap(address, length); }
    int poll(pollfd* fds, nfds_t count, int timeoutMilliseconds) override {
        const int ready = camera_->poll(fds, count, timeoutMilliseconds);
        if (ready > 0 && count == 2 && fds[1].revents != 0) wakeStall.hold();
        return ready;
    }

    Stall wakeStall;

private:
    std::shared_ptr<EmulatedUVCCamera> camera_;
};

// A webcam plugged into a fresh sysfs tree, reached through a kernel that can
// hold the dequeue thread.
struct StoppingWebcam {
    TestFolder folder;
    std::shared_ptr<EmulatedUVCCamera> camera = std::make_shared<EmulatedUVCCamera>(folder.path);
    std::shared_ptr<WakeHoldingKernel> kernel = std::make_shared<WakeHoldingKernel>(camera);

    std::unique_ptr<V4L2CameraSession> open() {
        const auto cameras = CameraDiscovery::scan(camera->scanSources());
        if (cameras.size() != 1) ADD_FAILURE() << cameras.size() << " cameras found";
        return std::make_unique<V4L2CameraSession>(cameras.empty() ? CameraInfo{} : cameras.front(),
                                                   cameraRequest(640, 480, 30), kernel);
    }
};

// Counts what a session handed on; `onFrame` runs on the delivering thread
// with the number of frames so far.
class FrameTally {
public:
    CameraSink sink(std::function<void(std::size_t frames)> onFrame = nullptr) {
        return CameraSink{[this, onFrame](const std::shared_ptr<const VideoFrame>&) {
                              std::size_t count = 0;
                              {
                                  const std::lock_guard lock(mutex_);
                                  count = ++frames_;
                              }
                              changed_.notify_all();
                              if (onFrame) onFrame(count);
                          },
                          [this](double) { note(lost_); }, [this](const CameraSessionEnd&) { note(ends_); }};
    }

    bool waitForFrames(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_ >= count; });
    }
    std::size_t frames() {
        const std::lock_guard lock(mutex_);
        return frames_;
    }
    std::size_t others() {
        const std::lock_guard lock(mutex_);
        return lost_ + ends_;
    }

private:
    void note(std::size_t& counter) {
        {
            const std::lock_guard lock(mutex_);
            ++counter;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t frames_ = 0;
    std::size_t lost_ = 0;
    std::size_t ends_ = 0;
};

// The owner stops the session while a sink stops it too, from its decode
// worker: the owner's stop is held joining the dequeue thread when the sink's
// begins. Each thread is joined once, nothing more is heard, and the session
// streams again at the next start.
TEST(V4L2SessionStop, TheOwnerAndASinkStoppingAtOnceJoinEachThreadOnce) {
    StoppingWebcam webcam;
    FrameTally tally;
    const auto session = webcam.open();
    Handshake inSink;
    Handshake sinkGo;
    Handshake sinkStopping;
    Handshake sinkStopped;
    session->addSink(tally.sink([&](std::size_t frames) {
        if (frames != 1) return;
        inSink.raise();
        sinkGo.wait();
        sinkStopping.raise();
        session->stop();
        sinkStopped.raise();
    }));
    session->start();
    ASSERT_EQ(webcam.camera->captureWhenFree({1.0}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_TRUE(inSink.wait());
    std::thread owner([&] { session->stop(); });
    const bool held = webcam.kernel->wakeStall.waitUntilHeld();
    sinkGo.raise();
    const bool sinkBegan = sinkStopping.wait();
    webcam.kernel->wakeStall.release();
    owner.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(sinkBegan);
    ASSERT_TRUE(sinkStopped.wait());
    EXPECT_FALSE(session->isStreaming());

    session->start();
    ASSERT_EQ(webcam.camera->captureWhenFree({2.0}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_TRUE(tally.waitForFrames(2));
    session->stop();
    EXPECT_EQ(tally.frames(), 2U);
    EXPECT_EQ(tally.others(), 0U);
}

// A sink that stops the session hears no frame captured after it; the owner
// starts the session again and joins the old workers on the way.
TEST(V4L2SessionStop, ASinkStopsTheSessionAndTheOwnerRestartsIt) {
    StoppingWebcam webcam;
    webcam.kernel->wakeStall.release();  // the dequeue thread is never held here
    FrameTally tally;
    const auto session = webcam.open();
    Handshake sinkStopped;
    session->addSink(tally.sink([&](std::size_t frames) {
        if (frames != 1) return;
        session->stop();
        session->stop();
        sinkStopped.raise();
    }));
    session->start();
    ASSERT_EQ(webcam.camera->captureWhenFree({1.0}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_TRUE(sinkStopped.wait());
    EXPECT_FALSE(session->isStreaming());
    EXPECT_EQ(webcam.camera->capture({1.1}), EmulatedUVCCamera::Outcome::notStreaming);
    for (int run = 0; run < 2; ++run) {
        session->start();
        ASSERT_EQ(webcam.camera->captureWhenFree({2.0 + run}), EmulatedUVCCamera::Outcome::filled);
        ASSERT_TRUE(tally.waitForFrames(2 + static_cast<std::size_t>(run)));
        session->stop();
    }
    EXPECT_EQ(tally.frames(), 3U);
    EXPECT_EQ(tally.others(), 0U);
}

struct ConcurrentCallsCase {
    std::string name;
    bool streamingBefore = false;
    bool firstStarts = false;
    bool secondStarts = false;
};

void PrintTo(const ConcurrentCallsCase& c, std::ostream* out) { *out << c.name; }

class V4L2SessionConcurrentCalls : public testing::TestWithParam<ConcurrentCallsCase> {};

// Two threads call start or stop at once, over and over: whichever comes
// first, each thread is joined once, the queue is started once, and a stop
// and a start make the session stream again.
TEST_P(V4L2SessionConcurrentCalls, LeaveAWholeSession) {
    const ConcurrentCallsCase& c = GetParam();
    StoppingWebcam webcam;
    webcam.kernel->wakeStall.release();
    FrameTally tally;
    const auto session = webcam.open();
    session->addSink(tally.sink());
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        if (c.streamingBefore) session->start();
        Handshake go;
        const auto call = [&](bool starts) {
            return std::thread([&, starts] {
                go.wait();
                if (starts) {
                    session->start();
                } else {
                    session->stop();
                }
            });
        };
        std::thread first = call(c.firstStarts);
        std::thread second = call(c.secondStarts);
        go.raise();
        first.join();
        second.join();
        if (c.firstStarts && c.secondStarts) {
            EXPECT_TRUE(session->isStreaming());
        }
        session->stop();
        session->start();
        ASSERT_EQ(webcam.camera->captureWhenFree({1.0 + round}), EmulatedUVCCamera::Outcome::filled);
        ASSERT_TRUE(tally.waitForFrames(static_cast<std::size_t>(round) + 1));
        session->stop();
    }
    EXPECT_EQ(tally.frames(), static_cast<std::size_t>(rounds));
    EXPECT_EQ(tally.others(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Pairs, V4L2SessionConcurrentCalls,
                         testing::Values(ConcurrentCallsCase{"TwoStopsWhileStreaming", true, false, false},
                                         ConcurrentCallsCase{"StartAndStopWhileStreaming", true, true, false},
                                         ConcurrentCallsCase{"StartAndStopWhileStopped", false, true, false},
                                         ConcurrentCallsCase{"TwoStartsWhileStopped", false, true, true}),
                         [](const testing::TestParamInfo<ConcurrentCallsCase>& each) { return each.param.name; });


// The owner stops the session while a sink call holds up the join of the
// decode workers; a second stop comes in meanwhile. The sink itself stops the
// session once the first stop is joining (its own stop returns at once), so
// the second stop certainly finds the join under way. Neither stop returns
// before that sink call is over and its worker joined.
TEST(V4L2SessionStop, ASecondStopReturnsOnlyOnceTheFirstHasJoinedTheWorkers) {
    // Each round gives a second stop that returns too early another chance
    // to show it; one that waits passes every round.
    constexpr int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        StoppingWebcam webcam;
        const auto session = webcam.open();
        std::mutex mutex;
        bool sinkBusy = false;
        const auto busy = [&] {
            const std::lock_guard lock(mutex);
            return sinkBusy;
        };
        Handshake inSink;
        Handshake sinkGo;
        Handshake firstJoining;
        Handshake sinkRelease;
        bool sinkHeld = false;
        session->addSink(CameraSink{[&](const std::shared_ptr<const VideoFrame>&) {
                                        {
                                            const std::lock_guard lock(mutex);
                                            if (sinkHeld) return;
                                            sinkHeld = sinkBusy = true;
                                        }
                                        inSink.raise();
                                        sinkGo.wait();
                                        // Gets its turn only once the owner's stop has let go of
                                        // the session to join this very worker.
                                        session->stop();
                                        firstJoining.raise();
                                        sinkRelease.wait();
                                        const std::lock_guard lock(mutex);
                                        sinkBusy = false;
                                    },
                                    nullptr, nullptr});
        session->start();
        ASSERT_EQ(webcam.camera->captureWhenFree({1.0}), EmulatedUVCCamera::Outcome::filled);
        ASSERT_TRUE(inSink.wait());

        bool busyAtFirstReturn = true;
        std::thread first([&] {
            session->stop();
            busyAtFirstReturn = busy();
        });
        // The owner's stop holds the session while it joins the held dequeue thread.
        const bool held = webcam.kernel->wakeStall.waitUntilHeld();
        sinkGo.raise();
        webcam.kernel->wakeStall.release();
        const bool joining = firstJoining.wait();

        Handshake secondCalling;
        bool busyAtSecondReturn = true;
        std::thread second([&] {
            secondCalling.raise();
            session->stop();
            busyAtSecondReturn = busy();
        });
        secondCalling.wait();
        sinkRelease.raise();
        second.join();
        first.join();
        ASSERT_TRUE(held);
        ASSERT_TRUE(joining);
        EXPECT_FALSE(busyAtFirstReturn) << "the first stop returned before joining the workers";
        EXPECT_FALSE(busyAtSecondReturn) << "the second stop returned while the first was still joining the workers";
        EXPECT_FALSE(session->isStreaming());
    }
}

struct SinkStartCase {
    std::string name;
    enum class Moment {
        streaming,        // from a frame of a streaming session
        stoppedBySink,    // from a frame, once the sink has stopped the session
        ended,            // from the end of a stream that failed
        ownerStopping,    // from a frame, while the owner stops the session
    } moment = Moment::streaming;
    std::string outcome;  // "not refused" or the refusal's text
};

void PrintTo(const SinkStartCase& c, std::ostream* out) { *out << c.name; }

class V4L2SessionStartFromSink : public testing::TestWithParam<SinkStartCase> {};

// A sink cannot start a session that is not streaming (its own thread would
// have to be joined first): the start is refused with the state it met,
// whatever brought the session there, and the session stays whole. Starting
// a streaming session does nothing, from a sink as from anywhere.
TEST_P(V4L2SessionStartFromSink, IsRefusedUnlessStreaming) {
    const SinkStartCase& c = GetParam();
    using Moment = SinkStartCase::Moment;
    StoppingWebcam webcam;
    if (c.moment != Moment::ownerStopping) webcam.kernel->wakeStall.release();
    const auto session = webcam.open();
    std::string outcome;
    Handshake inSink;
    Handshake sinkGo;
    Handshake sinkDone;
    const auto startFromSink = [&] {
        try {
            session->start();
            outcome = "not refused";
        } catch (const CaptureEngineError& error) {
            outcome = error.what();
        } catch (const std::exception& error) {
            outcome = std::string("unexpected error: ") + error.what();
        }
        sinkDone.raise();
    };
    FrameTally tally;
    CameraSink sink = tally.sink([&](std::size_t frames) {
        if (frames != 1 || c.moment == Moment::ended) return;
        if (c.moment == Moment::stoppedBySink) session->stop();
        if (c.moment == Moment::ownerStopping) {
            inSink.raise();
            sinkGo.wait();
        }
        startFromSink();
    });
    sink.onEnded = [&](const CameraSessionEnd&) { startFromSink(); };
    session->addSink(std::move(sink));
    session->start();
    if (c.moment == Moment::ended) {
        webcam.camera->failQueue();
    } else {
        ASSERT_EQ(webcam.camera->captureWhenFree({1.0}), EmulatedUVCCamera::Outcome::filled);
    }
    if (c.moment == Moment::ownerStopping) {
        ASSERT_TRUE(inSink.wait());
        std::thread owner([&] { session->stop(); });
        const bool held = webcam.kernel->wakeStall.waitUntilHeld();
        // Waits for the session until the owner's stop joins this worker.
        sinkGo.raise();
        webcam.kernel->wakeStall.release();
        owner.join();
        ASSERT_TRUE(held);
    }
    ASSERT_TRUE(sinkDone.wait());
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(session->isStreaming(), c.moment == Moment::streaming);

    session->stop();
    EXPECT_FALSE(session->isStreaming());
    if (c.moment == Moment::ended) return;  // the queue stays in its error state
    const std::size_t framesBefore = tally.frames();
    session->start();
    ASSERT_EQ(webcam.camera->captureWhenFree({2.0}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_TRUE(tally.waitForFrames(framesBefore + 1));
    session->stop();
}

const std::string startRefused = "Camera in Stopping state trying start() from one of its sinks requiring state Stopped";

INSTANTIATE_TEST_SUITE_P(Moments, V4L2SessionStartFromSink,
                         testing::Values(SinkStartCase{"WhileStreaming", SinkStartCase::Moment::streaming, "not refused"},
                                         SinkStartCase{"AfterTheSinkStoppedIt", SinkStartCase::Moment::stoppedBySink,
                                                       startRefused},
                                         SinkStartCase{"AtTheEndOfAFailedStream", SinkStartCase::Moment::ended,
                                                       startRefused},
                                         SinkStartCase{"WhileTheOwnerStopsIt", SinkStartCase::Moment::ownerStopping,
                                                       startRefused}),
                         [](const testing::TestParamInfo<SinkStartCase>& each) { return each.param.name; });

}  // namespace
