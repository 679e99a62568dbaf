#pragma once
// A 1080p USB webcam as the UVC driver and videobuf2 show it to a program,
// answering our V4L2 system calls in place of the kernel: a capture node with
// the formats such a camera lists and a metadata node beside it, a sysfs tree
// for discovery, mmap'ed buffers under videobuf2's queue rules, and a sensor
// that the test drives frame by frame (or lets run at a rate). The images are
// real MJPEG and YUYV, so the decoder runs on them.
//
// Threads: the kernel calls and the test's controls from any thread; one lock
// inside. A sensor started with runSensor captures on "divor-emu-sensor".
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/V4L2Kernel.h"
#include "DivorCaptureEngine/VideoFrame.h"

// One frame as the sensor exposes it, and what goes wrong with it on the way.
struct WebcamExposure {
    std::optional<double> hostTime;  // start of exposure; absent: now
    bool corrupt = false;            // the driver flags the buffer as an error
    bool wallClock = false;          // stamped on the wall clock, as old drivers do
    // Half the image arrives and nothing says so: a USB transfer that lost its tail.
    bool truncated = false;
    // A picture of another size than the format's (0: the format's own).
    int width = 0;
    int height = 0;
    // What the driver claims to have filled in, in place of the image's size.
    std::optional<std::uint32_t> bytesUsed = std::nullopt;
    // A JPEG whose frame header states this size while its data stays that of
    // the picture (0: the picture's own): a bit error in the header.
    int headerWidth = 0;
    int headerHeight = 0;
    // A valid JPEG of the picture's size in 2,090 arithmetic-coded scans, the
    // most libjpeg writes: nothing a webcam sends, and costly to decode.
    bool inMostScans = false;
};

class EmulatedUVCCamera final : public V4L2Kernel, public std::enable_shared_from_this<EmulatedUVCCamera> {
public:
    static constexpr const char* cardName = "HD USB Camera";
    static constexpr const char* busInfo = "usb-0000:00:14.0-2";

    // The common 1080p webcam: MJPEG 1920x1080, 1280x720 and 640x480 at 30,
    // 1280x720 at 60, YUYV 640x480 at 30 and 1920x1080 at 5. The better one
    // also streams MJPEG 1920x1080 at 60.
    enum class Model { fullHD30, fullHD60 };

    // Lays the camera's sysfs entries out under `root`; the nodes are
    // root/dev/video0 (capture) and root/dev/video1 (metadata).
    explicit EmulatedUVCCamera(std::filesystem::path root, Model model = Model::fullHD30);
    ~EmulatedUVCCamera() override;

    std::string captureNode() const;
    std::string metadataNode() const;
    // Discovery reading this camera's sysfs tree and probing through it.
    CameraScanSources scanSources();

    // MARK: The kernel's side
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override;
    int munmap(void* address, std::size_t length) override;
    int poll(pollfd* fds, nfds_t count, int timeoutMilliseconds) override;

    // MARK: The test's side
    // Every open from now on fails with `error` (0: opens succeed again).
    void refuseOpens(int error);
    // Every `request` from now on fails with `error` (0: it is answered
    // again), as a driver whose queue another program holds answers it.
    void refuseRequest(unsigned long request, int error);

    using Exposure = WebcamExposure;
    enum class Outcome { filled, lost, notStreaming };
    // The sensor exposes one frame: the oldest queued buffer takes it, or,
    // with none queued, the frame is lost and leaves a gap in the sequence.
    Outcome capture(Exposure exposure = {});
    // Waits (up to `timeoutSeconds`) until a buffer is queued, then captures:
    // the handshake a test needs to lose no frame by chance.
    Outcome captureWhenFree(Exposure exposure = {}, double timeoutSeconds = 60);
    // Writes the picture in most scans (WebcamExposure::inMostScans) of the
    // format set now ahead of its exposure, which then takes no longer than
    // any other: writing it takes seconds on a busy machine.
    void writeInMostScans();
    // Frames lost on the USB link: the sequence jumps by `count`.
    void loseFrames(std::uint32_t count);
    // The camera's clock jumps: every stamp from now on is `seconds` later.
    void jumpClock(double seconds);
    // Pulled out of the port: nodes vanish, calls answer ENODEV, poll POLLERR.
    void unplug();
    // The queue goes into videobuf2's error state (DQBUF EIO, poll POLLERR).
    void failQueue();
    // Waits until a stream is on (true) or the timeout passes.
    bool waitUntilStreaming(double timeoutSeconds = 60);
    // Waits until every buffer is queued again: the program has taken and
    // handed back every frame captured so far.
    bool waitUntilAllQueued(double timeoutSeconds = 60);

