#pragma once
// The camera stream that the live preview and the recorder share: a V4L2 node
// streams to one reader, so both read from one session. open, start, stop and
// the sink calls come from any thread but the one that calls the sinks (a sink
// may remove itself there). Sink callbacks run on a thread of the session's
// own, one call at a time, in capture order: a V4L2 session's decode workers
// "divor-camdec-N", a synthetic camera's "divor-synthetic".
#include <memory>
#include <string>

#include "DivorCaptureEngine/CameraInfo.h"
#include "DivorCaptureEngine/CameraSinks.h"
#include "DivorMacCore/Protocol/CollectionConfig.h"

// What the camera actually delivers once configured.
struct CameraStreamFormat {
    int width = 0;
    int height = 0;
    int fps = 0;
    std::string pixelFormat;  // "YUYV", "MJPG" or "synthetic"
    bool operator==(const CameraStreamFormat&) const = default;
};

class CameraSession {
public:
    // Frames must be on the host clock; anything else cannot be matched to
    // what the display showed.
    static constexpr const char* hostClockFailure = "Could not convert camera PTS to host clock";

    virtual ~CameraSession() = default;

    // Opens the camera and applies the configuration's size and frame rate.
    // Throws CaptureEngineError; camera failures carry the format diagnostics.
    static std::unique_ptr<CameraSession> open(const CameraInfo& camera, const CollectionConfig& config);

    virtual const CameraInfo& camera() const = 0;
    virtual CameraStreamFormat format() const = 0;

    // Starts the session's threads; throws CaptureEngineError when the device
    // refuses to stream. Starting a streaming session does nothing. From inside
    // a sink, a session that is not streaming refuses to start with a
    // CaptureEngineError naming its state: the sink runs on one of the threads
    // that would have to be joined first.
    virtual void start() = 0;
    // Stops and joins the session's threads; no sink is called afterwards
    // until the next start. Safe to call at any time, also from several
    // threads at once: every call returns only once the session has stopped
    // and its threads are joined. From inside a sink it cannot wait for its
    // own thread: it returns once no further sink call will follow, and the
    // thread is joined by the next start or stop from elsewhere.
    virtual void stop() = 0;
    virtual bool isStreaming() const = 0;

    CameraSinks::ID addSink(CameraSink sink) { return sinks_.add(std::move(sink)); }
    void removeSink(CameraSinks::ID id) { sinks_.remove(id); }

protected:
    CameraSinks sinks_;
};
