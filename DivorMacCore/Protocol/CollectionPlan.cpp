/*
 * Answers questions about a precomputed list of target frames: its length, its mode counts, its
 * top pursuit speed and the target at a given moment. Time and index are tied by the nominal rate,
 * so frame i begins at i / nominalFPS seconds. Nothing here changes the plan.
 */
#include "DivorMacCore/Protocol/CollectionPlan.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* pursuitMode = "pursuit";

// A rate below 1 counts as 1, which keeps the durations finite. For example, 90 frames at 30 last
// 3 seconds.
double framesPerSecond(int nominalFPS) {
    return static_cast<double>(std::max(nominalFPS, 1));
}

}  // namespace

int CollectionPlan::plannedFrames() const {
    return static_cast<int>(frames.size());
}

double CollectionPlan::durationSeconds() const {
    return static_cast<double>(frames.size()) / framesPerSecond(nominalFPS);
}

double CollectionPlan::pursuitDurationSeconds() const {
    const auto pursuitFrames =
        std::count_if(frames.begin(), frames.end(), [](const TargetFrame& f) { return f.mode == pursuitMode; });
    return static_cast<double>(pursuitFrames) / framesPerSecond(nominalFPS);
}

std::map<std::string, int> CollectionPlan::modeFrameCounts() const {
    std::map<std::string, int> counts;
    for (const TargetFrame& frame : frames) ++counts[frame.mode];
    return counts;
}

double CollectionPlan::maximumPursuitSpeed() const {
    const double frameInterval = 1.0 / static_cast<double>(nominalFPS);
    double fastest = 0;
    std::optional<std::size_t> previous;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].mode != pursuitMode) continue;
        // Other modes never update previous, so a gap leaves it more than one behind i and the
        // jump across the gap is not measured.
        if (previous && *previous + 1 == i) {
            const TargetFrame& a = frames[*previous];
            const TargetFrame& b = frames[i];
            const double speed = std::hypot(b.targetX - a.targetX, b.targetY - a.targetY) / frameInterval;
            fastest = std::max(fastest, speed);
        }
        previous = i;
    }
    return fastest;
}

std::optional<PlanSample> CollectionPlan::sampleAt(double seconds) const {
    // A time that is not a number compares false with everything and would
    // otherwise reach the index conversion below.
    if (frames.empty() || std::isnan(seconds) || seconds < 0 || seconds >= durationSeconds()) return std::nullopt;
    // The position in fractional frames: 0.05 s at 30 gives 1.5, which is frame 1 and halfway to
    // frame 2.
    const double m = static_cast<double>(nominalFPS) * seconds;
    // The upper bound also covers rounding that could lift the product to frames.size() just
    // before the end.
    const double lastIndex = static_cast<double>(frames.size() - 1);
    // Never below the first frame, even for a plan with a nominal rate under 1.
    const auto index = static_cast<std::size_t>(std::clamp(std::floor(m), 0.0, lastIndex));

    PlanSample sample;
    // Starts as a copy of the planned frame, so the last pursuit frame of a round holds its
    // position instead of sliding towards the next round.
    sample.frame = frames[index];
    sample.nominalIndex = static_cast<int>(index);
    sample.elapsedSeconds = seconds;

    const TargetFrame& current = frames[index];
    if (current.mode == pursuitMode && index + 1 < frames.size()) {
        const TargetFrame& next = frames[index + 1];
        if (next.mode == pursuitMode && next.roundNumber == current.roundNumber) {
            const double f = std::clamp(m - static_cast<double>(index), 0.0, 1.0);
            auto towardsNext = [f](double value, double nextValue) { return value + (nextValue - value) * f; };
            sample.frame.targetX = towardsNext(current.targetX, next.targetX);
            sample.frame.targetY = towardsNext(current.targetY, next.targetY);
            sample.frame.progress = towardsNext(current.progress, next.progress);
            sample.frame.secondsSinceChange = towardsNext(current.secondsSinceChange, next.secondsSinceChange);
            // An interpolated sample is a live target whatever the planned frame's flag and
            // countdown say; mode, phase and round stay those of the current frame.
            sample.frame.isValid = true;
            sample.frame.countdownValue = std::nullopt;
        }
    }
    return sample;
}
