#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/CameraSession.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/SyntheticCameraSession.h"
#include "DivorCaptureEngine/V4L2CameraSession.h"
#include "DivorCaptureEngine/tests/CameraRequest.h"
#include "DivorCaptureEngine/tests/Handshake.h"
#include "DivorMacCore/Foundation/HostClock.h"

namespace {

CameraInfo syntheticCamera() {
    CameraDevice device;
    device.uniqueID = CameraDiscovery::syntheticCameraID;
    device.localizedName = CameraDiscovery::syntheticCameraName;
    device.backend = CameraBackend::synthetic;
    return {0, device};
}

// Everything a sink saw, in order: each frame's host time, and -1 for a drop.
class Recording {
public:
    // `work` runs on the camera's thread before each frame is taken.
    CameraSink sink(std::function<void(const VideoFrame&)> work = nullptr) {
        return CameraSink{
            [this, work](const std::shared_ptr<const VideoFrame>& frame) {
                if (work) work(*frame);
                add(frame->hostTime, frame);
            },
            [this](double hostTime) {
                std::lock_guard lock(mutex_);
                lostTimes_.push_back(hostTime);
                events_.push_back(-1);
                changed_.notify_all();
            },
            [this](const CameraSessionEnd& end) {
                std::lock_guard lock(mutex_);
                ended_ = end;
                changed_.notify_all();
            }};
    }

    // Waits (generously) until `count` events arrived; false if they never did.
    bool waitFor(std::size_t count) {
        return waitUntil([count](const std::vector<double>& events) { return events.size() >= count; });
    }

    // Waits (generously) until `count` frames arrived, drops not counted.
    bool waitForFrames(std::size_t count) {
        return waitUntil([count](const std::vector<double>& events) {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                          [](double event) { return event >= 0; })) >= count;
        });
    }

    // Waits (generously) until a frame of host time `moment` or later arrived:
    // a frame is never delivered before its time, so that moment has passed.
    bool waitForTime(double moment) {
        return waitUntil([moment](const std::vector<double>& events) {
            return !events.empty() && *std::max_element(events.begin(), events.end()) >= moment;
        });
    }

    std::vector<double> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The host time each lost frame was reported with, in order.
    std::vector<double> lostTimes() {
        std::lock_guard lock(mutex_);
        return lostTimes_;
    }
    std::vector<std::shared_ptr<const VideoFrame>> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::optional<CameraSessionEnd> ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    bool waitUntil(const std::function<bool(const std::vector<double>&)>& done) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done(events_) || ended_; });
        return done(events_);
    }

    void add(double event, std::shared_ptr<const VideoFrame> frame) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        if (frame && frames_.size() < 4) frames_.push_back(std::move(frame));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<double> events_;
    std::vector<double> lostTimes_;
    std::vector<std::shared_ptr<const VideoFrame>> frames_;
    std::optional<CameraSessionEnd> ended_;
};

// A second synthetic camera that only shows how much time has passed: the
// witness for tests that need the first camera to fall behind or to stay
// silent for a while.
class Witness {
public:
    Witness() : session_(CameraSession::open(syntheticCamera(), cameraRequest(64, 48, 60))) {
        session_->addSink(seen_.sink());
        session_->start();
    }

    // Returns once host time `moment` has passed; false if the witness
    // stopped showing time.
    bool waitUntilPassed(double moment) { return seen_.waitForTime(moment); }

private:
    Recording seen_;  // outlives the session that calls into it
    std::unique_ptr<CameraSession> session_;
};

// Frames carry camera time: each gap between two delivered frames is one
// period plus one period per frame reported lost in between, and each lost
// frame is reported at the time of its own period.
void expectCameraTime(const std::vector<double>& events, int fps, const std::vector<double>& lostTimes = {}) {
    std::optional<double> previous;
    int lostSincePrevious = 0;
    std::size_t lost = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i] < 0) {
            ++lostSincePrevious;
            if (previous && lost < lostTimes.size()) {
                SCOPED_TRACE(testing::Message() << "lost event " << i);
                EXPECT_NEAR((lostTimes[lost] - *previous) * fps, lostSincePrevious, 1e-6);
            }
            ++lost;
            continue;
        }
        if (previous) {
            SCOPED_TRACE(testing::Message() << "event " << i);
            ASSERT_GT(events[i], *previous) << "host times strictly increase";
            EXPECT_NEAR((events[i] - *previous) * fps, 1.0 + lostSincePrevious, 1e-6);
        }
        previous = events[i];
        lostSincePrevious = 0;
    }
}

