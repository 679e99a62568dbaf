#include "DivorCaptureEngine/V4L2CameraSession.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>

#include "DivorCaptureEngine/CameraDirectionPolicy.h"
#include "DivorCaptureEngine/CameraFrameDecoder.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/FFmpegMessages.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/HostClock.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

// Access to a camera is access to its device node, as its owner and group allow.
constexpr const char* permissionDenied =
    "Camera permission denied. The camera device is open only to its owner and its group (such as video); add "
    "this account to that group and log in again.";
constexpr const char* inputCreationFailed = "Cannot create camera input.";
constexpr const char* inputRejected = "Cannot add camera input.";
constexpr const char* configurationFailed = "Cannot configure camera.";
constexpr const char* preparationFailed = "Camera preparation failed.";
// EBUSY from the format, the rate, the buffers or the stream: videobuf2 and
// uvcvideo give it only while another file handle (another program) holds
// the camera's queue. Drivers that let one program at a time open the node
// give it at the open.
constexpr const char* inUseElsewhere = "Camera is in use by another program.";

std::error_code posix(int error) { return std::error_code(error, std::generic_category()); }

std::string fourccText(std::uint32_t fourcc) {
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) text += static_cast<char>((fourcc >> shift) & 0xFF);
    return text;
}

}  // namespace

// One mmap'ed driver buffer, unmapped with its owner.
class V4L2CameraSession::Mapping {
public:
    Mapping(const V4L2Device& device, std::size_t length, off_t offset)
        : kernel_(device.kernel()),
          length_(length),
          start_(kernel_.mmap(length, PROT_READ | PROT_WRITE, MAP_SHARED, device.descriptor(), offset)) {
        if (start_ == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    }
    ~Mapping() { kernel_.munmap(start_, length_); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(start_); }
    std::size_t length() const { return length_; }

private:
    V4L2Kernel& kernel_;
    std::size_t length_;
    void* start_;
};

// Wakes the dequeue thread out of poll() when the session stops.
class V4L2CameraSession::WakeSignal {
public:
    WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    int descriptor() const { return fd_.get(); }
    void raise() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
    }
    void clear() const {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto read = ::read(fd_.get(), &value, sizeof value);
    }

private:
    FileDescriptor fd_;
};

V4L2CameraSession::V4L2CameraSession(CameraInfo camera, const CollectionConfig& config,
                                     std::shared_ptr<V4L2Kernel> kernel)
    : camera_(std::move(camera)), kernel_(std::move(kernel)) {
    try {
        device_ = std::make_unique<V4L2Device>(camera_.device.path, kernel_);
    } catch (const std::system_error& failure) {
        throw openingFailure(failure.code().value());
    }
    wake_ = std::make_unique<WakeSignal>();
    configure(config);
}

CaptureEngineError V4L2CameraSession::openingFailure(int error) {
    if (error == EACCES || error == EPERM) {
        return CaptureEngineError(permissionDenied, CaptureErrorReason::cameraPermissionDenied, {}, posix(error));
    }
    return CaptureEngineError(error == EBUSY ? inUseElsewhere : inputCreationFailed,
                              CaptureErrorReason::cameraInputCreationFailed, {}, posix(error));
}

V4L2CameraSession::~V4L2CameraSession() {
    stop();
    buffers_.clear();
    v4l2_requestbuffers release{};
    release.count = 0;
    release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    release.memory = V4L2_MEMORY_MMAP;
    device_->control(VIDIOC_REQBUFS, &release);
}