    // A free-running sensor at `fps`, stamped with each frame's due time.
    void runSensor(double fps);
    void stopSensor();

    struct Counters {
        std::uint64_t filled = 0;
        std::uint64_t lostForWantOfBuffer = 0;
        std::uint64_t lostOnTheLink = 0;
        std::size_t fewestQueued = 0;  // buffers queued at a capture, at worst
        std::size_t buffers = 0;       // as REQBUFS granted
    };
    Counters counters() const;
    // The format set last: fourcc, size.
    std::uint32_t pixelFormat() const;
    int width() const;
    int height() const;
    double framesPerSecond() const;

    // The luma value marking the picture of frame `sequence`: a flat block
    // at the top left, so that a decoded frame tells which buffer it came from.
    static int markerLuma(std::uint32_t sequence);
    static constexpr int markerSize = 64;
    static constexpr std::uint32_t pictureLoop = 8;

private:
    // Memory handed out like a driver's: pages nobody wrote to stay untouched
    // (and out of the resident set), as the kernel's do.
    class Pages {
    public:
        Pages() = default;
        explicit Pages(std::size_t size) : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
        std::uint8_t* data() const { return bytes_.get(); }
        std::size_t size() const { return size_; }

    private:
        std::unique_ptr<std::uint8_t[]> bytes_;
        std::size_t size_ = 0;
    };
    struct Buffer {
        enum class State { dequeued, queued, done };
        Pages memory;
        State state = State::dequeued;
        std::uint32_t bytesUsed = 0;
        std::uint32_t flags = 0;
        std::uint32_t sequence = 0;
        double timestamp = 0;
        int mappings = 0;
    };
    struct Handle {
        int node = 0;  // 0 capture, 1 metadata
        bool signalled = false;
    };
    struct Mode {
        std::uint32_t pixelFormat;
        int width;
        int height;
        std::vector<int> rates;  // fastest first, as UVC lists its intervals
    };

    int ioctlLocked(int fd, Handle& handle, unsigned long request, void* argument);
    bool readyLocked(int fd, const Handle& handle) const;
    short eventsLocked(int fd, const Handle& handle) const;
    void signalLocked();
    void freeBuffersLocked();
    // The pictures of the format set, or of another size of its pixel format.
    const std::vector<std::vector<std::uint8_t>>& picturesLocked(int width = 0, int height = 0);
    Outcome captureLocked(const Exposure& exposure);

    const std::filesystem::path root_;
    const std::vector<Mode> modes_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Handle> handles_;
    int openError_ = 0;
    std::map<unsigned long, int> refusedRequests_;
    bool unplugged_ = false;
    bool queueError_ = false;
    // The format and the stream.
    std::uint32_t pixelFormat_;
    int width_;
    int height_;
    int fps_;
    std::optional<int> owner_;  // the descriptor whose REQBUFS owns the queue
    bool streaming_ = false;
    std::vector<Buffer> buffers_;
    std::vector<Pages> orphans_;  // still mapped when their owner closed
    std::deque<std::uint32_t> queued_;
    std::deque<std::uint32_t> done_;
    std::uint32_t sequence_ = 0;
    double clockJump_ = 0;
    // Encoded once per format and size.
    std::map<std::tuple<std::uint32_t, int, int>, std::vector<std::vector<std::uint8_t>>> pictures_;
    std::map<std::tuple<int, int>, std::vector<std::uint8_t>> picturesInMostScans_;
    Counters counters_;
    // The free-running sensor.
    std::thread sensor_;
    bool sensorStop_ = false;
};
