#pragma once
// A camera without hardware: a moving test pattern at the requested size and
// rate, stamped on the host clock. Thread rules as CameraSession; frames are
// made on the session's own thread "divor-synthetic".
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
    void run();
    // The loop of JPEG images, encoded on the first start.
    void encodeJPEGLoop();

    CameraInfo camera_;
    int width_;
    int height_;
    int fps_;
    Encoding encoding_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    std::atomic<bool> streaming_{false};
    // Session thread only.
    std::vector<std::vector<std::uint8_t>> jpegLoop_;
};