void V4L2CameraSession::configure(const CollectionConfig& config) {
    V4L2Capability capability;
    try {
        capability = device_->capability();
    } catch (const std::system_error& failure) {
        throw CaptureEngineError(inputCreationFailed, CaptureErrorReason::cameraInputCreationFailed, {},
                                 failure.code());
    }
    if (!capability.canCapture || !capability.canStream) {
        throw CaptureEngineError(inputRejected, CaptureErrorReason::cameraInputRejected, {}, std::nullopt);
    }
    CameraDirectionPolicy::configureRecordingOutput(*device_);
    const std::vector<V4L2Format> formats = device_->captureFormats();
    std::vector<CameraFormatCapabilities> capabilities;
    for (const auto& f : formats) capabilities.push_back(f.capabilities);
    const auto diagnostics = CameraFormatSelection::diagnostics(capabilities, config);
    const V4L2Format& chosen = formats[CameraFormatSelection::index(capabilities, config)];
    const auto fail = [&](const char* description, CaptureErrorReason reason, int error) {
        return CaptureEngineError(error == EBUSY ? inUseElsewhere : description, reason, {}, posix(error))
            .addingDiagnostics(diagnostics);
    };

    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = static_cast<std::uint32_t>(chosen.capabilities.width);
    format.fmt.pix.height = static_cast<std::uint32_t>(chosen.capabilities.height);
    format.fmt.pix.pixelformat = chosen.pixelFormat;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    if (const int error = device_->control(VIDIOC_S_FMT, &format)) {
        throw fail(configurationFailed, CaptureErrorReason::cameraConfigurationFailed, error);
    }
    if (!V4L2Device::isSupportedPixelFormat(format.fmt.pix.pixelformat)) {
        throw fail(configurationFailed, CaptureErrorReason::cameraConfigurationFailed, EINVAL);
    }
    pixelFormat_ = format.fmt.pix.pixelformat;
    format_.width = static_cast<int>(format.fmt.pix.width);
    format_.height = static_cast<int>(format.fmt.pix.height);
    format_.pixelFormat = pixelFormat_ == V4L2_PIX_FMT_YUYV ? "YUYV" : fourccText(pixelFormat_);
    bytesPerLine_ = std::max(static_cast<int>(format.fmt.pix.bytesperline), format_.width * 2);
    format_.fps = config.cameraFPS;

    v4l2_streamparm rate{};
    rate.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (device_->control(VIDIOC_G_PARM, &rate) == 0 && (rate.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
        rate.parm.capture.timeperframe = {1, static_cast<std::uint32_t>(config.cameraFPS)};
        if (const int error = device_->control(VIDIOC_S_PARM, &rate)) {
            throw fail(configurationFailed, CaptureErrorReason::cameraConfigurationFailed, error);
        }
        const v4l2_fract applied = rate.parm.capture.timeperframe;
        if (applied.numerator != 0) {
            format_.fps = static_cast<int>(std::lround(static_cast<double>(applied.denominator) / applied.numerator));
        }
    }

    v4l2_requestbuffers request{};
    request.count = bufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (const int error = device_->control(VIDIOC_REQBUFS, &request)) {
        throw fail(preparationFailed, CaptureErrorReason::cameraPreparationFailed, error);
    }
    if (request.count < 2) throw fail(preparationFailed, CaptureErrorReason::cameraPreparationFailed, ENOMEM);
    for (std::uint32_t index = 0; index < request.count; ++index) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (const int error = device_->control(VIDIOC_QUERYBUF, &buffer)) {
            throw fail(preparationFailed, CaptureErrorReason::cameraPreparationFailed, error);
        }
        if ((buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) != V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
            throw CaptureEngineError(hostClockFailure, CaptureErrorReason::cameraPreparationFailed, diagnostics,
                                     std::nullopt);
        }
        try {
            buffers_.push_back(std::make_unique<Mapping>(*device_, buffer.length, buffer.m.offset));
        } catch (const std::system_error& failure) {
            throw fail(preparationFailed, CaptureErrorReason::cameraPreparationFailed, failure.code().value());
        }
    }
}

