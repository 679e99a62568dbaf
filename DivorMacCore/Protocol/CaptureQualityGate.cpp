/*
 * Turns capture times, label ages and drop counts into one verdict. The evaluation first records
 * the figures that need no frame intervals and stops early if there are too few frames or no
 * usable target rate. It then derives intervals, limits and anomaly counts, and sends each group
 * of figures through a ladder of checks that adds at most one issue or warning. The pass flag is
 * set last, from the list of issues alone. A separate function turns the finished verdict into
 * JSON without judging anything again.
 */
#include "DivorMacCore/Protocol/CaptureQualityGate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

namespace {

// printf's "%.Nf", but never with a locale's decimal comma: these texts are
// matched and stored, and the application may run under any locale.
std::string fixed(double value, int decimals) {
    // Even the largest double has 309 digits before the point, so 512 bytes also hold the sign,
    // the point and the few decimals asked for here.
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) return std::to_string(value);
    return std::string(buffer, result.ptr);
}

struct Anomalies {
    int count = 0;
    double fraction = 0;
    int longestRun = 0;
};

// The run counter restarts at every normal value while the longest run is kept. Flags no, yes,
// yes, no, yes give count 3, fraction 0.6 and longest run 2. An empty list leaves all three at
// zero, which also avoids a division by zero.
template <class IsAbnormal>
Anomalies countAnomalies(const std::vector<double>& values, IsAbnormal isAbnormal) {
    Anomalies found;
    int run = 0;
    for (const double value : values) {
        if (isAbnormal(value)) {
            ++found.count;
            found.longestRun = std::max(found.longestRun, ++run);
        } else {
            run = 0;
        }
    }
    if (!values.empty()) found.fraction = static_cast<double>(found.count) / static_cast<double>(values.size());
    return found;
}

}  // namespace

bool CaptureQualityGate::frameRateWithinTolerance(double actualFPS, double targetFPS, double fpsToleranceFraction) {
    // A deviation exactly at the limit still passes. With a target of 30 and a tolerance of 0.05
    // the limit is 1.5, so 28.6 passes and 28.4 fails.
    return !(std::fabs(actualFPS - targetFPS) > std::max(fpsToleranceFraction, 0.0) * targetFPS);
}

