/*
 * Turns the facts, plan and verdict of one recording into a single JSON object. make first fills
 * the keys that are present at every stage, using null where a time is not known yet, then adds
 * optional keys only when their value exists. The small helpers above it convert recipes,
 * validation results, times and sizes, and keep no state. The same call therefore serves the
 * writes during a recording and the final one: what differs is the verdict passed in.
 */
#include "DivorCaptureEngine/SessionConfiguration.h"

#include <cmath>
#include <ctime>

#include "DivorMacCore/Protocol/CaptureQualityGate.h"
#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Protocol/SelectionPolicy.h"

namespace SessionConfiguration {
namespace {

// A missing value becomes JSON null instead of dropping the key, so readers find the key either
// way.
nlohmann::json optionalNumber(const std::optional<double>& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// "yyyy-MM-dd HH:mm:ss" in the machine's time zone.
std::string localTimestamp(std::chrono::system_clock::time_point time)
{
    // Floored to whole seconds first, because to_time_t may round or truncate: 12:00:00.9 is
    // written as 12:00:00, not 12:00:01.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm local{};
    localtime_r(&seconds, &local);
    // The pattern gives 19 characters for a four-digit year, which fit with the terminating zero.
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Halves round away from zero, so 1440.5 points become 1441.
int roundedPoints(double points)
{
    return static_cast<int>(std::lround(points));
}

}  // namespace

nlohmann::json pursuitRecipeMetadata(const PursuitRecipe& recipe)
{
    // Built as an explicit array so that a recipe without shapes gives [] and not null; the shapes
    // keep the recipe's sequence.
    nlohmann::json order = nlohmann::json::array();
    for (const PursuitShape shape : recipe.order) {
        order.push_back(PursuitShapes::rawValue(shape));
    }
    // nlohmann makes an object of a braced list when each element is a pair that starts with a
    // string. An entry that breaks this form would turn the whole list into an array.
    return {
        {"round", recipe.roundNumber},
        {"variant_id", recipe.variantID},
        {"order", order},
        {"horizontal_start", recipe.horizontalStart},
        {"vertical_start", recipe.verticalStart},
        {"diagonal_start", recipe.diagonalStart},
        {"circle_start", recipe.circleStart},
        {"circle_direction", recipe.circleDirection},
        {"figure8_orientation", recipe.figureEightOrientation},
        {"figure8_first_branch", recipe.figureEightFirstBranch},
        {"figure8_initial_direction", recipe.figureEightInitialDirection},
        {"extent_profile", recipe.extentProfile},
        {"extent_scale", recipe.extentScale},
        {"pace_profile", recipe.paceProfile},
        {"pace_scale", recipe.paceScale},
    };
}

nlohmann::json artifactValidationObject(const ArtifactValidation& validation)
{
    return {
        {"passed", validation.passed},
        {"video_frames", validation.videoFrames},
        {"label_rows", validation.labelRows},
        {"maximum_pursuit_speed_normalized_per_second", optionalNumber(validation.maximumPursuitSpeed)},
        {"issues", validation.issues},
    };
}

nlohmann::json captureQualityObject(const CaptureQuality& quality)
{
    return CaptureQualityGate::jsonObject(quality);
}

nlohmann::json make(const SessionRecordingFacts& facts, const CollectionConfig& config, const CollectionPlan& plan,
                    const SessionVerdict& verdict, const CaptureExtraConfiguration* extraConfig,
                    std::chrono::system_clock::time_point now)
{
    // Starts as an array, so a plan without pursuit recipes writes [] under pursuit_recipes.
    nlohmann::json recipes = nlohmann::json::array();
    for (const PursuitRecipe& recipe : plan.pursuitRecipes) {
        recipes.push_back(pursuitRecipeMetadata(recipe));
    }
    const double scale = facts.displayBackingScale;
    // The two-number lists, such as camera_resolution, become arrays because they do not hold
    // string-led pairs. end_time depends on the status alone: it is null while the status is
    // "recording", and any other status writes `now`, the same instant that timestamp shows in
    // local time.
    nlohmann::json configuration = {
        {"session_id", facts.sessionID},
        {"camera_resolution", {facts.cameraWidth, facts.cameraHeight}},
        {"screen_resolution",
         {DisplayGeometry::backingPixels(facts.displayWidthPoints, scale),
          DisplayGeometry::backingPixels(facts.displayHeightPoints, scale)}},
        {"screen_size_points", {roundedPoints(facts.displayWidthPoints), roundedPoints(facts.displayHeightPoints)}},
        {"screen_backing_scale", scale},
        {"camera_index", facts.cameraIndex},
        {"total_frames", facts.totalFrames},
        {"timestamp", localTimestamp(now)},
        {"platform", "darwin"},
        {"head_bucket", config.headBucket},
        {"protocol_version", "mac-v2"},
        {"status", verdict.status},
        {"training_ready", verdict.trainingReady},
        {"mode", config.mode},
        {"planned_frames", plan.plannedFrames()},
        {"planned_duration_seconds", plan.durationSeconds()},
        {"transition_discard_seconds", config.transitionDiscard},
        {"pursuit_profile", PursuitRecipe::profileName},
        {"pursuit_variant_algorithm", PursuitRecipe::algorithmName},
        {"pursuit_variant_count", PursuitRecipe::variantCount},
        {"pursuit_planned_duration_seconds", plan.pursuitDurationSeconds()},
        {"pursuit_recipes", recipes},
        {"pursuit_speed_limit_normalized_per_second", config.pursuitSpeedLimit},
        {"pursuit_speed_timebase", "effective_display_host_time"},
        {"camera_fps_requested", config.cameraFPS},
        {"camera_name", facts.cameraName},
        {"camera_unique_id", facts.cameraUniqueID},
        {"camera_device_type", facts.cameraDeviceType},
        {"preview_mirrored", true},
        {"video_mirrored", false},
        {"left_right_reference", "participant"},
        {"monitor_index", facts.monitorIndex},
        {"monitor_name", facts.monitorName},
        {"monitor_display_id", facts.monitorDisplayID},
        {"monitor_is_builtin", facts.monitorIsBuiltIn},
        // Text, so that seeds above 2^53 survive readers that parse numbers as doubles.
        {"target_seed", std::to_string(config.randomSeed)},
        {"label_timing", "capture_pts_mapped_to_presented_target"},
        {"timing_diagnostics", config.timingDiagnostics},
        {"start_time", facts.startDate ? nlohmann::json(DateText::iso8601(*facts.startDate)) : nlohmann::json(nullptr)},
        {"end_time", verdict.status == "recording" ? nlohmann::json(nullptr) : nlohmann::json(DateText::iso8601(now))},
    };
    // An unknown source leaves the key out, so readers never meet an empty string here.
    if (!facts.displayClockSource.empty()) configuration["display_clock_source"] = facts.displayClockSource;
    // front() needs a nonempty list. Only the first recipe's variant is lifted to the top level;
    // the others are found in pursuit_recipes.
    if (!plan.pursuitRecipes.empty()) {
        configuration["pursuit_variant_id"] = plan.pursuitRecipes.front().variantID;
    }
    // Null means the recording has no extra task. Otherwise the task gets the same status and
    // readiness that were written above.
    if (extraConfig != nullptr) {
        configuration["task"] = extraConfig->jsonObject(verdict.status, verdict.trainingReady);
    }
    if (verdict.completionReason) {
        configuration["completion_reason"] = *verdict.completionReason;
    }
    // Tested apart from completion_reason, so a verdict that has both writes both.
    if (verdict.failureReason) {
        configuration["client_failure_reason"] = rawValue(*verdict.failureReason);
    }
    // The test is for presence, not size: a recording of one frame lasts 0 seconds and still gets
    // the key.
    if (facts.actualDurationSeconds) {
        configuration["actual_duration_seconds"] = *facts.actualDurationSeconds;
    }
    // A default verdict holds neither validation nor quality, so configurations written before
    // those checks lack both keys.
    if (verdict.validation) {
        configuration["artifact_validation"] = artifactValidationObject(*verdict.validation);
    }
    if (verdict.quality) {
        configuration["capture_quality"] = captureQualityObject(*verdict.quality);
    }
    return configuration;
}

}  // namespace SessionConfiguration
