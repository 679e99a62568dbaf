#include "DivorCaptureEngine/SyntheticCameraSession.h"
#include "DivorCaptureEngine/FFmpegOwners.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DivorCaptureEngine/CameraFrameDecoder.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/V4L2CameraSession.h"
#include "DivorCaptureEngine/VideoFrameRecycler.h"
#include "DivorMacCore/Foundation/HostClock.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

// steady_clock is CLOCK_MONOTONIC, the host clock.
std::chrono::steady_clock::time_point onSteadyClock(double hostSeconds) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(hostSeconds)));
}


// The pictures a webcam sends: full-range 4:2:2 JPEG of good quality.
std::vector<std::vector<std::uint8_t>> encodeJPEGs(int width, int height, std::uint64_t count) {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (encoder == nullptr) return {};
    const CodecContextPtr context(avcodec_alloc_context3(encoder));
    const FramePtr picture(av_frame_alloc());
    const PacketPtr packet(av_packet_alloc());
    if (!context || !picture || !packet) return {};
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUVJ422P;
    context->time_base = AVRational{1, 30};
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA * 3;
    if (avcodec_open2(context.get(), encoder, nullptr) < 0) return {};
    picture->format = context->pix_fmt;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture.get(), 0) < 0) return {};

    // JPEG is full range; the pattern is video range, as the decoder delivers
    // it, so the decoded picture comes back as the raw mode paints it.
    std::array<std::uint8_t, 256> fullLuma{};
    std::array<std::uint8_t, 256> fullChroma{};
    for (int value = 0; value < 256; ++value) {
        const auto index = static_cast<std::size_t>(value);
        fullLuma[index] = static_cast<std::uint8_t>(std::clamp((value - 16) * 255 / 219, 0, 255));
        fullChroma[index] = static_cast<std::uint8_t>(std::clamp((value - 128) * 255 / 224 + 128, 0, 255));
    }
    const auto widen = [](const std::uint8_t* from, std::uint8_t* to, int length,
                          const std::array<std::uint8_t, 256>& table) {
        for (int i = 0; i < length; ++i) to[i] = table[from[i]];
    };

    std::vector<std::vector<std::uint8_t>> images;
    VideoFrame pattern = VideoFrame::allocate(width, height, 0);
    for (std::uint64_t number = 0; number < count; ++number) {
        SyntheticCameraSession::paint(pattern, number);
        if (av_frame_make_writable(picture.get()) < 0) return {};
        for (int row = 0; row < height; ++row) {
            widen(pattern.y.data() + static_cast<std::ptrdiff_t>(row) * width,
                  picture->data[0] + static_cast<std::ptrdiff_t>(row) * picture->linesize[0], width, fullLuma);
            // 4:2:2 keeps every chroma row; the pattern's 4:2:0 rows repeat.
            const auto chromaRow = static_cast<std::ptrdiff_t>(row / 2) * pattern.chromaWidth();
            widen(pattern.u.data() + chromaRow,
                  picture->data[1] + static_cast<std::ptrdiff_t>(row) * picture->linesize[1], pattern.chromaWidth(),
                  fullChroma);
            widen(pattern.v.data() + chromaRow,
                  picture->data[2] + static_cast<std::ptrdiff_t>(row) * picture->linesize[2], pattern.chromaWidth(),
                  fullChroma);
        }
        picture->pts = static_cast<std::int64_t>(number);
        if (avcodec_send_frame(context.get(), picture.get()) < 0) return {};
        if (avcodec_receive_packet(context.get(), packet.get()) < 0) return {};
        images.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet.get());
    }
    return images;
}

}  // namespace

SyntheticCameraSession::SyntheticCameraSession(CameraInfo camera, int width, int height, int fps, Encoding encoding)
    : camera_(std::move(camera)), width_(width), height_(height), fps_(fps), encoding_(encoding) {
    // JPEG's 4:2:2 needs an even width; 4:2:0 output an even height as well.
    const bool encodable = encoding != Encoding::mjpeg || (width % 2 == 0 && height % 2 == 0);
    if (width <= 0 || height <= 0 || fps <= 0 || !encodable) {
        throw CaptureEngineError("Camera does not support " + std::to_string(width) + "x" + std::to_string(height) +
                                     " at " + std::to_string(fps) + " FPS.",
                                 CaptureErrorReason::cameraFormatUnsupported, {}, std::nullopt);
    }
}

