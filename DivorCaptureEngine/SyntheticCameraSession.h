#pragma once
// A camera without hardware: a moving test pattern at the requested size and
// rate, stamped on the host clock. Thread rules as CameraSession.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "DivorCaptureEngine/CameraSession.h"

class SyntheticCameraSession final : public CameraSession {
public:
    // Any positive size and rate; others are refused with CaptureEngineError.
    SyntheticCameraSession(CameraInfo camera, int width, int height, int fps);
    ~SyntheticCameraSession() override;

    const CameraInfo& camera() const override { return camera_; }
    CameraStreamFormat format() const override;
    void start() override;
    void stop() override;
    bool isStreaming() const override { return streaming_; }

    // The pattern of frame `number`: a bright square sweeping over a moving
    // gradient, so consecutive frames differ everywhere.
    static void paint(VideoFrame& frame, std::uint64_t number);

private:
    void run();

    CameraInfo camera_;
    int width_;
    int height_;
    int fps_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    std::atomic<bool> streaming_{false};
};
