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

}  // namespace