void V4L2CameraSession::start() {
    std::unique_lock lock(control_);
    // A stream that ended by itself, or was stopped from a sink, still holds
    // its workers; another stop may be joining some. They are joined first,
    // and another start or stop may come in meanwhile.
    while (!streaming_) {
        if (calledFromWorker()) {
            // The new stream would need this very thread joined first.
            throw CaptureEngineError(std::string("Camera in ") + stateName() +
                                         " state trying start() from one of its sinks requiring state Stopped",
                                     CaptureErrorReason::unspecified, {}, std::nullopt);
        }
        if (joining_) {
            joined_.wait(lock, [this] { return joining_ == nullptr; });
        } else if (pipeline_) {
            halt();
            joinPipeline(lock);
        } else {
            break;
        }
    }
    if (streaming_) return;
    const auto refuse = [&](int error) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        device_->control(VIDIOC_STREAMOFF, &type);  // takes back what was queued
        return CaptureEngineError(error == EBUSY ? inUseElsewhere : preparationFailed,
                                  CaptureErrorReason::cameraPreparationFailed, {}, posix(error));
    };
    for (std::uint32_t index = 0; index < buffers_.size(); ++index) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (const int error = device_->control(VIDIOC_QBUF, &buffer)) throw refuse(error);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int error = device_->control(VIDIOC_STREAMON, &type)) throw refuse(error);
    streamOn_ = true;
    lastSequence_.reset();
    lastStamp_.reset();
    wake_->clear();
    // At most a second of frames waits for the workers, like the recorder's queue.
    const auto capacity = std::max<std::size_t>(bufferCount, static_cast<std::size_t>(std::max(format_.fps, 1)));
    pipeline_ = std::make_unique<CameraDecodePipeline>(
        sinks_,
        [this](CameraFrameDecoder& decoder, const std::vector<std::uint8_t>& bytes, double hostTime) {
            return decode(decoder, bytes, hostTime);
        },
        decodeWorkers, capacity);
    streaming_ = true;
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "divor-camera");
}

void V4L2CameraSession::stop() {
    std::unique_lock lock(control_);
    for (;;) {
        if (joining_) {
            // A sink's call on a worker being joined: that stop has silenced
            // it already, and waiting here would wait for this very thread.
            if (calledFromWorker()) return;
            joined_.wait(lock, [this] { return joining_ == nullptr; });
            continue;
        }
        halt();
        // Stopped from a sink, the workers are joined at the next start or
        // stop from elsewhere: a thread cannot join itself.
        if (pipeline_ && !pipeline_->isWorkerThread()) joinPipeline(lock);
        return;
    }
}

void V4L2CameraSession::halt() {
    // The dequeue thread never calls a sink, so it is never the caller; it
    // returns as soon as it wakes.
    wake_->raise();
    if (thread_.joinable()) thread_.join();
    // Frames still being decoded are let go: no sink hears from a stopped
    // session.
    if (pipeline_) pipeline_->silence();
    streaming_ = false;
    if (streamOn_) {
        // STREAMOFF also hands every queued buffer back to us.
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        device_->control(VIDIOC_STREAMOFF, &type);
        streamOn_ = false;
    }
    droppedFrames_.report();
    FFmpegMessages::report();
}

void V4L2CameraSession::joinPipeline(std::unique_lock<std::mutex>& lock) {
    joining_ = std::move(pipeline_);
    CameraDecodePipeline& finished = *joining_;
    lock.unlock();
    // Joined without the lock: the worker in a sink may be stopping the
    // session as well, and waits for the lock. The pipeline stays until the
    // lock is back, as other callers ask it whether they are its workers.
    finished.join();
    lock.lock();
    joining_.reset();
    joined_.notify_all();
}

bool V4L2CameraSession::calledFromWorker() const {
    return (pipeline_ && pipeline_->isWorkerThread()) || (joining_ && joining_->isWorkerThread());
}

const char* V4L2CameraSession::stateName() const {
    if (streaming_) return "Streaming";
    return pipeline_ || joining_ ? "Stopping" : "Stopped";
}

