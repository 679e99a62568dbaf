#pragma once
// Threads: any one thread at a time; the recorder's capture queue owns one.
//
// The camera's frame rate over its last second of frames, measured on the
// frames' own timestamps (camera time), never on when they arrive: a busy
// computer that delivers late does not make a camera slow, and a slow camera
// cannot hide behind a prompt delivery.
#include <deque>
#include <optional>

class CameraRateMeter final {
public:
    // A time that is not finite, or not after the last one, starts the
    // measurement afresh: such a stream has no rate yet.
    void add(double captureTime);

    // Frames per second over the frames of the last second, measured as the
    // quality gate measures a recording: (frames - 1) / their span; 0 when a
    // single frame came in that second. Absent until a whole second of frames
    // has been seen.
    std::optional<double> rateOverLastSecond() const;

private:
    std::deque<double> lastSecond_;
    std::optional<double> firstTime_;
};