TEST(SyntheticCamera, StreamsThirtyFramesASecondOnTheHostClockForSeconds) {
    auto session = CameraSession::open(syntheticCamera(), cameraRequest(640, 480, 30));
    EXPECT_EQ(session->format(), (CameraStreamFormat{640, 480, 30, "synthetic"}));
    Recording recording;
    session->addSink(recording.sink());
    session->start();
    EXPECT_TRUE(session->isStreaming());
    // Frames, not events: a busy machine may lose the first one, and lost
    // frames before the first delivered one span no camera time.
    ASSERT_TRUE(recording.waitForFrames(120));  // four seconds of camera time
    session->stop();
    EXPECT_FALSE(session->isStreaming());
    const auto events = recording.events();
    expectCameraTime(events, 30);
    double first = -1;
    double last = -1;
    for (const double e : events) {
        if (e < 0) continue;
        if (first < 0) first = e;
        last = e;
    }
    EXPECT_GE((last - first) * 30, 119 - 1e-6) << "covers several seconds of camera time";
    EXPECT_FALSE(recording.ended()) << "stopping is not the stream ending by itself";
}

TEST(SyntheticCamera, FramesHaveTheRequestedOddSizeAndMove) {
    auto session = CameraSession::open(syntheticCamera(), cameraRequest(321, 241, 60));
    Recording recording;
    session->addSink(recording.sink());
    session->start();
    ASSERT_TRUE(recording.waitForFrames(2));  // a busy machine may lose some in between
    session->stop();
    const auto frames = recording.frames();
    ASSERT_GE(frames.size(), 2u);
    for (const auto& frame : frames) {
        EXPECT_EQ(frame->width, 321);
        EXPECT_EQ(frame->height, 241);
        EXPECT_EQ(frame->y.size(), 321u * 241u);
        EXPECT_EQ(frame->u.size(), 161u * 121u);
        EXPECT_EQ(frame->v.size(), 161u * 121u);
    }
    EXPECT_NE(frames[0]->y, frames[1]->y) << "the pattern moves from frame to frame";
}

TEST(SyntheticCamera, AFrameAReaderStillHoldsIsNeverPaintedOver) {
    // The camera paints into the frames its readers have let go. The recording
    // keeps its first four frames and lets every later one go, so the camera
    // paints many pictures while those four are held: they must still show
    // what they arrived with.
    std::mutex mutex;
    std::vector<VideoFrame> asArrived;
    Recording recording;
    auto session = CameraSession::open(syntheticCamera(), cameraRequest(160, 120, 60));
    session->addSink(recording.sink([&](const VideoFrame& frame) {
        const std::lock_guard lock(mutex);
        if (asArrived.size() < 4) asArrived.push_back(frame);
    }));
    session->start();
    ASSERT_TRUE(recording.waitForFrames(40));
    session->stop();
    const auto kept = recording.frames();
    ASSERT_EQ(kept.size(), 4u);
    ASSERT_EQ(asArrived.size(), 4u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept[i]->hostTime, asArrived[i].hostTime);
        EXPECT_TRUE(kept[i]->y == asArrived[i].y && kept[i]->u == asArrived[i].u && kept[i]->v == asArrived[i].v);
    }
}

TEST(SyntheticCamera, SlowReaderLosesFramesButKeepsCameraTime) {
    // Each frame keeps the reader busy for three periods from the moment it
    // arrives, so the camera's few buffers fill and it must lose frames.
    Witness witness;
    Recording recording;
    auto session = CameraSession::open(syntheticCamera(), cameraRequest(160, 120, 30));
    session->addSink(recording.sink([&witness](const VideoFrame&) {
        EXPECT_TRUE(witness.waitUntilPassed(HostClock::now() + 3.0 / 30));
    }));
    session->start();
    ASSERT_TRUE(recording.waitFor(40));
    session->stop();
    const auto events = recording.events();
    EXPECT_GT(std::count(events.begin(), events.end(), -1.0), 0) << "late frames are reported lost";
    const auto lostTimes = recording.lostTimes();
    EXPECT_EQ(static_cast<std::ptrdiff_t>(lostTimes.size()), std::count(events.begin(), events.end(), -1.0));
    expectCameraTime(events, 30, lostTimes);
}

