#pragma once
// A camera without hardware: a moving test pattern at the requested size and
// rate, stamped on the host clock. Thread rules as CameraSession; frames are
// made on the session's own thread "divor-synthetic", which also calls the
// sinks. start and stop may come from several threads at once, and stop from
// inside a sink; start from inside a sink of a session that is not streaming
// is refused (the sink's own thread would have to be joined first).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "DivorCaptureEngine/CameraSession.h"

class SyntheticCameraSession final : public CameraSession {
public:
    // How the frames leave the camera. Most USB cameras deliver 1920x1080 at
    // 30 fps only as MJPEG, and decoding it is the heaviest work of the
    // capture thread; in that mode every frame is a JPEG image that goes
    // through the same decoder as a real camera's.
    enum class Encoding { raw, mjpeg };

    // Any positive size and rate; others are refused with CaptureEngineError.
    SyntheticCameraSession(CameraInfo camera, int width, int height, int fps, Encoding encoding = Encoding::raw);
    ~SyntheticCameraSession() override;

    const CameraInfo& camera() const override { return camera_; }
    CameraStreamFormat format() const override;
    void start() override;
    void stop() override;
    bool isStreaming() const override { return streaming_; }

    // The pattern of frame `number`: a bright square sweeping over a moving
    // gradient, so consecutive frames differ everywhere.
    static void paint(VideoFrame& frame, std::uint64_t number);

    // The JPEG images of the MJPEG mode repeat after this many frames; a
    // camera does the encoding in hardware, so it is done once, ahead.
    static constexpr std::uint64_t jpegLoopLength = 30;

private:
    // With control_ held: no sink is called once it returns (from a sink, once
    // that call is over); the thread is still to be joined.
    void halt();
    // With control_ held through `lock`: joins the thread without the lock,
    // while other callers wait for joined_.
    void join(std::unique_lock<std::mutex>& lock);
    // Whether the calling thread is the session's thread, yet to be joined;
    // such a caller can never wait for that join.
    bool calledFromSessionThread() const;
    // "Streaming", "Stopping" (the thread still to be joined) or "Stopped".
    const char* stateName() const;
    bool stopRequested();
    // The thread's body: no exception leaves it; one ends the stream as failed.
    void run();
    void produceFrames();
    // The loop of JPEG images, encoded on the first start.
    void encodeJPEGLoop();

    CameraInfo camera_;
    int width_;
    int height_;
    int fps_;
    Encoding encoding_;
    // Start and stop may come from several threads at once (the owner, a
    // sink): they take turns here. Never held while joining the thread, as
    // the sink it may be in may be stopping the session as well.
    std::mutex control_;
    // Signalled when joining_ is let go of.
    std::condition_variable joined_;
    // Made at start; a stop from a sink leaves it for the next start or stop
    // from elsewhere to join.
    std::thread thread_;
    // The thread a stop is joining without control_; every other start and
    // stop waits for joined_ meanwhile, except that thread itself (a sink's
    // call), which that stop has already silenced.
    std::thread::id joining_;
    std::atomic<bool> streaming_{false};
    // The session thread waits for its next frame on these.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    // Session thread only.
    std::vector<std::vector<std::uint8_t>> jpegLoop_;
};
