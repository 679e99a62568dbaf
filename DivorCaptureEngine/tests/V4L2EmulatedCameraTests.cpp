// The V4L2 path (discovery, format choice, the streaming loop and the decode
// workers) against an emulated USB webcam in place of the kernel.
#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/V4L2CameraSession.h"
#include "DivorCaptureEngine/V4L2Device.h"
#include "DivorCaptureEngine/tests/CapturedLog.h"
#include "DivorCaptureEngine/tests/CameraRequest.h"
#include "DivorCaptureEngine/tests/EmulatedUVCCamera.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorCaptureEngine/tests/Stall.h"
#include "DivorMacCore/Foundation/HostClock.h"

namespace {

// A webcam plugged into a fresh sysfs tree.
struct PluggedWebcam {
    TestFolder folder;
    std::shared_ptr<EmulatedUVCCamera> camera = std::make_shared<EmulatedUVCCamera>(folder.path);

    CameraInfo discovered() {
        const auto cameras = CameraDiscovery::scan(camera->scanSources());
        if (cameras.size() != 1) ADD_FAILURE() << cameras.size() << " cameras found";
        return cameras.empty() ? CameraInfo{} : cameras.front();
    }
};

// Cameras stamp frames on the host clock, which has run for a while by now;
// a stamp later than it ends the stream, so the tests' frames lie in the past.
double secondsAgo(double seconds) { return HostClock::now() - seconds; }

// What a session handed its reader, in order: frames (their host time and the
// marker luma of their picture), lost frames, the end.
struct Delivered {
    struct Frame {
        double hostTime;
        int marker;
        int width;
    };
    struct Lost {
        double hostTime;
    };
    std::variant<Frame, Lost, CameraSessionEnd> value;
};

class Reader {
public:
    // `onFrame` runs on the delivering thread before the frame is noted.
    CameraSink sink(std::function<void()> onFrame = nullptr) {
        return CameraSink{[this, onFrame](const std::shared_ptr<const VideoFrame>& frame) {
                              if (onFrame) onFrame();
                              const int marker = frame->y[static_cast<std::size_t>(frame->width * 8 + 8)];
                              add({Delivered::Frame{frame->hostTime, marker, frame->width}});
                          },
                          [this](double hostTime) { add({Delivered::Lost{hostTime}}); },
                          [this](const CameraSessionEnd& end) { add({end}); }};
    }

    // Waits until `count` events arrived; false if they never did.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= count; });
    }

