#pragma once
// The timing verdict of one recording: measured figures, the issues that fail
// it and the isolated anomalies that only warn.
#include <optional>
#include <string>
#include <vector>

struct CaptureQuality {
    bool passed = false;  // exactly when `issues` is empty
    std::optional<double> actualFPS;
    std::optional<double> maximumFrameInterval;  // seconds
    std::optional<double> maximumLabelAgeMilliseconds;
    int abnormalFrameIntervalCount = 0;
    double abnormalFrameIntervalFraction = 0;
    int longestAbnormalFrameIntervalStreak = 0;
    int abnormalLabelAgeCount = 0;
    double abnormalLabelAgeFraction = 0;
    int longestAbnormalLabelAgeStreak = 0;
    int droppedFrameCount = 0;
    double droppedFrameFraction = 0;
    int longestDroppedFrameStreak = 0;
    std::vector<std::string> issues;
    std::vector<std::string> warnings;

    bool operator==(const CaptureQuality&) const = default;
};
