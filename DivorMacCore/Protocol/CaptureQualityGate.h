#pragma once
// Judges a finished recording from timing data alone: when each camera frame
// was captured, how old each frame's label was, and how many frames the camera
// dropped. Pure; any thread. It never fails: bad data becomes issues.
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "DivorMacCore/Protocol/CaptureQuality.h"

namespace CaptureQualityGate {

// Written into every session configuration next to the verdict.
inline constexpr std::string_view policyVersion = "capture-quality-2-percent-v2";

// Issue and warning texts are matched by their beginnings elsewhere (failure
// classification), and their numbers are always written with a point.
CaptureQuality evaluate(const std::vector<double>& captureHostTimes, const std::vector<double>& labelAgeMilliseconds,
                        double targetFPS, double fpsToleranceFraction, double maxFrameIntervalMultiplier,
                        double maxLabelAgeMultiplier, int droppedFrameCount, int longestDroppedFrameStreak,
                        double maximumAbnormalFraction, double maximumDroppedFrameFraction,
                        double maximumContinuousAnomalySeconds, double cameraInterruptionSeconds);

// The gate's frame-rate rule: a measured rate more than the tolerance
// (a fraction of the target, at least 0) away from the target fails. The
// preflight holds a camera to the same rule before a recording starts.
bool frameRateWithinTolerance(double actualFPS, double targetFPS, double fpsToleranceFraction);

// The verdict as session configurations record it (under "capture_quality"),
// with this gate's policy version.
nlohmann::json jsonObject(const CaptureQuality& quality);

}  // namespace CaptureQualityGate
