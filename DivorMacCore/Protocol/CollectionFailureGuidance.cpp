/*
 * Converts failure metrics to and from JSON and names the cause of a failed recording. Reading is
 * strict about required keys and number types, and both directions must use the same key names.
 * The classifier works on issue texts, several of which are written by
 * CaptureQualityGate::evaluate, so wording there and matching here have to change together. Its
 * checks run from the highest ranking cause to the lowest, and the first match decides.
 */
#include "DivorMacCore/Protocol/CollectionFailureGuidance.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace {

// An absent value leaves its key out instead of writing null.
void putOptional(nlohmann::json& object, const char* key, const std::optional<double>& value) {
    if (value) object[key] = *value;
}

// A missing key makes at() throw, and a null or a string fails the type check, so a caller gets a
// number or an exception.
double requiredNumber(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = object.at(key);
    if (!value.is_number()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a number", &value);
    return value.get<double>();
}

// Only a missing or null value counts as absent. A value of another wrong type still throws, so
// damage is not mistaken for a measurement that was never made.
std::optional<double> optionalNumber(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return requiredNumber(object, key);
}

// A fractional or out-of-range count is a damaged record, not something to
// round silently.
std::int64_t requiredInteger(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = object.at(key);
    // The library reports signed and unsigned integers alike here. An unsigned value above 2^63 -
    // 1 has to be refused before the conversion, which would otherwise turn it into a negative
    // count.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw nlohmann::json::out_of_range::create(406, std::string(key) + " is out of range", &value);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Accepts 12.0 as 12 and refuses 12.5. The bound of 9.0e18 lies below 2^63, about 9.22e18,
        // so the cast stays within range.
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.0e18) {
            return static_cast<std::int64_t>(number);
        }
    }
    // Fractions, oversized floats, strings, booleans and null all end here.
    throw nlohmann::json::type_error::create(302, std::string(key) + " is not an integer", &value);
}

// The comparison respects letter case and spaces, so the trailing space in a beginning is part of
// the match.
bool beginsWithAny(const std::string& text, std::initializer_list<std::string_view> beginnings) {
    return std::any_of(beginnings.begin(), beginnings.end(),
                       [&](std::string_view beginning) { return text.starts_with(beginning); });
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return text.find(part) != std::string::npos; });
}

// An empty list never matches, which lets the classifier run its checks without testing for
// emptiness first.
template <class Match>
bool anyIssue(const std::vector<std::string>& issues, Match match) {
    return std::any_of(issues.begin(), issues.end(), match);
}

}  // namespace

// Found by the JSON library through its name and argument types. Starting from a new object
// discards whatever the target held before.
void to_json(nlohmann::json& object, const CollectionClientEventMetrics& metrics) {
    object = nlohmann::json::object();
    putOptional(object, "actual_fps", metrics.actualFPS);
    putOptional(object, "maximum_frame_interval_ms", metrics.maximumFrameIntervalMilliseconds);
    putOptional(object, "maximum_label_age_ms", metrics.maximumLabelAgeMilliseconds);
    object["abnormal_frame_interval_count"] = metrics.abnormalFrameIntervalCount;
    object["abnormal_frame_interval_fraction"] = metrics.abnormalFrameIntervalFraction;
    object["longest_abnormal_frame_interval_streak"] = metrics.longestAbnormalFrameIntervalStreak;
    object["abnormal_label_age_count"] = metrics.abnormalLabelAgeCount;
    object["abnormal_label_age_fraction"] = metrics.abnormalLabelAgeFraction;
    object["longest_abnormal_label_age_streak"] = metrics.longestAbnormalLabelAgeStreak;
    object["dropped_frame_count"] = metrics.droppedFrameCount;
    object["dropped_frame_fraction"] = metrics.droppedFrameFraction;
    object["longest_dropped_frame_streak"] = metrics.longestDroppedFrameStreak;
    object["video_frames"] = metrics.videoFrames;
    object["label_rows"] = metrics.labelRows;
    object["planned_frames"] = metrics.plannedFrames;
}

void from_json(const nlohmann::json& object, CollectionClientEventMetrics& metrics) {
    if (!object.is_object()) throw nlohmann::json::type_error::create(302, "metrics are not an object", &object);
    // Decoding goes into a local value that is assigned only at the end, so an exception halfway
    // leaves the caller's metrics unchanged.
    CollectionClientEventMetrics decoded;
    decoded.actualFPS = optionalNumber(object, "actual_fps");
    decoded.maximumFrameIntervalMilliseconds = optionalNumber(object, "maximum_frame_interval_ms");
    decoded.maximumLabelAgeMilliseconds = optionalNumber(object, "maximum_label_age_ms");
    decoded.abnormalFrameIntervalCount = requiredInteger(object, "abnormal_frame_interval_count");
    decoded.abnormalFrameIntervalFraction = requiredNumber(object, "abnormal_frame_interval_fraction");
    decoded.longestAbnormalFrameIntervalStreak = requiredInteger(object, "longest_abnormal_frame_interval_streak");
    decoded.abnormalLabelAgeCount = requiredInteger(object, "abnormal_label_age_count");
    decoded.abnormalLabelAgeFraction = requiredNumber(object, "abnormal_label_age_fraction");
    decoded.longestAbnormalLabelAgeStreak = requiredInteger(object, "longest_abnormal_label_age_streak");
    decoded.droppedFrameCount = requiredInteger(object, "dropped_frame_count");
    decoded.droppedFrameFraction = requiredNumber(object, "dropped_frame_fraction");
    decoded.longestDroppedFrameStreak = requiredInteger(object, "longest_dropped_frame_streak");
    decoded.videoFrames = requiredInteger(object, "video_frames");
    decoded.labelRows = requiredInteger(object, "label_rows");
    decoded.plannedFrames = requiredInteger(object, "planned_frames");
    metrics = decoded;
}

