#include "DivorCaptureEngine/SyntheticCameraSession.h"

#include <chrono>
#include <cmath>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/Foundation/HostClock.h"

namespace {

// steady_clock is CLOCK_MONOTONIC, the host clock.
std::chrono::steady_clock::time_point onSteadyClock(double hostSeconds) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(hostSeconds)));
}

}  // namespace

SyntheticCameraSession::SyntheticCameraSession(CameraInfo camera, int width, int height, int fps)
    : camera_(std::move(camera)), width_(width), height_(height), fps_(fps) {
    if (width <= 0 || height <= 0 || fps <= 0) {
        throw CaptureEngineError("Camera does not support " + std::to_string(width) + "x" + std::to_string(height) +
                                     " at " + std::to_string(fps) + " FPS.",
                                 CaptureErrorReason::cameraFormatUnsupported, {}, std::nullopt);
    }
}

SyntheticCameraSession::~SyntheticCameraSession() { stop(); }

CameraStreamFormat SyntheticCameraSession::format() const { return {width_, height_, fps_, "synthetic"}; }

void SyntheticCameraSession::start() {
    if (streaming_) return;
    if (thread_.joinable()) thread_.join();  // stopped from its own callback earlier
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = false;
    }
    streaming_ = true;
    thread_ = std::thread([this] { run(); });
}

void SyntheticCameraSession::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    streaming_ = false;
}

void SyntheticCameraSession::run() {
    const double period = 1.0 / fps_;
    const double firstFrame = HostClock::now() + period;
    std::uint64_t number = 0;
    for (;;) {
        const double due = firstFrame + static_cast<double>(number) * period;
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, onSteadyClock(due), [this] { return stopRequested_; })) return;
        }
        // A reader slower than the rate loses the frames it missed, as with a
        // real camera whose buffers are all in use; camera time is kept.
        const auto late = static_cast<std::uint64_t>(std::floor((HostClock::now() - due) / period));
        for (std::uint64_t i = 0; i < late; ++i) sinks_.deliverDroppedFrame();
        number += late;
        auto frame = std::make_shared<VideoFrame>(
            VideoFrame::allocate(width_, height_, firstFrame + static_cast<double>(number) * period));
        paint(*frame, number);
        sinks_.deliverFrame(frame);
        ++number;
    }
}

void SyntheticCameraSession::paint(VideoFrame& frame, std::uint64_t number) {
    const int w = frame.width;
    const int h = frame.height;
    const auto shift = static_cast<int>(number % 256);
    const int side = std::max(1, std::min(w, h) / 4);
    const auto sweep = static_cast<int>((number * 8) % static_cast<std::uint64_t>(std::max(1, w - side + 1)));
    const int top = (h - side) / 2;
    for (int row = 0; row < h; ++row) {
        std::uint8_t* line = frame.y.data() + static_cast<std::ptrdiff_t>(row) * w;
        const bool inBand = row >= top && row < top + side;
        for (int column = 0; column < w; ++column) {
            const bool inSquare = inBand && column >= sweep && column < sweep + side;
            line[column] = inSquare ? 235 : static_cast<std::uint8_t>(16 + ((column + row + shift) & 0x7F));
        }
    }
    const int cw = frame.chromaWidth();
    for (int row = 0; row < frame.chromaHeight(); ++row) {
        for (int column = 0; column < cw; ++column) {
            const auto at = static_cast<std::size_t>(row * cw + column);
            frame.u[at] = static_cast<std::uint8_t>(64 + ((column + shift) & 0x7F));
            frame.v[at] = static_cast<std::uint8_t>(64 + ((row + shift) & 0x7F));
        }
    }
}