CaptureQuality CaptureQualityGate::evaluate(const std::vector<double>& captureHostTimes,
                                            const std::vector<double>& labelAgeMilliseconds, double targetFPS,
                                            double fpsToleranceFraction, double maxFrameIntervalMultiplier,
                                            double maxLabelAgeMultiplier, int droppedFrameCount,
                                            int longestDroppedFrameStreak, double maximumAbnormalFraction,
                                            double maximumDroppedFrameFraction, double maximumContinuousAnomalySeconds,
                                            double cameraInterruptionSeconds) {
    const std::size_t n = captureHostTimes.size();
    const double fps = targetFPS;
    // A negative count is taken as zero, so it can neither shrink the denominator below nor make
    // the fraction negative.
    const int dropped = std::max(droppedFrameCount, 0);

    CaptureQuality quality;
    quality.droppedFrameCount = dropped;
    // The share is taken of all frames the camera should have delivered, captured plus dropped: 3
    // dropped and 97 captured give 0.03. Adding as doubles cannot overflow an int, and no frames
    // at all gives 0.
    const double droppedAndCaptured = static_cast<double>(dropped) + static_cast<double>(n);
    quality.droppedFrameFraction = droppedAndCaptured < 1 ? 0 : static_cast<double>(dropped) / droppedAndCaptured;
    quality.longestDroppedFrameStreak = std::max(longestDroppedFrameStreak, 0);
    if (!labelAgeMilliseconds.empty()) {
        quality.maximumLabelAgeMilliseconds = *std::max_element(labelAgeMilliseconds.begin(), labelAgeMilliseconds.end());
    }

    // A mismatch is an issue but does not end the evaluation; the ages are then judged over their
    // own number, not over the frame count.
    if (labelAgeMilliseconds.size() != n) {
        quality.issues.push_back("label age count (" + std::to_string(labelAgeMilliseconds.size()) +
                                 ") != captured frame count (" + std::to_string(n) + ")");
    }
    // Everything below relies on this exit: two frames guarantee at least one interval for the
    // maximum, and a positive rate makes the divisions by it meaningful. Writing the test as a
    // negation also catches a NaN rate.
    if (n < 2 || !(fps > 0)) {
        quality.issues.emplace_back("not enough captured frames to validate frame rate");
        quality.passed = false;
        return quality;
    }

    std::vector<double> intervals;
    intervals.reserve(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) intervals.push_back(captureHostTimes[i + 1] - captureHostTimes[i]);
    const double maximumInterval = *std::max_element(intervals.begin(), intervals.end());
    quality.maximumFrameInterval = maximumInterval;
    const double span = captureHostTimes.back() - captureHostTimes.front();
    // The rate counts intervals, not frames: 61 frames spanning 2 seconds give 60 / 2 = 30.
    // Without a positive span the rate stays absent and its check is skipped; the check for
    // increasing timestamps reports such a recording instead.
    if (span > 0) quality.actualFPS = static_cast<double>(n - 1) / span;

    const double tolerance = std::max(fpsToleranceFraction, 0.0);
    const double abnormalLimit = std::max(maximumAbnormalFraction, 0.0);
    const double droppedLimit = std::max(maximumDroppedFrameFraction, 0.0);
    const double continuousSeconds = std::max(maximumContinuousAnomalySeconds, 0.0);
    // Converts the permitted duration to a number of frames, rounded up: 0.25 s at 30 fps is 7.5,
    // so 8. The comparison with the int maximum comes before the cast, because casting a double
    // that is out of range is undefined. The minimum of 1 matters as well, since with a limit of 0
    // a recording without any anomaly would reach it.
    const double streakFrames = std::ceil(continuousSeconds * fps);
    const int streakLimit = streakFrames >= std::numeric_limits<int>::max()
                                ? std::numeric_limits<int>::max()
                                : std::max(static_cast<int>(streakFrames), 1);
    const std::string streakText = std::to_string(streakLimit);

    // Intervals are in seconds and label ages in milliseconds, hence the factor of 1000 on the
    // second threshold only. A multiplier of 2 at 30 fps allows about 0.0667 s and 66.7 ms.
    const double intervalThreshold = maxFrameIntervalMultiplier / fps;
    const double labelAgeThreshold = maxLabelAgeMultiplier / fps * 1000;
    const Anomalies intervalAnomalies =
        countAnomalies(intervals, [&](double interval) { return interval > intervalThreshold; });
    const Anomalies labelAnomalies =
        countAnomalies(labelAgeMilliseconds, [&](double age) { return age > labelAgeThreshold; });
    quality.abnormalFrameIntervalCount = intervalAnomalies.count;
    quality.abnormalFrameIntervalFraction = intervalAnomalies.fraction;
    quality.longestAbnormalFrameIntervalStreak = intervalAnomalies.longestRun;
    quality.abnormalLabelAgeCount = labelAnomalies.count;
    quality.abnormalLabelAgeFraction = labelAnomalies.fraction;
    quality.longestAbnormalLabelAgeStreak = labelAnomalies.longestRun;

    auto& issues = quality.issues;
    auto& warnings = quality.warnings;
    // Repeated or backward timestamps need their own check, because the anomaly count only looks
    // for intervals that are too long.
    if (std::any_of(intervals.begin(), intervals.end(), [](double interval) { return interval <= 0; })) {
        issues.emplace_back("camera timestamps are not strictly increasing");
    }
    if (quality.actualFPS && !frameRateWithinTolerance(*quality.actualFPS, fps, tolerance)) {
        issues.push_back("actual FPS " + fixed(*quality.actualFPS, 3) + " is outside " + fixed(fps, 3) + " \u00B1 " +
                         fixed(tolerance * fps, 3));
    }

    // The first matching step wins, so one gap is never reported twice. A single interruption
    // fails the recording however small its share. Ratios must exceed their limit, while streaks
    // fail on reaching theirs: with a ratio limit of 0.02, 3 long intervals in 100 fail, and 2
    // only warn if they stay below the streak limit.
    if (maximumInterval >= cameraInterruptionSeconds) {
        issues.push_back("camera interruption lasted " + fixed(maximumInterval * 1000, 1) + "ms");
    } else if (intervalAnomalies.fraction > abnormalLimit) {
        issues.push_back("frame interval anomaly ratio " + fixed(intervalAnomalies.fraction, 3) + " exceeds " +
                         fixed(abnormalLimit, 3));
    } else if (intervalAnomalies.longestRun >= streakLimit) {
        issues.push_back("continuous frame delay lasted at least " + streakText + " intervals");
    } else if (intervalAnomalies.count > 0) {
        warnings.push_back(std::to_string(intervalAnomalies.count) + " isolated frame interval anomalies (" +
                           fixed(intervalAnomalies.fraction, 3) + ")");
    }

    // The same ladder for label ages, without an interruption step.
    if (labelAnomalies.fraction > abnormalLimit) {
        issues.push_back("label age anomaly ratio " + fixed(labelAnomalies.fraction, 3) + " exceeds " +
                         fixed(abnormalLimit, 3));
    } else if (labelAnomalies.longestRun >= streakLimit) {
        issues.push_back("continuous label delay lasted at least " + streakText + " frames");
    } else if (labelAnomalies.count > 0) {
        warnings.push_back(std::to_string(labelAnomalies.count) + " isolated label age anomalies (" +
                           fixed(labelAnomalies.fraction, 3) + ")");
    }

    // Here the streak comes from the caller rather than from a count made in this function, but it
    // is held to the same frame limit as the other two.
    if (quality.droppedFrameFraction > droppedLimit) {
        issues.push_back("dropped camera frame ratio " + fixed(quality.droppedFrameFraction, 3) + " exceeds " +
                         fixed(droppedLimit, 3));
    } else if (quality.longestDroppedFrameStreak >= streakLimit) {
        issues.push_back("continuous camera frame drops lasted at least " + streakText + " frames");
    } else if (dropped >= 1) {
        warnings.push_back(std::to_string(dropped) + " isolated dropped camera frames (" +
                           fixed(quality.droppedFrameFraction, 3) + ")");
    }

    if (!labelAgeMilliseconds.empty()) {
        const double youngest = *std::min_element(labelAgeMilliseconds.begin(), labelAgeMilliseconds.end());
        // Ages up to a thousandth of a millisecond below zero are tolerated: -0.0005 passes and
        // -0.002 is an issue. The upper age threshold would not notice negative values.
        if (youngest < -0.001) {
            issues.push_back("negative label age " + fixed(youngest, 3) + "ms indicates a future target");
        }
    }

    quality.passed = issues.empty();
    return quality;
}