ClientFailureReport::ClientFailureReport(CollectionFailureReason reason_, CollectionClientEventMetrics metrics_)
    : reason(reason_), metrics(std::move(metrics_)) {}

// The values fill the metrics in the order its fields are declared. Many neighbours share a type,
// so reordering the fields or swapping two arguments would still compile and put figures under the
// wrong names.
ClientFailureReport::ClientFailureReport(
    CollectionFailureReason reason_, std::optional<double> actualFPS_,
    std::optional<double> maximumFrameIntervalMilliseconds_, std::optional<double> maximumLabelAgeMilliseconds_,
    std::int64_t abnormalFrameIntervalCount_, double abnormalFrameIntervalFraction_,
    std::int64_t longestAbnormalFrameIntervalStreak_, std::int64_t abnormalLabelAgeCount_,
    double abnormalLabelAgeFraction_, std::int64_t longestAbnormalLabelAgeStreak_, std::int64_t droppedFrameCount_,
    double droppedFrameFraction_, std::int64_t longestDroppedFrameStreak_, std::int64_t videoFrames_,
    std::int64_t labelRows_, std::int64_t plannedFrames_)
    : reason(reason_),
      metrics{actualFPS_,
              maximumFrameIntervalMilliseconds_,
              maximumLabelAgeMilliseconds_,
              abnormalFrameIntervalCount_,
              abnormalFrameIntervalFraction_,
              longestAbnormalFrameIntervalStreak_,
              abnormalLabelAgeCount_,
              abnormalLabelAgeFraction_,
              longestAbnormalLabelAgeStreak_,
              droppedFrameCount_,
              droppedFrameFraction_,
              longestDroppedFrameStreak_,
              videoFrames_,
              labelRows_,
              plannedFrames_} {}

// Each step searches the whole list before the next step runs, so the order of the steps decides,
// not the order of the issues. For example, 299 intervals of 1/30 s and one gap of 2 s average
// about 25.07 fps. With a 5 percent tolerance around 30 that adds an "actual FPS " issue, and the
// result is systemBusy even if the gap is also reported as an interruption.
CollectionFailureReason CollectionFailureClassifier::classify(std::optional<CollectionFailureReason> runtimeReason,
                                                              const std::vector<std::string>& artifactIssues,
                                                              const std::vector<std::string>& qualityIssues) {
    if (runtimeReason) return *runtimeReason;

    // Timing problems of the recording itself outrank whatever they left
    // behind in the files.
    if (anyIssue(qualityIssues, [](const std::string& issue) {
            // These beginnings must agree with the gate's texts to the letter; a reworded issue
            // would fall through to a later step.
            return beginsWithAny(issue, {"actual FPS ", "maximum frame interval ", "frame interval anomaly ratio ",
                                         "continuous frame delay "});
        })) {
        return CollectionFailureReason::systemBusy;
    }
    if (anyIssue(qualityIssues, [](const std::string& issue) {
            // Reached only when no frame rate or frame delay issue was found.
            return beginsWithAny(issue,
                                 {"camera interruption ", "dropped camera frame ratio ", "continuous camera frame drops "});
        })) {
        return CollectionFailureReason::cameraInterrupted;
    }
    if (anyIssue(qualityIssues, [](const std::string& issue) {
            // The timestamp issue carries no figures, so it is compared as a whole text.
            return beginsWithAny(issue, {"label age anomaly ratio ", "maximum label age ", "continuous label delay ",
                                         "negative label age "}) ||
                   issue == "camera timestamps are not strictly increasing";
        })) {
        return CollectionFailureReason::targetDisplayUnstable;
    }
    if (anyIssue(artifactIssues, [](const std::string& issue) {
            // The first text may stand anywhere in the issue, the second only at its start.
            return containsAny(issue, {"video writer"}) || issue.starts_with("could not count video samples");
        })) {
        return CollectionFailureReason::videoNotSaved;
    }
    if (anyIssue(artifactIssues, [](const std::string& issue) {
            // Presentation and pursuit problems found in the files lead to the same cause as the
            // label timing issues above.
            return containsAny(issue, {"presentation timestamp", "without a newer presentation", "Pursuit speed"});
        })) {
        return CollectionFailureReason::targetDisplayUnstable;
    }
    // Any artifact issue not recognised above still means that the files do not hold what they
    // should.
    if (!artifactIssues.empty()) return CollectionFailureReason::dataIncomplete;
    // A count mismatch is considered this late so that a recognised timing or file problem is
    // named in preference to it.
    if (anyIssue(qualityIssues, [](const std::string& issue) { return issue.starts_with("label age count "); })) {
        return CollectionFailureReason::dataIncomplete;
    }
    // Catches quality issues that no step above knows. Of the gate's own texts, only the one about
    // not enough captured frames gets this far.
    if (!qualityIssues.empty()) return CollectionFailureReason::systemBusy;
    return CollectionFailureReason::unknown;
}