TEST(SyntheticCamera, RemovedSinksHearNothingMoreAndTheSessionRestarts) {
    auto session = CameraSession::open(syntheticCamera(), cameraRequest(64, 48, 60));
    Recording kept;
    Recording removed;
    Recording selfRemoving;
    session->addSink(kept.sink());
    const auto removedID = session->addSink(removed.sink());
    CameraSinks::ID selfID = 0;
    int selfCalls = 0;
    selfID = session->addSink(CameraSink{[&](const std::shared_ptr<const VideoFrame>&) {
                                             ++selfCalls;
                                             session->removeSink(selfID);
                                         },
                                         nullptr, nullptr});
    session->start();
    ASSERT_TRUE(removed.waitFor(2));
    session->removeSink(removedID);
    const auto heardBeforeRemoval = removed.events().size();
    ASSERT_TRUE(kept.waitFor(heardBeforeRemoval + 5));
    session->stop();
    EXPECT_EQ(removed.events().size(), heardBeforeRemoval);
    EXPECT_EQ(selfCalls, 1);

    const auto heardBeforeStop = kept.events().size();
    // Three of its periods later a stream that had not stopped would have spoken.
    ASSERT_TRUE(Witness().waitUntilPassed(HostClock::now() + 3.0 / 60));
    EXPECT_EQ(kept.events().size(), heardBeforeStop) << "no callback after stop";

    session->start();
    ASSERT_TRUE(kept.waitFor(heardBeforeStop + 3));
    session->stop();
}

TEST(SyntheticCamera, RefusesSizesAndRatesItCannotStream) {
    for (const auto& config : {cameraRequest(0, 480, 30), cameraRequest(640, 480, 0), cameraRequest(640, -1, 30)}) {
        try {
            CameraSession::open(syntheticCamera(), config);
            ADD_FAILURE() << "opened " << config.cameraWidth << "x" << config.cameraHeight << "@" << config.cameraFPS;
        } catch (const CaptureEngineError& error) {
            EXPECT_EQ(error.reason, CaptureErrorReason::cameraFormatUnsupported);
        }
    }
}

// The first /dev/video node this user may open that captures, streams and
// offers YUYV or MJPEG, asked of the kernel directly: whether the machine has
// such a camera is its own affair, never an answer of the code under test.
std::optional<std::string> firstUsableCaptureNode() {
    std::vector<std::string> nodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 5 && name.starts_with("video") &&
            std::all_of(name.begin() + 5, name.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            nodes.push_back(entry.path().string());
        }
    }
    std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
        return std::make_pair(a.size(), a) < std::make_pair(b.size(), b);
    });
    for (const std::string& node : nodes) {
        const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability capability{};
        bool usable = ::ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0;
        const std::uint32_t caps =
            (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps : capability.capabilities;
        usable = usable && (caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & V4L2_CAP_STREAMING) != 0;
        bool offersFormat = false;
        for (std::uint32_t index = 0; usable && !offersFormat; ++index) {
            v4l2_fmtdesc format{};
            format.index = index;
            format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (::ioctl(fd, VIDIOC_ENUM_FMT, &format) != 0) break;
            offersFormat = format.pixelformat == V4L2_PIX_FMT_YUYV || format.pixelformat == V4L2_PIX_FMT_MJPEG;
        }
        ::close(fd);
        if (usable && offersFormat) return node;
    }
    return std::nullopt;
}

// Runs only where this user has a camera; elsewhere it reports a skip. Once
// the kernel shows one, discovery, the device and the session must each
// take it.
TEST(RealCamera, StreamsFramesOnTheHostClock) {
    const std::optional<std::string> node = firstUsableCaptureNode();
    if (!node) GTEST_SKIP() << "no /dev/video capture device on this machine";
    const std::vector<CameraInfo> cameras = CameraDiscovery::scan(CameraDiscovery::systemSources());
    const auto found = std::find_if(cameras.begin(), cameras.end(), [&](const CameraInfo& camera) {
        return camera.device.backend == CameraBackend::v4l2 && camera.device.path == *node;
    });
    ASSERT_NE(found, cameras.end()) << "discovery did not list " << *node;
    const CameraInfo& camera = *found;
    std::unique_ptr<V4L2Device> probe;
    try {
        probe = std::make_unique<V4L2Device>(camera.device.path);
    } catch (const std::system_error& error) {
        FAIL() << camera.device.path << " opens for this user, yet the device refused it: " << error.what();
    }
    const auto formats = probe->captureFormats();
    probe.reset();
    ASSERT_FALSE(formats.empty() || formats.front().capabilities.frameRateRanges.empty())
        << camera.device.path << " offers YUYV or MJPEG, yet the device listed no format with a frame rate";
    const auto& offer = formats.front().capabilities;
    const auto fps = static_cast<int>(std::floor(offer.frameRateRanges.front().maximum));
    auto session = CameraSession::open(camera, cameraRequest(offer.width, offer.height, std::max(1, fps)));
    Recording recording;
    session->addSink(recording.sink());
    session->start();
    ASSERT_TRUE(recording.waitFor(10)) << "the camera delivered too few frames";
    session->stop();
    std::optional<double> previous;
    for (const double e : recording.events()) {
        if (e < 0) continue;
        if (previous) {
            EXPECT_GT(e, *previous);
        }
        previous = e;
    }
}

