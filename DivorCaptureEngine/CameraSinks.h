#pragma once
// The readers of one camera session. add and remove from any thread. The
// deliver calls may come from more than one thread of a session (the decode
// workers of CameraDecodePipeline take turns), but never two at once: each
// holds the lock until every reader has returned.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "DivorCaptureEngine/VideoFrame.h"

// Why a stream ended on its own.
struct CameraSessionEnd {
    enum class Cause {
        deviceRemoved,  // ENODEV: the camera was unplugged
        offHostClock,   // frames stamped on another clock cannot be matched to the display
        failed,         // any other failure; description says which
    };
    Cause cause = Cause::failed;
    std::string description;
};

// One reader of a camera session. Callbacks run on the session's delivering
// thread and must return quickly: frames wait behind a slow reader, and beyond
// a bound they are lost. They must never wait for another thread that might
// remove a sink or stop the session.
struct CameraSink {
    std::function<void(const std::shared_ptr<const VideoFrame>& frame)> onFrame;
    // Once for every frame the camera lost: a gap in its sequence numbers, an
    // error buffer, an image that would not decode whole or that breaks the
    // stream's size or order, or a late synthetic frame. `hostTime` is when it
    // was exposed (for a frame lost without a trace, when it would have been),
    // so that a reader counts only the losses of its own span of time.
    std::function<void(double hostTime)> onDroppedFrame;
    // The stream stopped by itself; no frame follows.
    std::function<void(const CameraSessionEnd& end)> onEnded;
};

class CameraSinks final {
public:
    using ID = std::uint64_t;

    ID add(CameraSink sink);
    // Once this returns the sink is never called again. A sink may remove
    // itself (or another) from inside its own callback.
    void remove(ID id);
    bool empty() const;

    void deliverFrame(const std::shared_ptr<const VideoFrame>& frame);
    void deliverDroppedFrame(double hostTime);
    void deliverEnd(const CameraSessionEnd& end);
    // For a worker thread that has no one to report to: logs the failure and
    // ends every reader's stream with it; a reader that throws at that end is
    // logged, never passed on.
    void deliverFailure(const std::string& description);

private:
    template <typename Call>
    void forEach(Call call);

    // Recursive so a callback can remove sinks; held while delivering so that
    // remove() waits for a delivery in progress on another thread.
    mutable std::recursive_mutex mutex_;
    std::map<ID, std::shared_ptr<const CameraSink>> sinks_;
    ID nextID_ = 1;
};