// Absent measurements are written as null, so every key is present in each record.
nlohmann::json CaptureQualityGate::jsonObject(const CaptureQuality& quality) {
    const auto optionalNumber = [](const std::optional<double>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    // The verdict holds seconds but the key promises milliseconds, so 0.05 becomes 50.
    std::optional<double> maximumIntervalMilliseconds;
    if (quality.maximumFrameInterval) maximumIntervalMilliseconds = *quality.maximumFrameInterval * 1000.0;
    // The library builds an object from this list only because every entry is a pair that starts
    // with a string; one entry of another shape would turn the whole value into an array.
    return {
        {"policy", policyVersion},
        {"passed", quality.passed},
        {"actual_fps", optionalNumber(quality.actualFPS)},
        {"maximum_frame_interval_ms", optionalNumber(maximumIntervalMilliseconds)},
        {"maximum_label_age_ms", optionalNumber(quality.maximumLabelAgeMilliseconds)},
        {"abnormal_frame_interval_count", quality.abnormalFrameIntervalCount},
        {"abnormal_frame_interval_fraction", quality.abnormalFrameIntervalFraction},
        {"longest_abnormal_frame_interval_streak", quality.longestAbnormalFrameIntervalStreak},
        {"abnormal_label_age_count", quality.abnormalLabelAgeCount},
        {"abnormal_label_age_fraction", quality.abnormalLabelAgeFraction},
        {"longest_abnormal_label_age_streak", quality.longestAbnormalLabelAgeStreak},
        {"dropped_frame_count", quality.droppedFrameCount},
        {"dropped_frame_fraction", quality.droppedFrameFraction},
        {"longest_dropped_frame_streak", quality.longestDroppedFrameStreak},
        {"warnings", quality.warnings},
        {"issues", quality.issues},
    };
}