TEST(SyntheticCamera, MJPEGModeDeliversThePatternThroughTheCamerasDecoder) {
    SyntheticCameraSession session(syntheticCamera(), 320, 240, 30, SyntheticCameraSession::Encoding::mjpeg);
    EXPECT_EQ(session.format(), (CameraStreamFormat{320, 240, 30, "MJPG"}));
    Recording recording;
    session.addSink(recording.sink());
    session.start();
    ASSERT_TRUE(recording.waitFor(10));
    session.stop();
    expectCameraTime(recording.events(), 30);
    const auto frames = recording.frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_NE(frames[0]->y, frames[1]->y) << "the pattern moves from frame to frame";
    // Each frame is one of the looped pictures, as the raw mode paints it,
    // give or take what JPEG loses.
    VideoFrame painted = VideoFrame::allocate(320, 240, 0);
    for (const auto& frame : frames) {
        ASSERT_EQ(frame->width, 320);
        ASSERT_EQ(frame->height, 240);
        double closest = 255;
        for (std::uint64_t number = 0; number < SyntheticCameraSession::jpegLoopLength; ++number) {
            SyntheticCameraSession::paint(painted, number);
            double difference = 0;
            for (std::size_t i = 0; i < painted.y.size(); ++i) difference += std::abs(frame->y[i] - painted.y[i]);
            closest = std::min(closest, difference / static_cast<double>(painted.y.size()));
        }
        EXPECT_LT(closest, 3.0);
    }
    EXPECT_THROW(SyntheticCameraSession(syntheticCamera(), 321, 240, 30, SyntheticCameraSession::Encoding::mjpeg),
                 CaptureEngineError)
        << "JPEG's chroma needs an even size";
}

