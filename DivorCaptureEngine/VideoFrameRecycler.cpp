/*
 * Keeps the planes of finished frames in a locked list, which take() draws from and the deleter
 * made by share() fills again. Each shared frame watches the list through a weak_ptr, so a frame
 * that outlives the recycler is simply freed.
 */
#include "DivorCaptureEngine/VideoFrameRecycler.h"

#include <mutex>
#include <utility>
#include <vector>

struct VideoFrameRecycler::Spares {
    std::mutex mutex;
    std::vector<VideoFrame> frames;
    std::size_t keep = 0;
};

VideoFrameRecycler::VideoFrameRecycler(std::size_t keep) : spares_(std::make_shared<Spares>()) {
    spares_->keep = keep;
}

VideoFrame VideoFrameRecycler::take(int width, int height, double hostTime) {
    VideoFrame frame;
    {
        const std::lock_guard lock(spares_->mutex);
        if (!spares_->frames.empty()) {
            frame = std::move(spares_->frames.back());
            spares_->frames.pop_back();
        }
    }
    // Resized outside the lock, so that an allocation does not hold up other threads.
    frame.resize(width, height, hostTime);
    return frame;
}

std::shared_ptr<const VideoFrame> VideoFrameRecycler::share(VideoFrame frame) {
    // The readers hold the frame as const; the recycler made it and may take
    // it back whole once none of them does.
    auto* owned = new VideoFrame(std::move(frame));
    return std::shared_ptr<const VideoFrame>(
        owned, [owned, weakSpares = std::weak_ptr<Spares>(spares_)](const VideoFrame*) {
            const std::unique_ptr<VideoFrame> done(owned);
            const std::shared_ptr<Spares> spares = weakSpares.lock();
            if (!spares) return;
            const std::lock_guard lock(spares->mutex);
            // With the list full, the planes stay in `done` and are freed with it.
            if (spares->frames.size() < spares->keep) spares->frames.push_back(std::move(*done));
        });
}
