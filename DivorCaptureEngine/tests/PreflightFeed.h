#pragma once
// Feeds a recorder's preflight from a scripted camera as fast as the recorder
// takes frames: each frame waits until the capture queue has room, as frames
// that a camera delivers at its own pace always find it. The preflight
// measures the camera's rate on the frames' own times, so a burst of frames
// stamped a camera's way reads as that camera.
#include <chrono>
#include <thread>

#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"

namespace PreflightFeed {

inline void frame(ScriptedCamera& camera, const VideoRecorder& recorder, double time, int width = 64,
                  int height = 48) {
    // Bounded only so that a stuck queue fails the test instead of hanging it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
        const CaptureQueueLoad load = recorder.captureQueueLoad();
        if (load.waiting < load.capacity || std::chrono::steady_clock::now() > giveUp) break;
        std::this_thread::yield();
    }
    camera.deliverFrame(time, width, height);
}

// `count` frames `fps` apart from `first` on.
inline void frames(ScriptedCamera& camera, const VideoRecorder& recorder, double first, double fps, int count,
                   int width = 64, int height = 48) {
    for (int number = 0; number < count; ++number) frame(camera, recorder, first + number / fps, width, height);
}

// A whole second at the nominal 30 fps ending at `lastTime`: what makes a
// preflight ready.
inline void second(ScriptedCamera& camera, const VideoRecorder& recorder, double lastTime) {
    frames(camera, recorder, lastTime - 1.0, 30, 31);
}

}  // namespace PreflightFeed