// Waits until `done` holds, checking again whenever this thread gets to run:
// for a state the session shows but signals to no one. The bound only turns
// a broken session into a failure instead of a hang.
bool eventually(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

struct SyntheticStartCase {
    std::string name;
    enum class Moment {
        streaming,      // from a frame of a streaming session
        stoppedBySink,  // from a frame, once the sink has stopped the session
        ownerStopping,  // from a frame, while the owner's stop joins the sink's thread
    } moment = Moment::streaming;
    std::string outcome;  // "not refused" or the refusal's text
};

void PrintTo(const SyntheticStartCase& c, std::ostream* out) { *out << c.name; }

class SyntheticSessionStartFromSink : public testing::TestWithParam<SyntheticStartCase> {};

// A sink cannot start a session that is not streaming (its own thread would
// have to be joined first): the start is refused with the state it met, and
// the session stops and streams again as before. Starting a streaming session
// does nothing, from a sink as from anywhere.
TEST_P(SyntheticSessionStartFromSink, IsRefusedUnlessStreaming) {
    const SyntheticStartCase& c = GetParam();
    using Moment = SyntheticStartCase::Moment;
    const auto session = std::make_unique<SyntheticCameraSession>(syntheticCamera(), 64, 48, 60);
    std::string outcome;
    Handshake inSink;
    Handshake sinkGo;
    Handshake sinkDone;
    bool firstFrame = true;  // the session's thread only
    session->addSink(CameraSink{[&](const std::shared_ptr<const VideoFrame>&) {
                                    if (!firstFrame) return;
                                    firstFrame = false;
                                    if (c.moment == Moment::stoppedBySink) session->stop();
                                    if (c.moment == Moment::ownerStopping) {
                                        inSink.raise();
                                        sinkGo.wait();
                                    }
                                    try {
                                        session->start();
                                        outcome = "not refused";
                                    } catch (const CaptureEngineError& error) {
                                        outcome = error.what();
                                    } catch (const std::exception& error) {
                                        outcome = std::string("unexpected error: ") + error.what();
                                    }
                                    sinkDone.raise();
                                },
                                nullptr, nullptr});
    Recording recording;
    session->addSink(recording.sink());
    session->start();
    if (c.moment == Moment::ownerStopping) {
        ASSERT_TRUE(inSink.wait());
        std::thread owner([&] { session->stop(); });
        // Once the session no longer streams, the owner's stop has silenced it
        // and holds it, or has let go of it to join the sink's thread.
        const bool halted = eventually([&] { return !session->isStreaming(); });
        sinkGo.raise();
        owner.join();
        ASSERT_TRUE(halted) << "the owner's stop never let the session stop streaming";
    }
    ASSERT_TRUE(sinkDone.wait());
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(session->isStreaming(), c.moment == Moment::streaming);

    session->stop();
    EXPECT_FALSE(session->isStreaming());
    const std::size_t heardBefore = recording.events().size();
    session->start();
    ASSERT_TRUE(recording.waitFor(heardBefore + 2));
    session->stop();
}

const std::string syntheticStartRefused =
    "Camera in Stopping state trying start() from one of its sinks requiring state Stopped";

INSTANTIATE_TEST_SUITE_P(
    Moments, SyntheticSessionStartFromSink,
    testing::Values(SyntheticStartCase{"WhileStreaming", SyntheticStartCase::Moment::streaming, "not refused"},
                    SyntheticStartCase{"AfterTheSinkStoppedIt", SyntheticStartCase::Moment::stoppedBySink,
                                       syntheticStartRefused},
                    SyntheticStartCase{"WhileTheOwnerStopsIt", SyntheticStartCase::Moment::ownerStopping,
                                       syntheticStartRefused}),
    [](const testing::TestParamInfo<SyntheticStartCase>& each) { return each.param.name; });

struct SyntheticSinkStopCase {
    std::string name;
    // The sink stops the session from a frame, or from the first of several
    // frames lost together after it kept the camera waiting.
    bool fromLostFrame = false;
    enum class Then { start, stopAndStart, destroy } then = Then::start;
};

void PrintTo(const SyntheticSinkStopCase& c, std::ostream* out) { *out << c.name; }

class SyntheticSessionStopFromSink : public testing::TestWithParam<SyntheticSinkStopCase> {};

// A sink stops the session (twice, as a careless one might): its stop returns
// at once, no sink hears anything the camera made before that stop, and
// whatever the owner does next joins the old thread on the way.
TEST_P(SyntheticSessionStopFromSink, SilencesTheSessionAndTheOwnerJoinsItsThread) {
    const SyntheticSinkStopCase& c = GetParam();
    using Then = SyntheticSinkStopCase::Then;
    constexpr int fps = 60;
    Witness witness;
    auto session = std::make_unique<SyntheticCameraSession>(syntheticCamera(), 64, 48, fps);
    std::mutex mutex;
    bool stoppedBySink = false;
    std::vector<double> heardAfterStop;  // host times of the calls after the sink's stop
    Handshake sinkStopped;
    bool keptWaiting = false;  // the session's thread only
    // Whether the sink has stopped the session already; then notes the call.
    const auto afterStop = [&](double hostTime) {
        const std::lock_guard lock(mutex);
        if (stoppedBySink) heardAfterStop.push_back(hostTime);
        return stoppedBySink;
    };
    const auto stopFromSink = [&] {
        session->stop();
        session->stop();
        {
            const std::lock_guard lock(mutex);
            stoppedBySink = true;
        }
        sinkStopped.raise();
    };
    session->addSink(CameraSink{[&](const std::shared_ptr<const VideoFrame>& frame) {
                                    if (afterStop(frame->hostTime)) return;
                                    if (!c.fromLostFrame) return stopFromSink();
                                    if (keptWaiting) return;
                                    keptWaiting = true;
                                    // Long enough for the next turn to lose several frames at once.
                                    EXPECT_TRUE(witness.waitUntilPassed(
                                        frame->hostTime + (V4L2CameraSession::bufferCount + 4.0) / fps));
                                },
                                [&](double hostTime) {
                                    if (afterStop(hostTime)) return;
                                    if (c.fromLostFrame) stopFromSink();
                                },
                                nullptr});
    Recording recording;
    session->addSink(recording.sink());
    session->start();
    ASSERT_TRUE(sinkStopped.wait());
    EXPECT_FALSE(session->isStreaming());

    // Whatever the old thread made is older than this; the next stream's frames are younger.
    const double restartedAt = HostClock::now();
    if (c.then == Then::destroy) {
        session.reset();
    } else {
        if (c.then == Then::stopAndStart) {
            session->stop();
            EXPECT_FALSE(session->isStreaming());
        }
        session->start();
        EXPECT_TRUE(session->isStreaming());
        ASSERT_TRUE(recording.waitForTime(restartedAt));
        session->stop();
    }
    const std::lock_guard lock(mutex);
    for (const double hostTime : heardAfterStop) {
        EXPECT_GE(hostTime, restartedAt) << "a sink heard of a frame made before the sink's stop";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SyntheticSessionStopFromSink,
    testing::Values(SyntheticSinkStopCase{"AFrameThenTheOwnerStarts", false, SyntheticSinkStopCase::Then::start},
                    SyntheticSinkStopCase{"ALostFrameThenTheOwnerStarts", true, SyntheticSinkStopCase::Then::start},
                    SyntheticSinkStopCase{"ALostFrameThenTheOwnerStopsAndStarts", true,
                                          SyntheticSinkStopCase::Then::stopAndStart},
                    SyntheticSinkStopCase{"AFrameThenTheOwnerDestroysIt", false,
                                          SyntheticSinkStopCase::Then::destroy}),
    [](const testing::TestParamInfo<SyntheticSinkStopCase>& each) { return each.param.name; });

// Runs `onExit` as the thread that set it ends: before a join of that thread
// can return.
struct ThreadExitNotice {
    std::function<void()> onExit;
    ~ThreadExitNotice() {
        if (onExit) onExit();
    }
};

ThreadExitNotice& threadExitNotice() {
    thread_local ThreadExitNotice notice;
    return notice;
}

// Several threads stop the session while a sink call holds its thread; the
// sink, once let go, stops it as well. Every stop from outside returns only
// after that sink call is over and the thread has ended; the sink's own stop
// returns without waiting for itself. Each round gives a stop that returns
// too early, or joins what another stop is joining, another chance to show it.
TEST(SyntheticSessionStop, ConcurrentStopsAllReturnOnlyOnceTheThreadIsJoined) {
    constexpr int rounds = 5;
    constexpr std::size_t stoppers = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const auto session = std::make_unique<SyntheticCameraSession>(syntheticCamera(), 64, 48, 60);
        std::mutex mutex;
        bool sinkHeld = false;
        bool sinkBusy = false;
        bool threadEnded = false;
        Handshake inSink;
        Handshake sinkRelease;
        session->addSink(CameraSink{[&](const std::shared_ptr<const VideoFrame>&) {
                                        {
                                            const std::lock_guard lock(mutex);
                                            if (sinkHeld) return;
                                            sinkHeld = sinkBusy = true;
                                        }
                                        threadExitNotice().onExit = [&] {
                                            const std::lock_guard lock(mutex);
                                            threadEnded = true;
                                        };
                                        inSink.raise();
                                        sinkRelease.wait();
                                        session->stop();
                                        const std::lock_guard lock(mutex);
                                        sinkBusy = false;
                                    },
                                    nullptr, nullptr});
        Recording recording;
        session->addSink(recording.sink());
        session->start();
        ASSERT_TRUE(inSink.wait());

        struct AtReturn {
            bool sinkBusy = true;
            bool threadEnded = false;
        };
        std::vector<AtReturn> atReturn(stoppers);
        std::vector<Handshake> calling(stoppers);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < stoppers; ++i) {
            threads.emplace_back([&, i] {
                calling[i].raise();
                session->stop();
                const std::lock_guard lock(mutex);
                atReturn[i] = {sinkBusy, threadEnded};
            });
        }
        for (Handshake& each : calling) EXPECT_TRUE(each.wait());
        sinkRelease.raise();
        for (std::thread& each : threads) each.join();
        for (std::size_t i = 0; i < stoppers; ++i) {
            SCOPED_TRACE(i);
            EXPECT_FALSE(atReturn[i].sinkBusy) << "a stop returned while a sink call was under way";
            EXPECT_TRUE(atReturn[i].threadEnded) << "a stop returned before the session's thread had ended";
        }
        EXPECT_FALSE(session->isStreaming());

        const std::size_t heardBefore = recording.events().size();
        session->start();
        ASSERT_TRUE(recording.waitFor(heardBefore + 2));
        session->stop();
    }
}

}  // namespace
