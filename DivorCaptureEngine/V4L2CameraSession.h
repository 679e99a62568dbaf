#pragma once
// A camera session on a V4L2 node: mmap streaming on its own capture thread.
// Thread rules as CameraSession.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "DivorCaptureEngine/CameraFrameDecoder.h"
#include "DivorCaptureEngine/CameraSession.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/V4L2Device.h"

class V4L2CameraSession final : public CameraSession {
public:
    // Opens the node, chooses the format, applies size and rate and maps the
    // buffers. Throws CaptureEngineError.
    V4L2CameraSession(CameraInfo camera, const CollectionConfig& config);
    ~V4L2CameraSession() override;

    const CameraInfo& camera() const override { return camera_; }
    CameraStreamFormat format() const override { return format_; }
    void start() override;
    void stop() override;
    bool isStreaming() const override { return streaming_; }

    static constexpr unsigned bufferCount = 8;

    // What one dequeued buffer means for the readers.
    struct BufferVerdict {
        std::uint64_t lostBefore = 0;  // frames missing from the sequence ahead of this one
        bool onHostClock = false;      // stamped on CLOCK_MONOTONIC
        bool holdsFrame = false;       // not marked as an error buffer
        bool operator==(const BufferVerdict&) const = default;
    };
    // How a failed open() of the node is reported: EACCES and EPERM are the
    // missing camera permission; anything else (EBUSY included) is reported
    // once and never retried here.
    static CaptureEngineError openingFailure(int error);

    static BufferVerdict classify(std::optional<std::uint32_t> lastSequence, std::uint32_t sequence,
                                  std::uint32_t flags);

private:
    class Mapping;
    class WakeSignal;

    void configure(const CollectionConfig& config);
    void run();
    // Hands back the device's verdict on one dequeued buffer; false ends the stream.
    bool handleBuffer(struct v4l2_buffer& buffer);
    void end(CameraSessionEnd::Cause cause, std::string description);

    CameraInfo camera_;
    std::unique_ptr<V4L2Device> device_;
    CameraStreamFormat format_;
    std::uint32_t pixelFormat_ = 0;
    int bytesPerLine_ = 0;
    std::vector<std::unique_ptr<Mapping>> buffers_;
    std::unique_ptr<WakeSignal> wake_;
    std::thread thread_;
    std::atomic<bool> streaming_{false};
    bool streamOn_ = false;
    // Capture thread only.
    std::unique_ptr<CameraFrameDecoder> decoder_;
    std::optional<std::uint32_t> lastSequence_;
};
