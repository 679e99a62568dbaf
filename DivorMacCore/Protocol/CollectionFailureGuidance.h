#pragma once
// What travels with a failed recording: its capture metrics, the report that
// pairs them with a cause, and the rule that names the cause from what the
// recorder observed. Pure values and functions; any thread.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DivorMacCore/Protocol/CollectionFailureReason.h"

struct CollectionClientEventMetrics {
    std::optional<double> actualFPS;
    std::optional<double> maximumFrameIntervalMilliseconds;
    std::optional<double> maximumLabelAgeMilliseconds;
    std::int64_t abnormalFrameIntervalCount = 0;
    double abnormalFrameIntervalFraction = 0;
    std::int64_t longestAbnormalFrameIntervalStreak = 0;
    std::int64_t abnormalLabelAgeCount = 0;
    double abnormalLabelAgeFraction = 0;
    std::int64_t longestAbnormalLabelAgeStreak = 0;
    std::int64_t droppedFrameCount = 0;
    double droppedFrameFraction = 0;
    std::int64_t longestDroppedFrameStreak = 0;
    std::int64_t videoFrames = 0;
    std::int64_t labelRows = 0;
    std::int64_t plannedFrames = 0;

    bool operator==(const CollectionClientEventMetrics&) const = default;
};

// The three optional measurements are written only when present; a missing or
// null one decodes as absent, a missing required key throws.
void to_json(nlohmann::json& json, const CollectionClientEventMetrics& metrics);
void from_json(const nlohmann::json& json, CollectionClientEventMetrics& metrics);

// Never written as it stands: it reaches a file or the server only inside a
// failed client event.
struct ClientFailureReport {
    static constexpr std::string_view schemaVersion = "collection-client-failure-1";

    ClientFailureReport(CollectionFailureReason reason, CollectionClientEventMetrics metrics);
    ClientFailureReport(CollectionFailureReason reason, std::optional<double> actualFPS,
                        std::optional<double> maximumFrameIntervalMilliseconds,
                        std::optional<double> maximumLabelAgeMilliseconds, std::int64_t abnormalFrameIntervalCount,
                        double abnormalFrameIntervalFraction, std::int64_t longestAbnormalFrameIntervalStreak,
                        std::int64_t abnormalLabelAgeCount, double abnormalLabelAgeFraction,
                        std::int64_t longestAbnormalLabelAgeStreak, std::int64_t droppedFrameCount,
                        double droppedFrameFraction, std::int64_t longestDroppedFrameStreak, std::int64_t videoFrames,
                        std::int64_t labelRows, std::int64_t plannedFrames);

    std::optional<double> actualFPS() const { return metrics.actualFPS; }
    std::optional<double> maximumFrameIntervalMilliseconds() const { return metrics.maximumFrameIntervalMilliseconds; }
    std::optional<double> maximumLabelAgeMilliseconds() const { return metrics.maximumLabelAgeMilliseconds; }
    std::int64_t abnormalFrameIntervalCount() const { return metrics.abnormalFrameIntervalCount; }
    double abnormalFrameIntervalFraction() const { return metrics.abnormalFrameIntervalFraction; }
    std::int64_t longestAbnormalFrameIntervalStreak() const { return metrics.longestAbnormalFrameIntervalStreak; }
    std::int64_t abnormalLabelAgeCount() const { return metrics.abnormalLabelAgeCount; }
    double abnormalLabelAgeFraction() const { return metrics.abnormalLabelAgeFraction; }
    std::int64_t longestAbnormalLabelAgeStreak() const { return metrics.longestAbnormalLabelAgeStreak; }
    std::int64_t droppedFrameCount() const { return metrics.droppedFrameCount; }
    double droppedFrameFraction() const { return metrics.droppedFrameFraction; }
    std::int64_t longestDroppedFrameStreak() const { return metrics.longestDroppedFrameStreak; }
    std::int64_t videoFrames() const { return metrics.videoFrames; }
    std::int64_t labelRows() const { return metrics.labelRows; }
    std::int64_t plannedFrames() const { return metrics.plannedFrames; }

    bool operator==(const ClientFailureReport&) const = default;

    CollectionFailureReason reason;
    CollectionClientEventMetrics metrics;
};

namespace CollectionFailureClassifier {

// A given runtime reason wins unchanged. Otherwise the issue texts of the
// quality gate and the artifact checks are matched by their beginnings, quality
// timing rules first; with no issues at all the cause is unknown.
CollectionFailureReason classify(std::optional<CollectionFailureReason> runtimeReason,
                                 const std::vector<std::string>& artifactIssues,
                                 const std::vector<std::string>& qualityIssues);

}  // namespace CollectionFailureClassifier