SyntheticCameraSession::~SyntheticCameraSession() { stop(); }

CameraStreamFormat SyntheticCameraSession::format() const {
    return {width_, height_, fps_, encoding_ == Encoding::mjpeg ? "MJPG" : "synthetic"};
}

void SyntheticCameraSession::start() {
    std::unique_lock lock(control_);
    // A session stopped from a sink still holds its thread; another stop may
    // be joining it. It is joined first, and another start or stop may come
    // in meanwhile.
    while (!streaming_) {
        if (calledFromSessionThread()) {
            // The new stream would need this very thread joined first.
            throw CaptureEngineError(std::string("Camera in ") + stateName() +
                                         " state trying start() from one of its sinks requiring state Stopped",
                                     CaptureErrorReason::unspecified, {}, std::nullopt);
        }
        if (joining_ != std::thread::id()) {
            joined_.wait(lock, [this] { return joining_ == std::thread::id(); });
        } else if (thread_.joinable()) {
            join(lock);
        } else {
            break;
        }
    }
    if (streaming_) return;
    {
        std::lock_guard frameLock(mutex_);
        stopRequested_ = false;
    }
    streaming_ = true;
    thread_ = std::thread([this] { run(); });
    ::pthread_setname_np(thread_.native_handle(), "divor-synthetic");
}

void SyntheticCameraSession::stop() {
    std::unique_lock lock(control_);
    for (;;) {
        if (joining_ != std::thread::id()) {
            // A sink's call on the thread being joined: that stop has
            // silenced it already, and waiting here would wait for itself.
            if (joining_ == std::this_thread::get_id()) return;
            joined_.wait(lock, [this] { return joining_ == std::thread::id(); });
            continue;
        }
        halt();
        // Stopped from a sink, the thread is joined at the next start or stop
        // from elsewhere: a thread cannot join itself.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) join(lock);
        return;
    }
}