void V4L2CameraSession::end(CameraSessionEnd::Cause cause, std::string description) {
    streaming_ = false;
    // After the frames dequeued before it.
    pipeline_->end({cause, std::move(description)});
}

void V4L2CameraSession::run() {
    try {
        streamFrames();
    } catch (const std::exception& error) {
        end(CameraSessionEnd::Cause::failed, std::string("Camera stream failed: ") + error.what());
    }
}

void V4L2CameraSession::streamFrames() {
    // Waking every few frame periods lets a stalled camera be noticed in the log.
    const int timeoutMilliseconds = std::max(1000, 4000 / std::max(1, format_.fps));
    bool reportedStall = false;
    pollfd watched[2] = {{device_->descriptor(), POLLIN, 0}, {wake_->descriptor(), POLLIN, 0}};
    for (;;) {
        const int ready = kernel_->poll(watched, 2, timeoutMilliseconds);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return end(CameraSessionEnd::Cause::failed, std::string("Camera stream failed: ") + std::strerror(errno));
        }
        if (watched[1].revents != 0) return;
        if (ready == 0) {
            if (!reportedStall) {
                Log::app("camera " + Log::escaped(camera_.device.localizedName) + " delivered no frame for a while");
            }
            reportedStall = true;
            continue;
        }
        reportedStall = false;
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        const int error = device_->control(VIDIOC_DQBUF, &buffer);
        if (error == EAGAIN) {
            // An error condition with nothing to dequeue would wake poll()
            // forever; the stream is not coming back.
            if ((watched[0].revents & POLLERR) == 0) continue;
            return end(CameraSessionEnd::Cause::failed, "Camera stream failed: the device reports an error.");
        }
        if (error == ENODEV) return end(CameraSessionEnd::Cause::deviceRemoved, "Camera was disconnected.");
        if (error == EIO) {
            // A queue in error state answers EIO and POLLERR to every call
            // from now on; counting a lost frame each time would never end.
            if (watched[0].revents & POLLERR) {
                return end(CameraSessionEnd::Cause::failed, "Camera stream failed: the device reports an error.");
            }
            // A transient fault (signal loss): the frame is lost, the stream
            // goes on. It came after the last frame the camera stamped.
            const double lostAt =
                lastStamp_ ? *lastStamp_ + 1.0 / std::max(format_.fps, 1) : HostClock::now();
            droppedFrames_.note(DroppedFrameTally::Kind::errorBuffer);
            pipeline_->push({0, false, {}, lostAt, lostAt});
            continue;
        }
        if (error != 0) {
            return end(CameraSessionEnd::Cause::failed, std::string("Camera stream failed: ") + std::strerror(error));
        }
        if (!handleBuffer(buffer)) return;
    }
}

