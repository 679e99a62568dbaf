#pragma once
// A camera session on a V4L2 node: mmap streaming. Thread rules as
// CameraSession; the sinks are called from the decode workers
// (CameraDecodePipeline) in capture order; the dequeue thread "divor-camera"
// only copies each buffer out and hands it straight back to the driver.
// start and stop may also come from several threads at once, and stop from
// inside a sink; start from inside a sink of a session that is not streaming
// is refused (the sink's own thread would have to be joined first).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "DivorCaptureEngine/CameraDecodePipeline.h"
#include "DivorCaptureEngine/CameraSession.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/DroppedFrameTally.h"
#include "DivorCaptureEngine/V4L2Device.h"
#include "DivorCaptureEngine/V4L2Kernel.h"

// A frame reaches the readers only whole, of the negotiated size and with a
// capture time after the previous one's; any other buffer is a lost frame in
// its place. A stamp later than the host clock when its buffer is dequeued
// (by more than a frame period) ends the stream as off the host clock.
class V4L2CameraSession final : public CameraSession {
public:
    // Opens the node, chooses the format, applies size and rate and maps the
    // buffers, all through `kernel`. Throws CaptureEngineError.
    V4L2CameraSession(CameraInfo camera, const CollectionConfig& config,
                      std::shared_ptr<V4L2Kernel> kernel = systemV4L2Kernel());
    ~V4L2CameraSession() override;

    const CameraInfo& camera() const override { return camera_; }
    CameraStreamFormat format() const override { return format_; }
    void start() override;
    void stop() override;
    bool isStreaming() const override { return streaming_; }

    // The dequeue thread holds no buffer longer than a copy takes, so these
    // cover a quarter second at 30 fps of that thread not being scheduled.
    static constexpr unsigned bufferCount = 8;
    // Decoding a 1920x1080 JPEG takes about a third of a 30 fps frame period
    // on one core; two workers keep up at 60 fps and beside other work.
    static constexpr unsigned decodeWorkers = 2;

    // What one dequeued buffer means for the readers.
    struct BufferVerdict {
        std::uint64_t lostBefore = 0;  // frames missing from the sequence ahead of this one
        bool onHostClock = false;      // stamped on CLOCK_MONOTONIC
        bool holdsFrame = false;       // not marked as an error buffer
        bool operator==(const BufferVerdict&) const = default;
    };
    // How a failed open() of the node is reported: EACCES and EPERM are the
    // missing camera permission, EBUSY a camera another program holds;
    // anything else cannot create the input. None is retried here.
    static CaptureEngineError openingFailure(int error);

    static BufferVerdict classify(std::optional<std::uint32_t> lastSequence, std::uint32_t sequence,
                                  std::uint32_t flags);

private:
    class Mapping;
    class WakeSignal;

    void configure(const CollectionConfig& config);
    // With control_ held: joins the dequeue thread, silences the pipeline and
    // takes the stream off; the pipeline's workers are still to be joined.
    void halt();
    // With control_ held through `lock`: joins the pipeline's workers without
    // the lock, while other callers wait for joined_.
    void joinPipeline(std::unique_lock<std::mutex>& lock);
    // Whether the calling thread is one of the workers that are yet to be
    // joined; such a caller can never wait for that join.
    bool calledFromWorker() const;
    // "Streaming", "Stopping" (workers still to be joined) or "Stopped".
    const char* stateName() const;
    // The thread's body: no exception leaves it; one ends the stream as failed.
    void run();
    void streamFrames();
    // Copies one dequeued buffer out and queues it again; false ends the stream.
    bool handleBuffer(struct v4l2_buffer& buffer);
    // Decode workers: a frame only when it is whole and of the negotiated size.
    std::optional<VideoFrame> decode(CameraFrameDecoder& decoder, const std::vector<std::uint8_t>& bytes,
                                     double hostTime);
    void end(CameraSessionEnd::Cause cause, std::string description);

    CameraInfo camera_;
    std::shared_ptr<V4L2Kernel> kernel_;
    std::unique_ptr<V4L2Device> device_;
    CameraStreamFormat format_;
    std::uint32_t pixelFormat_ = 0;
    int bytesPerLine_ = 0;
    std::vector<std::unique_ptr<Mapping>> buffers_;
    std::unique_ptr<WakeSignal> wake_;
    // Start and stop may come from several threads at once (the owner, a sink
    // on a decode worker): they take turns here. Held for joining the dequeue
    // thread, never for joining the decode workers.
    std::mutex control_;
    // Signalled when joining_ is let go of.
    std::condition_variable joined_;
    std::thread thread_;
    std::atomic<bool> streaming_{false};
    bool streamOn_ = false;
    // Made at start, handed to joining_ at stop; the dequeue thread pushes
    // into it. Stopped from a sink (or ended by itself) it stays, silenced,
    // until a caller from elsewhere joins its workers.
    std::unique_ptr<CameraDecodePipeline> pipeline_;
    // The pipeline whose workers a stop is joining without control_; every
    // other start and stop waits for joined_ meanwhile, except those workers
    // (a sink's call), which that stop has already silenced. Let go of with
    // control_ held, once joined.
    std::unique_ptr<CameraDecodePipeline> joining_;
    DroppedFrameTally droppedFrames_;
    // Dequeue thread only.
    std::optional<std::uint32_t> lastSequence_;
    std::optional<double> lastStamp_;  // the latest capture time the camera gave
};
