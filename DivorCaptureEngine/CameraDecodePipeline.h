#pragma once
// Threads: push and end from the camera's dequeue thread; construction, join
// and destruction from the session's owner, never from a worker; silence and
// isWorkerThread from any thread while the pipeline exists, also while another
// thread joins it; decoding on the pipeline's workers "divor-camdec-N", which
// also call the sinks, one at a time, in capture order.
//
// The thread that takes buffers from the driver only copies them out; turning
// them into frames happens here, so that a busy core delays frames instead of
// starving the driver of buffers.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "DivorCaptureEngine/CameraFrameDecoder.h"
#include "DivorCaptureEngine/CameraSinks.h"

class CameraDecodePipeline final {
public:
    // One dequeued buffer, already back with the driver.
    struct Capture {
        std::uint64_t lostBefore = 0;     // frames the camera lost ahead of this one
        bool holdsFrame = true;           // false: an error buffer, a lost frame
        std::vector<std::uint8_t> bytes;  // the image as the camera sent it
        double hostTime = 0;              // camera time on the host clock
        // Camera time of the frame before those lost ahead of this one; the
        // lost ones are spread evenly between it and this one.
        double lostSince = 0;
    };
    using Decode = std::function<std::optional<VideoFrame>(CameraFrameDecoder& decoder,
                                                           const std::vector<std::uint8_t>& bytes, double hostTime)>;

    // `capacity` bounds the captures pushed and not yet handed on.
    CameraDecodePipeline(CameraSinks& sinks, Decode decode, unsigned workers, std::size_t capacity);
    // Joins the workers unless join() did. Logs how many captures found it
    // full and were handed on as lost, and how many captures the stop let go
    // of before they were handed on (which no reader counted).
    ~CameraDecodePipeline();
    CameraDecodePipeline(const CameraDecodePipeline&) = delete;
    CameraDecodePipeline& operator=(const CameraDecodePipeline&) = delete;

    // An empty buffer whose capacity earlier images left behind, to copy the
    // next image into without touching fresh memory.
    std::vector<std::uint8_t> spareBytes();

    // Never waits. A capture that finds the pipeline full is handed on as a
    // lost frame, in its place.
    void push(Capture capture);
    // Handed on after everything pushed before it; nothing follows it.
    void end(CameraSessionEnd ending);

    // Hands nothing more on, without waiting for the workers; from a sink
    // callback, where the destructor could not wait for its own thread. Called
    // from a sink, no sink call follows once it returns; from another thread,
    // a sink call already under way may still finish (the destructor waits
    // for it). Any number of times.
    void silence();
    // Whether the caller is one of the workers that have not ended yet: a
    // worker ended and joined may share its id with a newer thread.
    bool isWorkerThread() const;
    // Discards what has not been handed on and joins the workers; a sink call
    // in progress is finished first. Once; the pipeline hands on nothing more.
    void join();

private:
    struct Item {
        std::uint64_t number = 0;
        Capture capture;
        std::optional<CameraSessionEnd> ending;
        bool overflowed = false;  // found the pipeline full
    };
    struct Result {
        bool overflowed = false;
        std::uint64_t lostBefore = 0;
        double lostSince = 0;
        double hostTime = 0;
        std::shared_ptr<const VideoFrame> frame;  // absent: the frame is lost
        std::optional<CameraSessionEnd> ending;
    };

    void work();
    void decodeUntilStopped();
    // Ends the stream from a worker with a failure no frame can carry.
    void fail(const std::string& description);
    void enqueue(Item item);
    // Hands on every finished result whose turn has come, unless another
    // worker already does.
    void deliverInTurn();
    bool isSilenced();

    CameraSinks& sinks_;
    Decode decode_;
    const std::size_t capacity_;
    // The workers' decoders share it, so a frame's planes serve whichever
    // worker decodes next.
    const std::shared_ptr<VideoFrameRecycler> recycler_ = std::make_shared<VideoFrameRecycler>();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> waiting_;
    std::map<std::uint64_t, Result> finished_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::uint64_t nextNumber_ = 0;
    std::uint64_t nextInTurn_ = 0;
    std::size_t inFlight_ = 0;
    std::uint64_t overflowed_ = 0;
    std::uint64_t overflowedHandedOn_ = 0;
    std::uint64_t letGo_ = 0;  // captures not handed on when the workers were joined
    bool delivering_ = false;
    bool ended_ = false;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::vector<std::thread::id> running_;  // the workers not yet ended
    bool joined_ = false;
};
