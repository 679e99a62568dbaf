#pragma once
// Threads: take and share from any thread; a shared frame may be let go on
// any thread, also after the recycler is gone.
//
// Planes for camera frames, used again. A 1920x1080 stream would otherwise ask
// the allocator for three new megabytes every frame on the decoding threads
// and give them back on the recorder's, and the allocator then keeps far more
// memory than the frames in flight. A frame shared through share() brings its
// planes back when its last reader lets go, and the next take() reuses them.
#include <cstddef>
#include <memory>

#include "DivorCaptureEngine/VideoFrame.h"

class VideoFrameRecycler final {
public:
    // At most `keep` frames' planes wait for reuse; more are freed.
    explicit VideoFrameRecycler(std::size_t keep = 32);

    // A frame of this size at this host time. Reused planes hold an earlier
    // picture: the caller writes every byte.
    VideoFrame take(int width, int height, double hostTime);

    // `frame` for its readers; its planes come back here once the last of
    // them lets go.
    std::shared_ptr<const VideoFrame> share(VideoFrame frame);

private:
    struct Spares;
    std::shared_ptr<Spares> spares_;
};