void SyntheticCameraSession::halt() {
    {
        std::lock_guard frameLock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    streaming_ = false;
}

void SyntheticCameraSession::join(std::unique_lock<std::mutex>& lock) {
    std::thread finished = std::move(thread_);
    joining_ = finished.get_id();
    lock.unlock();
    // Joined without the lock: the thread, in a sink, may be stopping the
    // session as well, and waits for the lock.
    finished.join();
    lock.lock();
    joining_ = std::thread::id();
    joined_.notify_all();
}

bool SyntheticCameraSession::calledFromSessionThread() const {
    const auto self = std::this_thread::get_id();
    return joining_ == self || (thread_.joinable() && thread_.get_id() == self);
}

const char* SyntheticCameraSession::stateName() const {
    if (streaming_) return "Streaming";
    return thread_.joinable() || joining_ != std::thread::id() ? "Stopping" : "Stopped";
}

bool SyntheticCameraSession::stopRequested() {
    std::lock_guard lock(mutex_);
    return stopRequested_;
}

void SyntheticCameraSession::encodeJPEGLoop() {
    if (encoding_ != Encoding::mjpeg || !jpegLoop_.empty()) return;
    jpegLoop_ = encodeJPEGs(width_, height_, jpegLoopLength);
    if (jpegLoop_.empty()) {
        Log::app("synthetic camera could not encode its JPEG images; every frame is lost");
    }
}

void SyntheticCameraSession::run() {
    try {
        produceFrames();
    } catch (const std::exception& error) {
        const std::string description = std::string("Camera stream failed: ") + error.what();
        if (stopRequested()) {
            Log::app(Log::escaped(description));
            return;
        }
        sinks_.deliverFailure(description);
    }
}

void SyntheticCameraSession::produceFrames() {
    encodeJPEGLoop();
    // Frames are painted or decoded into the planes of frames no reader
    // holds any more: a fresh 1920x1080 frame costs three megabytes of new
    // pages, and on a busy or instrumented computer their faults alone can
    // make the camera miss its rate.
    const auto recycler = std::make_shared<VideoFrameRecycler>();
    std::unique_ptr<CameraFrameDecoder> decoder;
    if (encoding_ == Encoding::mjpeg) decoder = std::make_unique<CameraFrameDecoder>(recycler);
    const double period = 1.0 / fps_;
    const double firstFrame = HostClock::now() + period;
    std::uint64_t number = 0;
    for (;;) {
        const double due = firstFrame + static_cast<double>(number) * period;
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, onSteadyClock(due), [this] { return stopRequested_; })) return;
        }
        // Like a real camera, the frames captured while the reader was busy
        // wait in as many buffers as a V4L2 session maps; a reader that falls
        // further behind loses the oldest. Camera time is kept either way.
        const double newest = std::floor((HostClock::now() - firstFrame) / period);
        const auto captured = newest > 0 ? static_cast<std::uint64_t>(newest) + 1 : std::uint64_t{1};
        if (captured > number + V4L2CameraSession::bufferCount) {
            const std::uint64_t lost = captured - number - V4L2CameraSession::bufferCount;
            // A sink may stop the session from inside its call; nothing more
            // reaches the sinks after that.
            for (std::uint64_t i = 0; i < lost && !stopRequested(); ++i) {
                sinks_.deliverDroppedFrame(firstFrame + static_cast<double>(number + i) * period);
            }
            number += lost;
        }
        const double hostTime = firstFrame + static_cast<double>(number) * period;
        std::shared_ptr<const VideoFrame> frame;
        if (decoder) {
            if (!jpegLoop_.empty()) {
                const std::vector<std::uint8_t>& jpeg = jpegLoop_[number % jpegLoop_.size()];
                if (auto decoded = decoder->fromMJPEG(jpeg.data(), jpeg.size(), width_, height_, hostTime)) {
                    frame = decoder->share(std::move(*decoded));
                }
            }
        } else {
            // Every byte is painted over, so nothing of an earlier picture shows.
            VideoFrame painted = recycler->take(width_, height_, hostTime);
            paint(painted, number);
            frame = recycler->share(std::move(painted));
        }
        if (stopRequested()) return;
        if (frame) {
            sinks_.deliverFrame(frame);
        } else {
            sinks_.deliverDroppedFrame(hostTime);
        }
        ++number;
    }
}

// A camera paints its pictures in hardware; here the session's own thread
// does, and a busy computer gives it little time. Every row is a copy from one
// ramp, so a 1920x1080 frame costs copies rather than a computed pixel each.
void SyntheticCameraSession::paint(VideoFrame& frame, std::uint64_t number) {
    const int w = frame.width;
    const int h = frame.height;
    const auto shift = static_cast<int>(number % 256);
    const int side = std::max(1, std::min(w, h) / 4);
    const auto sweep = static_cast<int>((number * 8) % static_cast<std::uint64_t>(std::max(1, w - side + 1)));
    const int top = (h - side) / 2;
    // Row r of the gradient is 16 + ((column + r + shift) mod 128): the ramp
    // read from (r + shift) mod 128.
    std::vector<std::uint8_t> ramp(static_cast<std::size_t>(w) + 128);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(16 + (i & 0x7F));
    for (int row = 0; row < h; ++row) {
        std::uint8_t* line = frame.y.data() + static_cast<std::ptrdiff_t>(row) * w;
        std::memcpy(line, ramp.data() + ((row + shift) & 0x7F), static_cast<std::size_t>(w));
        if (row >= top && row < top + side) {
            std::memset(line + sweep, 235, static_cast<std::size_t>(std::min(side, w - sweep)));
        }
    }
    const int cw = frame.chromaWidth();
    std::vector<std::uint8_t> uRow(static_cast<std::size_t>(cw));
    for (int column = 0; column < cw; ++column) {
        uRow[static_cast<std::size_t>(column)] = static_cast<std::uint8_t>(64 + ((column + shift) & 0x7F));
    }
    for (int row = 0; row < frame.chromaHeight(); ++row) {
        const auto at = static_cast<std::ptrdiff_t>(row) * cw;
        std::memcpy(frame.u.data() + at, uRow.data(), uRow.size());
        std::memset(frame.v.data() + at, 64 + ((row + shift) & 0x7F), static_cast<std::size_t>(cw));
    }
}
