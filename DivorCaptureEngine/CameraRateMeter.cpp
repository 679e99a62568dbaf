/*
 * Keeps the frame times of a sliding second in a queue. The first time of the run is held apart,
 * because trimming soon drops it from the queue and it alone tells whether a whole second has
 * passed.
 */
#include "DivorCaptureEngine/CameraRateMeter.h"

#include <cmath>

void CameraRateMeter::add(double captureTime) {
    if (!std::isfinite(captureTime) || (!lastSecond_.empty() && !(captureTime > lastSecond_.back()))) {
        lastSecond_.clear();
        firstTime_.reset();
        if (!std::isfinite(captureTime)) return;
    }
    if (!firstTime_) firstTime_ = captureTime;
    lastSecond_.push_back(captureTime);
    while (lastSecond_.front() <= captureTime - 1.0) lastSecond_.pop_front();
}

std::optional<double> CameraRateMeter::rateOverLastSecond() const {
    if (!firstTime_ || lastSecond_.empty() || lastSecond_.back() - *firstTime_ < 1.0) return std::nullopt;
    const double span = lastSecond_.back() - lastSecond_.front();
    if (lastSecond_.size() < 2 || !(span > 0)) return 0.0;
    // At a steady 30 fps the queue holds 30 times: 29 intervals over 29/30 s give 30.
    return static_cast<double>(lastSecond_.size() - 1) / span;
}
