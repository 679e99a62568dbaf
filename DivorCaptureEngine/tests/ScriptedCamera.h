#pragma once
// A camera session whose stream the test drives from its own thread: frames,
// drops and the end of the stream arrive exactly when the test says.
#include <atomic>
#include <memory>
#include <string>

#include "DivorCaptureEngine/CameraSession.h"
#include "DivorCaptureEngine/VideoFrame.h"
#include "DivorCaptureEngine/tests/Handshake.h"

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
    // Delivers a frame and returns once every reader has let go of it (the
    // recorder's queue, the video encoder), so that the next frame finds them
    // idle however slowly they run. False when a reader held on to it for a
    // minute: it is stuck.
    bool deliverFrameAndWaitForRelease(double hostTime, int width = 64, int height = 48) {
        auto released = std::make_shared<Handshake>();
        std::shared_ptr<VideoFrame> frame(new VideoFrame(VideoFrame::allocate(width, height, hostTime)),
                                          [released](VideoFrame* gone) {
                                              delete gone;
                                              released->raise();
                                          });
        sinks_.deliverFrame(frame);
        frame.reset();
        return released->wait();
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
