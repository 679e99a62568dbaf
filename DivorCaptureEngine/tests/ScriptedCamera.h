#pragma once
// A camera session whose stream the test drives from its own thread: frames,
// drops and the end of the stream arrive exactly when the test says.
#include <atomic>
#include <memory>
#include <string>

#include "DivorCaptureEngine/CameraSession.h"
#include "DivorCaptureEngine/VideoFrame.h"

class ScriptedCamera final : public CameraSession {
public:
    // Its format says `width` x `height`; a frame the test delivers may say otherwise.
    explicit ScriptedCamera(CameraInfo info, int width = 64, int height = 48)
        : info_(std::move(info)), width_(width), height_(height) {}
    const CameraInfo& camera() const override { return info_; }
    CameraStreamFormat format() const override { return {width_, height_, 30, "synthetic"}; }
    void start() override { streaming_ = true; }
    void stop() override { streaming_ = false; }
    bool isStreaming() const override { return streaming_; }

    void deliverFrame(double hostTime, int width = 64, int height = 48) {
        auto frame = std::make_shared<VideoFrame>(VideoFrame::allocate(width, height, hostTime));
        sinks_.deliverFrame(frame);
    }
    void dropFrame(double hostTime) { sinks_.deliverDroppedFrame(hostTime); }
    void end(CameraSessionEnd::Cause cause, std::string description) { sinks_.deliverEnd({cause, description}); }
    bool hasReaders() const { return !sinks_.empty(); }

private:
    CameraInfo info_;
    int width_;
    int height_;
    std::atomic<bool> streaming_{false};
};