    std::vector<Delivered> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void add(Delivered event) {
        {
            const std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivered> events_;
};

// "f" a frame, "x" a lost frame, "E:<cause>" the end.
std::string shape(const std::vector<Delivered>& events) {
    std::string text;
    for (const Delivered& event : events) {
        if (std::holds_alternative<Delivered::Frame>(event.value)) text += "f";
        if (std::holds_alternative<Delivered::Lost>(event.value)) text += "x";
        if (const auto* end = std::get_if<CameraSessionEnd>(&event.value)) {
            text += end->cause == CameraSessionEnd::Cause::deviceRemoved  ? "E:removed"
                    : end->cause == CameraSessionEnd::Cause::offHostClock ? "E:clock"
                                                                          : "E:failed";
        }
    }
    return text;
}

// MARK: Discovery and formats

TEST(EmulatedWebcamDiscovery, FindsTheCaptureNodeAsAnExternalCameraAndSkipsItsMetadataNode) {
    PluggedWebcam webcam;
    const CameraInfo camera = webcam.discovered();
    EXPECT_EQ(camera.index, 0);
    EXPECT_EQ(camera.device.localizedName, EmulatedUVCCamera::cardName);
    EXPECT_EQ(camera.device.uniqueID, EmulatedUVCCamera::busInfo);
    EXPECT_EQ(camera.device.path, webcam.camera->captureNode());
    EXPECT_EQ(camera.device.backend, CameraBackend::v4l2);
    EXPECT_EQ(camera.kind(), CameraKind::external) << "a USB webcam on a removable port";

    const V4L2Device node(camera.device.path, webcam.camera);
    std::vector<std::string> offered;
    for (const V4L2Format& format : node.captureFormats()) {
        std::string rates;
        for (const FrameRateRange& range : format.capabilities.frameRateRanges) {
            rates += (rates.empty() ? "@" : ",") + std::to_string(static_cast<int>(range.maximum));
        }
        offered.push_back((format.pixelFormat == V4L2_PIX_FMT_MJPEG ? "MJPG " : "YUYV ") +
                          std::to_string(format.capabilities.width) + "x" +
                          std::to_string(format.capabilities.height) + rates);
    }
    EXPECT_EQ(offered, (std::vector<std::string>{"YUYV 640x480@30", "YUYV 1920x1080@5", "MJPG 1920x1080@30",
                                                 "MJPG 1280x720@60,30", "MJPG 640x480@30"}));
}

// The camera was listed, then its node refuses to open: another program
// holds a camera whose driver opens it to one program at a time, or the
// participant may not use it. Either stays listed, so choosing it says why.
struct OpenRefusalCase {
    const char* name;
    int error;
    CaptureErrorReason reason;
    const char* description;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const OpenRefusalCase& testCase, std::ostream* out) { *out << testCase.name; }

class EmulatedWebcamOpenRefusal : public testing::TestWithParam<OpenRefusalCase> {};

TEST_P(EmulatedWebcamOpenRefusal, IsReportedWithItsReasonAndCode) {
    const OpenRefusalCase& c = GetParam();
    PluggedWebcam webcam;
    const CameraInfo camera = webcam.discovered();
    webcam.camera->refuseOpens(c.error);
    const std::vector<CameraInfo> listed = CameraDiscovery::scan(webcam.camera->scanSources());
    ASSERT_EQ(listed.size(), 1U) << "the camera is no longer listed";
    EXPECT_EQ(listed[0].device.path, camera.device.path);
    EXPECT_EQ(listed[0].device.localizedName, EmulatedUVCCamera::cardName) << "named as its driver names it";
    try {
        V4L2CameraSession session(listed[0], cameraRequest(1920, 1080, 30), webcam.camera);
        ADD_FAILURE() << "opened";
    } catch (const CaptureEngineError& error) {
        EXPECT_EQ(error.reason, c.reason);
        EXPECT_EQ(error.description, c.description);
        EXPECT_EQ(error.diagnostics.at("system_domain"), "generic");
        EXPECT_EQ(error.diagnostics.at("system_code"), std::to_string(c.error));
    }
    webcam.camera->refuseOpens(0);
    EXPECT_NO_THROW(V4L2CameraSession(camera, cameraRequest(1920, 1080, 30), webcam.camera)) << "once it is free again";
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatedWebcamOpenRefusal,
                         testing::Values(OpenRefusalCase{"Busy", EBUSY, CaptureErrorReason::cameraInputCreationFailed,
                                                         "Camera is in use by another program."},
                                         OpenRefusalCase{"PermissionDenied", EACCES,
                                                         CaptureErrorReason::cameraPermissionDenied,
                                                         "Camera permission denied. The camera device is open only "
                                                         "to its owner and its group (such as video); add this "
                                                         "account to that group and log in again."}),
                         [](const auto& param) { return std::string(param.param.name); });

// A camera another program streams from: whichever step meets its EBUSY,
// the failure says the camera is in use and carries the code, and the
// reason stays the step's own.
struct HeldElsewhereCase {
    const char* name;
    // Takes the camera as the other program would; returns what it holds.
    std::function<std::shared_ptr<void>(EmulatedUVCCamera&)> take;
    CaptureErrorReason reason;
};
void PrintTo(const HeldElsewhereCase& c, std::ostream* out) { *out << c.name; }

// Another program that opened the node and took its buffers, until it ends.
struct OtherProgram {
    explicit OtherProgram(EmulatedUVCCamera& kernel) : device(kernel.captureNode(), kernel.shared_from_this()) {
        v4l2_requestbuffers request{};
        request.count = 4;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        EXPECT_EQ(device.control(VIDIOC_REQBUFS, &request), 0);
    }
    ~OtherProgram() {
        v4l2_requestbuffers release{};
        release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        release.memory = V4L2_MEMORY_MMAP;
        device.control(VIDIOC_REQBUFS, &release);
    }
    V4L2Device device;
};

class EmulatedWebcamHeldElsewhere : public testing::TestWithParam<HeldElsewhereCase> {};

TEST_P(EmulatedWebcamHeldElsewhere, SaysAnotherProgramIsUsingTheCamera) {
    const HeldElsewhereCase& c = GetParam();
    PluggedWebcam webcam;
    const CameraInfo camera = webcam.discovered();
    std::shared_ptr<void> held = c.take(*webcam.camera);
    try {
        V4L2CameraSession session(camera, cameraRequest(1920, 1080, 30), webcam.camera);
        session.start();
        ADD_FAILURE() << "streamed from a camera another program holds";
    } catch (const CaptureEngineError& error) {
        EXPECT_EQ(error.description, "Camera is in use by another program.");
        EXPECT_EQ(error.reason, c.reason) << error.description;
        EXPECT_EQ(error.diagnostics.at("system_domain"), "generic");
        EXPECT_EQ(error.diagnostics.at("system_code"), std::to_string(EBUSY));
    }
    held.reset();
    EXPECT_NO_THROW(V4L2CameraSession(camera, cameraRequest(1920, 1080, 30), webcam.camera)) << "once it is free again";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatedWebcamHeldElsewhere,
    testing::Values(
        // Another program opened the node and took its buffers: uvcvideo
        // refuses the next format it is asked for.
        HeldElsewhereCase{"AnotherProgramHoldsTheBuffers",
                          [](EmulatedUVCCamera& kernel) -> std::shared_ptr<void> {
                              return std::make_shared<OtherProgram>(kernel);
                          },
                          CaptureErrorReason::cameraConfigurationFailed},
        HeldElsewhereCase{"BuffersRefused",
                          [](EmulatedUVCCamera& kernel) -> std::shared_ptr<void> {
                              kernel.refuseRequest(VIDIOC_REQBUFS, EBUSY);
                              return std::shared_ptr<void>(&kernel, [](EmulatedUVCCamera* k) {
                                  k->refuseRequest(VIDIOC_REQBUFS, 0);
                              });
                          },
                          CaptureErrorReason::cameraPreparationFailed},
        HeldElsewhereCase{"StreamRefused",
                          [](EmulatedUVCCamera& kernel) -> std::shared_ptr<void> {
                              kernel.refuseRequest(VIDIOC_STREAMON, EBUSY);
                              return std::shared_ptr<void>(&kernel, [](EmulatedUVCCamera* k) {
                                  k->refuseRequest(VIDIOC_STREAMON, 0);
                              });
                          },
                          CaptureErrorReason::cameraPreparationFailed}),
    [](const auto& param) { return std::string(param.param.name); });

struct FormatCase {
    const char* name;
    int width;
    int height;
    int fps;
    std::optional<CameraStreamFormat> chosen;  // absent: refused as unsupported
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const FormatCase& testCase, std::ostream* out) { *out << testCase.name; }

class EmulatedWebcamFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(EmulatedWebcamFormat, ChoosesTheFirstListedFormatThatHoldsTheRequest) {
    const FormatCase& c = GetParam();
    PluggedWebcam webcam;
    const CameraInfo camera = webcam.discovered();
    if (!c.chosen) {
        try {
            V4L2CameraSession session(camera, cameraRequest(c.width, c.height, c.fps), webcam.camera);
            ADD_FAILURE() << "opened";
        } catch (const CaptureEngineError& error) {
            EXPECT_EQ(error.reason, CaptureErrorReason::cameraFormatUnsupported);
            EXPECT_EQ(error.diagnostics.at("format_count"), "5") << "the two 640x480@30 count once";
        }
        return;
    }
    const V4L2CameraSession session(camera, cameraRequest(c.width, c.height, c.fps), webcam.camera);
    EXPECT_EQ(session.format(), *c.chosen);
    EXPECT_EQ(webcam.camera->width(), c.chosen->width);
    EXPECT_EQ(webcam.camera->framesPerSecond(), c.chosen->fps);
    EXPECT_EQ(webcam.camera->counters().buffers, V4L2CameraSession::bufferCount);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatedWebcamFormat,
    testing::Values(FormatCase{"FullHDAt30IsOnlyMJPEG", 1920, 1080, 30, CameraStreamFormat{1920, 1080, 30, "MJPG"}},
                    FormatCase{"HDAt60", 1280, 720, 60, CameraStreamFormat{1280, 720, 60, "MJPG"}},
                    FormatCase{"VGAAt30IsYUYVListedFirst", 640, 480, 30, CameraStreamFormat{640, 480, 30, "YUYV"}},
                    FormatCase{"FullHDAt60IsRefused", 1920, 1080, 60, std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

// The emulation's queue keeps videobuf2's rules; the session relies on them.
TEST(EmulatedWebcamQueue, KeepsVideobuf2Rules) {
    PluggedWebcam webcam;
    EmulatedUVCCamera& kernel = *webcam.camera;
    const V4L2Device node(webcam.camera->captureNode(), webcam.camera);
    const V4L2Device other(webcam.camera->captureNode(), webcam.camera);
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(node.control(VIDIOC_REQBUFS, &request), 0);
    EXPECT_EQ(other.control(VIDIOC_REQBUFS, &request), EBUSY) << "the queue belongs to the first";
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(node.control(VIDIOC_QUERYBUF, &buffer), 0);
    void* memory = kernel.mmap(buffer.length, PROT_READ, MAP_SHARED, node.descriptor(), buffer.m.offset);
    ASSERT_NE(memory, MAP_FAILED);
    EXPECT_EQ(node.control(VIDIOC_QBUF, &buffer), 0);
    EXPECT_EQ(node.control(VIDIOC_QBUF, &buffer), EINVAL) << "a buffer queued twice";
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(node.control(VIDIOC_STREAMON, &type), 0);
    EXPECT_EQ(node.control(VIDIOC_DQBUF, &buffer), EAGAIN) << "nothing captured yet";
    ASSERT_EQ(kernel.capture({12.5}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_EQ(node.control(VIDIOC_DQBUF, &buffer), 0);
    EXPECT_EQ(buffer.timestamp.tv_sec, 12);
    EXPECT_EQ(buffer.timestamp.tv_usec, 500000);
    EXPECT_EQ(buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK, V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
    EXPECT_EQ(kernel.capture(), EmulatedUVCCamera::Outcome::lost) << "no buffer queued";
    ASSERT_EQ(node.control(VIDIOC_STREAMOFF, &type), 0);
    request.count = 0;
    EXPECT_EQ(node.control(VIDIOC_REQBUFS, &request), EBUSY) << "a buffer is still mapped";
    EXPECT_EQ(kernel.munmap(memory, buffer.length), 0);
    EXPECT_EQ(node.control(VIDIOC_REQBUFS, &request), 0);
    EXPECT_EQ(other.control(VIDIOC_REQBUFS, &request), 0) << "free for anyone again";
}

// MARK: Streaming

struct StreamCase {
    const char* name;
    int width;
    int height;
    int fps;
    double deliveredFPS;  // below fps: a camera slower than it said
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const StreamCase& testCase, std::ostream* out) { *out << testCase.name; }

class EmulatedWebcamStream : public testing::TestWithParam<StreamCase> {};

// The sensor refills a buffer as soon as it is queued again, so a frame whose
// bytes were not copied out before that would carry another frame's picture.
TEST_P(EmulatedWebcamStream, DeliversEveryFrameInOrderWithItsOwnPictureOnCameraTime) {
    const StreamCase& c = GetParam();
    PluggedWebcam webcam;
    V4L2CameraSession session(webcam.discovered(), cameraRequest(c.width, c.height, c.fps), webcam.camera);
    Reader reader;
    session.addSink(reader.sink());
    session.start();
    constexpr std::uint32_t frames = 3 * V4L2CameraSession::bufferCount;
    const double start = secondsAgo(10);
    for (std::uint32_t i = 0; i < frames; ++i) {
        ASSERT_EQ(webcam.camera->captureWhenFree({start + i / c.deliveredFPS}), EmulatedUVCCamera::Outcome::filled);
    }
    ASSERT_TRUE(reader.waitFor(frames));
    session.stop();
    const auto events = reader.events();
    ASSERT_EQ(shape(events), std::string(frames, 'f'));
    for (std::uint32_t i = 0; i < frames; ++i) {
        SCOPED_TRACE(i);
        const auto& frame = std::get<Delivered::Frame>(events[i].value);
        EXPECT_NEAR(frame.hostTime, start + i / c.deliveredFPS, 2e-6) << "the camera's own time";
        EXPECT_NEAR(frame.marker, EmulatedUVCCamera::markerLuma(i), 4) << "the picture of this very frame";
        EXPECT_EQ(frame.width, c.width);
    }
    EXPECT_EQ(webcam.camera->counters().lostForWantOfBuffer, 0U);
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatedWebcamStream,
                         testing::Values(StreamCase{"MJPEGFullHD", 1920, 1080, 30, 30},
                                         StreamCase{"MJPEGAt60", 1280, 720, 60, 60},
                                         StreamCase{"YUYV", 640, 480, 30, 30},
                                         StreamCase{"SlowerThanItsNominalRate", 1920, 1080, 30, 13.6}),
                         [](const auto& param) { return std::string(param.param.name); });

// A reader that takes its time holds a decode worker, never the buffers:
// the driver gets every buffer back while the reader is stuck.
TEST(EmulatedWebcamStream, AStuckReaderDoesNotStarveTheDriver) {
    PluggedWebcam webcam;
    V4L2CameraSession session(webcam.discovered(), cameraRequest(1280, 720, 30), webcam.camera);
    Stall stall;
    Reader reader;
    session.addSink(reader.sink([&] { stall.hold(); }));
    session.start();
    const double start = secondsAgo(10);
    ASSERT_EQ(webcam.camera->captureWhenFree({start}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_TRUE(stall.waitUntilHeld());
    // Three times as many frames as the driver has buffers.
    constexpr std::uint32_t more = 3 * V4L2CameraSession::bufferCount;
    for (std::uint32_t i = 1; i <= more; ++i) {
        ASSERT_EQ(webcam.camera->captureWhenFree({start + i / 30.0}, 20), EmulatedUVCCamera::Outcome::filled)
            << "frame " << i << " found no buffer while the reader was stuck";
    }
    stall.release();
    ASSERT_TRUE(reader.waitFor(1 + more));
    session.stop();
    EXPECT_EQ(shape(reader.events()), std::string(1 + more, 'f'));
    EXPECT_EQ(webcam.camera->counters().lostForWantOfBuffer, 0U);
}

// Memory stays bounded: a second of frames waits for a stuck reader, and the
// frames beyond it are counted as lost, in their place.
TEST(EmulatedWebcamStream, AReaderStuckBeyondASecondLosesTheExcessInItsPlace) {
    PluggedWebcam webcam;
    V4L2CameraSession session(webcam.discovered(), cameraRequest(1280, 720, 30), webcam.camera);
    Stall stall;
    Reader reader;
    session.addSink(reader.sink([&] { stall.hold(); }));
    session.start();
    const double start = secondsAgo(10);
    ASSERT_EQ(webcam.camera->captureWhenFree({start}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_TRUE(stall.waitUntilHeld());
    constexpr std::uint32_t kept = 30;  // a second at 30 fps
    constexpr std::uint32_t beyond = 10;
    for (std::uint32_t i = 1; i <= kept + beyond; ++i) {
        if (webcam.camera->captureWhenFree({start + i / 30.0}, 20) != EmulatedUVCCamera::Outcome::filled) {
            stall.release();
            FAIL() << "frame " << i << " found no buffer";
        }
    }
    // Every frame has been handed on once the driver holds all its buffers again.
    const bool settled = webcam.camera->waitUntilAllQueued();
    stall.release();
    ASSERT_TRUE(settled);
    ASSERT_TRUE(reader.waitFor(1 + kept + beyond));
    session.stop();
    const std::string seen = shape(reader.events());
    EXPECT_EQ(seen, std::string(1 + kept, 'f') + std::string(beyond, 'x'));
    EXPECT_EQ(webcam.camera->counters().lostForWantOfBuffer, 0U);
}

TEST(EmulatedWebcamStream, GapsAndErrorBuffersAreLostFramesInTheirPlace) {
    PluggedWebcam webcam;
    V4L2CameraSession session(webcam.discovered(), cameraRequest(1920, 1080, 30), webcam.camera);
    Reader reader;
    session.addSink(reader.sink());
    session.start();
    EmulatedUVCCamera& camera = *webcam.camera;
    const double start = secondsAgo(10);
    ASSERT_EQ(camera.captureWhenFree({start}), EmulatedUVCCamera::Outcome::filled);
    camera.loseFrames(3);
    ASSERT_EQ(camera.captureWhenFree({start + 4 / 30.0}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_EQ(camera.captureWhenFree({start + 5 / 30.0, true}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_EQ(camera.captureWhenFree({start + 6 / 30.0}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_TRUE(reader.waitFor(7));
    session.stop();
    const auto events = reader.events();
    EXPECT_EQ(shape(events), "fxxxfxf");
    EXPECT_NEAR(std::get<Delivered::Frame>(events[6].value).marker, EmulatedUVCCamera::markerLuma(6), 4);
    // Each lost frame carries the time it was exposed, or would have been:
    // those of the gap spread evenly between the frames around it.
    for (const std::size_t i : std::initializer_list<std::size_t>{1, 2, 3, 5}) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(std::get<Delivered::Lost>(events[i].value).hostTime, start + static_cast<double>(i) / 30.0, 2e-6);
    }
}

struct FaultyBufferCase {
    const char* name;
    int width;
    int height;
    // The webcam's second frame; `previous` is the first one's time.
    std::function<WebcamExposure(double previous)> fault;
    double lostAfter;  // when the lost frame was exposed, after the first frame
    // The session's count of dropped frames at stop, where a row checks it.
    const char* droppedCount = nullptr;
};

void PrintTo(const FaultyBufferCase& c, std::ostream* out) { *out << c.name; }

class EmulatedWebcamFaultyBuffer : public testing::TestWithParam<FaultyBufferCase> {};

// A buffer that holds no whole picture of the stream's size, or whose stamp
// does not move on, is a lost frame in its place; the stream goes on.
TEST_P(EmulatedWebcamFaultyBuffer, IsALostFrameInItsPlace) {
    const FaultyBufferCase& c = GetParam();
    PluggedWebcam webcam;
    CapturedLog log;
    V4L2CameraSession session(webcam.discovered(), cameraRequest(c.width, c.height, 30), webcam.camera);
    Reader reader;
    session.addSink(reader.sink());
    session.start();
    const double start = secondsAgo(10);
    ASSERT_EQ(webcam.camera->captureWhenFree({start}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_EQ(webcam.camera->captureWhenFree(c.fault(start)), EmulatedUVCCamera::Outcome::filled);
    ASSERT_EQ(webcam.camera->captureWhenFree({start + 2 / 30.0}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_TRUE(reader.waitFor(3));
    session.stop();
    const std::string logged = log.take();
    if (c.droppedCount != nullptr) {
        EXPECT_NE(logged.find(std::string("camera frames dropped: ") + c.droppedCount + "\n"),
                  std::string::npos)
            << logged;
    }
    const auto events = reader.events();
    ASSERT_EQ(shape(events), "fxf");
    EXPECT_NEAR(std::get<Delivered::Lost>(events[1].value).hostTime, start + c.lostAfter, 2e-6);
    const auto& after = std::get<Delivered::Frame>(events[2].value);
    EXPECT_NEAR(after.marker, EmulatedUVCCamera::markerLuma(2), 4) << "the next frame is whole";
    EXPECT_EQ(after.width, c.width);
}

WebcamExposure truncatedAt(double time) {
    WebcamExposure exposure{time};
    exposure.truncated = true;
    return exposure;
}

WebcamExposure claimingBytes(double time, std::uint32_t bytes) {
    WebcamExposure exposure{time};
    exposure.bytesUsed = bytes;
    return exposure;
}

WebcamExposure ofSize(double time, int width, int height) {
    WebcamExposure exposure{time};
    exposure.width = width;
    exposure.height = height;
    return exposure;
}

WebcamExposure headerClaiming(double time, int width, int height) {
    WebcamExposure exposure{time};
    exposure.headerWidth = width;
    exposure.headerHeight = height;
    return exposure;
}

WebcamExposure inMostScans(double time) {
    WebcamExposure exposure{time};
    exposure.inMostScans = true;
    return exposure;
}

constexpr const char* notTheNegotiatedSize = "1 because its picture is not of the negotiated size";

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatedWebcamFaultyBuffer,
    testing::Values(
        FaultyBufferCase{"JPEGThatLostItsTail", 1920, 1080,
                         [](double previous) { return truncatedAt(previous + 1 / 30.0); }, 1 / 30.0},
        FaultyBufferCase{"YUYVThatLostItsTail", 640, 480,
                         [](double previous) { return truncatedAt(previous + 1 / 30.0); }, 1 / 30.0},
        FaultyBufferCase{"NoBytes", 1920, 1080, [](double previous) { return claimingBytes(previous + 1 / 30.0, 0); },
                         1 / 30.0},
        FaultyBufferCase{"MoreBytesThanTheBufferHolds", 1920, 1080,
                         [](double previous) { return claimingBytes(previous + 1 / 30.0, 1920 * 1080 * 2 + 1); },
                         1 / 30.0},
        FaultyBufferCase{"JPEGOfAnotherSize", 1920, 1080,
                         [](double previous) { return ofSize(previous + 1 / 30.0, 640, 480); }, 1 / 30.0,
                         notTheNegotiatedSize},
        // Refused once its header is read: the picture it claims is never
        // sized, so nothing waits on it.
        FaultyBufferCase{"JPEGWhoseHeaderClaims16000x16000", 1920, 1080,
                         [](double previous) { return headerClaiming(previous + 1 / 30.0, 16000, 16000); },
                         1 / 30.0, notTheNegotiatedSize},
        // Refused at its markers, before a scan of it is decoded.
        FaultyBufferCase{"JPEGInTwoThousandArithmeticCodedScans", 1280, 720,
                         [](double previous) { return inMostScans(previous + 1 / 30.0); }, 1 / 30.0,
                         "1 because its image is coded as no webcam codes a frame"},
        // Exposed after the frame before it, whatever its stamp says.
        FaultyBufferCase{"StampBeforeThePreviousFrames", 1920, 1080,
                         [](double previous) { return WebcamExposure{previous - 0.001}; }, 0},
        FaultyBufferCase{"StampOfThePreviousFrame", 1920, 1080,
                         [](double previous) { return WebcamExposure{previous}; }, 0}),
    [](const auto& param) { return std::string(param.param.name); });

// Three seconds of frames in two thousand scans each, between good frames:
// each is a lost frame in its place, refused at its markers, and no good
// frame is lost for them. The camera exposes at most a second of frames ahead
// of what has reached the reader, as the decode queue holds a second: a frame
// lost for a full queue would be the busy machine's doing, not the images'.
TEST(EmulatedWebcamStream, FramesInTwoThousandScansAreLostInTheirPlaceAndLoseNoGoodFrame) {
    PluggedWebcam webcam;
    CapturedLog log;
    V4L2CameraSession session(webcam.discovered(), cameraRequest(1280, 720, 30), webcam.camera);
    Reader reader;
    session.addSink(reader.sink());
    session.start();
    const double start = secondsAgo(20);
    std::string expected;
    std::size_t exposed = 0;
    const auto expose = [&](WebcamExposure exposure, char kind) {
        ASSERT_EQ(webcam.camera->captureWhenFree(exposure), EmulatedUVCCamera::Outcome::filled);
        expected += kind;
        if (++exposed % 15 == 0) {
            ASSERT_TRUE(reader.waitFor(exposed));
        }
    };
    for (int i = 0; i < 30; ++i) expose({start + i / 30.0}, 'f');
    for (int i = 30; i < 120; ++i) expose(inMostScans(start + i / 30.0), 'x');
    for (int i = 120; i < 150; ++i) expose({start + i / 30.0}, 'f');
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(reader.waitFor(exposed));
    session.stop();
    const std::string logged = log.take();
    EXPECT_EQ(shape(reader.events()), expected);
    EXPECT_NE(logged.find("camera frame dropped: its image is coded as no webcam codes a frame "
                          "(progressive, arithmetic-coded, 2090 scans)"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("camera frames dropped: 90 because its image is coded as no webcam "
                          "codes a frame\n"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("waited too long for decoding"), std::string::npos) << logged;
    EXPECT_EQ(webcam.camera->counters().lostForWantOfBuffer, 0U);
}

// A driver may estimate its stamps from the camera's own clock, a little
// ahead of the host's: up to a frame period that is still the host clock.
TEST(EmulatedWebcamStream, AStampLessThanAFramePeriodAheadIsStillOnTheHostClock) {
    PluggedWebcam webcam;
    V4L2CameraSession session(webcam.discovered(), cameraRequest(1920, 1080, 30), webcam.camera);
    Reader reader;
    session.addSink(reader.sink());
    session.start();
    ASSERT_EQ(webcam.camera->captureWhenFree({HostClock::now() + 0.5 / 30}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_TRUE(reader.waitFor(1));
    session.stop();
    EXPECT_EQ(shape(reader.events()), "f");
}

struct StreamEndCase {
    const char* name;
    std::function<void(EmulatedUVCCamera&)> happen;
    std::string shape;
    std::string description;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const StreamEndCase& testCase, std::ostream* out) { *out << testCase.name; }

class EmulatedWebcamStreamEnd : public testing::TestWithParam<StreamEndCase> {};

TEST_P(EmulatedWebcamStreamEnd, EndsOnceAfterTheFramesBeforeIt) {
    const StreamEndCase& c = GetParam();
    PluggedWebcam webcam;
    V4L2CameraSession session(webcam.discovered(), cameraRequest(1920, 1080, 30), webcam.camera);
    Reader reader;
    session.addSink(reader.sink());
    session.start();
    const double start = secondsAgo(10);
    ASSERT_EQ(webcam.camera->captureWhenFree({start}), EmulatedUVCCamera::Outcome::filled);
    ASSERT_EQ(webcam.camera->captureWhenFree({start + 1 / 30.0}), EmulatedUVCCamera::Outcome::filled);
    // Buffers still waiting in the driver when it goes are never dequeued.
    ASSERT_TRUE(reader.waitFor(2));
    c.happen(*webcam.camera);
    ASSERT_TRUE(reader.waitFor(3));
    session.stop();
    const auto events = reader.events();
    EXPECT_EQ(shape(events), c.shape);
    EXPECT_EQ(std::get<CameraSessionEnd>(events.back().value).description, c.description);
    EXPECT_FALSE(session.isStreaming());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatedWebcamStreamEnd,
    testing::Values(StreamEndCase{"Unplugged", [](EmulatedUVCCamera& camera) { camera.unplug(); }, "ffE:removed",
                                  "Camera was disconnected."},
                    StreamEndCase{"WallClockStamps",
                                  [](EmulatedUVCCamera& camera) { camera.captureWhenFree({std::nullopt, false, true}); },
                                  "ffE:clock", "Could not convert camera PTS to host clock"},
                    StreamEndCase{"QueueInErrorState", [](EmulatedUVCCamera& camera) { camera.failQueue(); },
                                  "ffE:failed", "Camera stream failed: the device reports an error."},
                    // A stamp far ahead of the host clock is on no host clock.
                    StreamEndCase{"ClockJumpsAhead",
                                  [](EmulatedUVCCamera& camera) {
                                      camera.jumpClock(100);
                                      camera.captureWhenFree();
                                  },
                                  "ffE:clock", "Could not convert camera PTS to host clock"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(EmulatedWebcamStream, RestartsAndLeavesTheCameraFreeForTheNextSession) {
    PluggedWebcam webcam;
    const CameraInfo camera = webcam.discovered();
    {
        V4L2CameraSession session(camera, cameraRequest(1920, 1080, 30), webcam.camera);
        Reader reader;
        session.addSink(reader.sink());
        for (int run = 0; run < 2; ++run) {
            session.start();
            ASSERT_EQ(webcam.camera->captureWhenFree({secondsAgo(10) + run}), EmulatedUVCCamera::Outcome::filled);
            ASSERT_TRUE(reader.waitFor(static_cast<std::size_t>(run) + 1));
            session.stop();
        }
        EXPECT_EQ(shape(reader.events()), "ff");
    }
    // Unmapped and released: another session gets the buffers.
    EXPECT_NO_THROW(V4L2CameraSession(camera, cameraRequest(1920, 1080, 30), webcam.camera));
}

}  // namespace