V4L2CameraSession::BufferVerdict V4L2CameraSession::classify(std::optional<std::uint32_t> lastSequence,
                                                             std::uint32_t sequence, std::uint32_t flags) {
    BufferVerdict verdict;
    // The driver numbers every frame it captured; a gap is frames it had no
    // free buffer for. A number that does not move forward (a restarted
    // counter) loses nothing.
    if (lastSequence && sequence > *lastSequence) verdict.lostBefore = sequence - *lastSequence - 1;
    verdict.onHostClock = (flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    verdict.holdsFrame = (flags & V4L2_BUF_FLAG_ERROR) == 0;
    return verdict;
}

bool V4L2CameraSession::handleBuffer(v4l2_buffer& buffer) {
    const BufferVerdict verdict = classify(lastSequence_, buffer.sequence, buffer.flags);
    lastSequence_ = buffer.sequence;
    const double stamp =
        static_cast<double>(buffer.timestamp.tv_sec) + static_cast<double>(buffer.timestamp.tv_usec) * 1e-6;
    // A stamp later than the host clock now is on no host clock: a camera
    // clock that jumped ahead would otherwise end the recording as complete
    // long before its plan has run. A frame period allows for a driver that
    // estimates its stamps from the camera's own clock.
    const double margin = 1.0 / std::max(format_.fps, 1);
    if (!verdict.onHostClock || stamp > HostClock::now() + margin) {
        end(CameraSessionEnd::Cause::offHostClock, hostClockFailure);
        return false;
    }
    const bool advances = !lastStamp_ || stamp > *lastStamp_;
    CameraDecodePipeline::Capture capture;
    capture.lostBefore = verdict.lostBefore;
    capture.lostSince = lastStamp_.value_or(stamp);
    // A frame whose stamp went back was still exposed after the one before it.
    capture.hostTime = advances ? stamp : *lastStamp_;
    capture.holdsFrame = verdict.holdsFrame && buffer.index < buffers_.size();
    droppedFrames_.note(DroppedFrameTally::Kind::sequenceGap, {}, verdict.lostBefore);
    if (!verdict.holdsFrame) droppedFrames_.note(DroppedFrameTally::Kind::errorBuffer);
    if (capture.holdsFrame) {
        const Mapping& mapping = *buffers_[buffer.index];
        // Each of these is a lost frame in its place: the readers never see
        // a part of a picture, nor a frame out of order.
        if (buffer.bytesused == 0) {
            droppedFrames_.note(DroppedFrameTally::Kind::emptyBuffer);
            capture.holdsFrame = false;
        } else if (buffer.bytesused > mapping.length()) {
            droppedFrames_.note(DroppedFrameTally::Kind::overfullBuffer);
            capture.holdsFrame = false;
        } else if (!advances) {
            droppedFrames_.note(DroppedFrameTally::Kind::timeNotAdvancing);
            capture.holdsFrame = false;
        } else {
            capture.bytes = pipeline_->spareBytes();
            capture.bytes.assign(mapping.data(), mapping.data() + buffer.bytesused);
        }
    }
    if (advances) lastStamp_ = stamp;
    // The copy is all that is decoded; the buffer goes back to the driver at
    // once (the push never waits).
    pipeline_->push(std::move(capture));
    if (const int error = device_->control(VIDIOC_QBUF, &buffer)) {
        if (error == ENODEV) {
            end(CameraSessionEnd::Cause::deviceRemoved, "Camera was disconnected.");
        } else {
            end(CameraSessionEnd::Cause::failed, std::string("Camera stream failed: ") + std::strerror(error));
        }
        return false;
    }
    return true;
}

std::optional<VideoFrame> V4L2CameraSession::decode(CameraFrameDecoder& decoder, const std::vector<std::uint8_t>& bytes,
                                                    double hostTime) {
    CameraFrameRefusal refusal;
    std::optional<VideoFrame> frame =
        pixelFormat_ == V4L2_PIX_FMT_YUYV
            ? decoder.fromYUYV(bytes.data(), bytes.size(), format_.width, format_.height, bytesPerLine_, hostTime,
                               &refusal.fault)
            : decoder.fromMJPEG(bytes.data(), bytes.size(), format_.width, format_.height, hostTime, &refusal);
    // The decoder makes frames of the negotiated size only: it refuses any
    // other size before it decodes.
    if (frame) return frame;
    switch (refusal.fault) {
        case CameraFrameFault::otherSize:
            droppedFrames_.note(DroppedFrameTally::Kind::otherSize,
                                std::to_string(refusal.width) + "x" + std::to_string(refusal.height) + ", not " +
                                    std::to_string(format_.width) + "x" + std::to_string(format_.height));
            break;
        case CameraFrameFault::otherCoding:
            droppedFrames_.note(DroppedFrameTally::Kind::otherCoding, refusal.coding);
            break;
        case CameraFrameFault::endedEarly: droppedFrames_.note(DroppedFrameTally::Kind::endedEarly); break;
        case CameraFrameFault::corrupt: droppedFrames_.note(DroppedFrameTally::Kind::corrupt); break;
    }
    return std::nullopt;
}
