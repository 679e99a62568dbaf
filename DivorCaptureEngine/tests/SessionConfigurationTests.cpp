/*
 * Checks the JSON that SessionConfiguration::make builds from recording facts, a collection
 * configuration, a generated plan and a verdict. One test covers the state at the start of a
 * recording, another the final write, whose entries are the same fixed set plus those that the
 * verdict, the pursuit plan and the extra callback bring. Expected key sets are compared whole,
 * and fixed dates and seeds keep the values repeatable. The remaining tests cover the metadata of
 * a single pursuit recipe and an extra callback that throws.
 */
#include "DivorCaptureEngine/SessionConfiguration.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>

#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"

namespace {

using std::chrono::system_clock;

const system_clock::time_point started = system_clock::from_time_t(1772719629);  // 2026-03-05 14:07:09 UTC
// 95 seconds after the start is 14:08:44, clearly different from the start time, so a mix-up of
// the two dates would show in end_time.
const system_clock::time_point configurationWrittenAt = started + std::chrono::seconds(95);

// Collects top-level names only; nested objects need their own call. Comparing sets ignores order,
// and a mismatch prints the names involved.
std::set<std::string> keysOf(const nlohmann::json& object)
{
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.insert(key);
    }
    return keys;
}

// The entries expected in every configuration, whatever the state of the recording. Those that
// depend on the verdict, the plan or the extra callback are added in the test that expects them.
const std::set<std::string> fixedKeys = {
    "session_id", "camera_resolution", "screen_resolution", "screen_size_points", "screen_backing_scale",
    "camera_index", "total_frames", "timestamp", "platform", "head_bucket", "protocol_version", "status",
    "training_ready", "mode", "planned_frames", "planned_duration_seconds", "transition_discard_seconds",
    "pursuit_profile", "pursuit_variant_algorithm", "pursuit_variant_count", "pursuit_planned_duration_seconds",
    "pursuit_recipes", "pursuit_speed_limit_normalized_per_second", "pursuit_speed_timebase",
    "camera_fps_requested", "camera_name", "camera_unique_id", "camera_device_type", "preview_mirrored",
    "video_mirrored", "left_right_reference", "monitor_index", "monitor_name", "monitor_display_id",
    "monitor_is_builtin", "target_seed", "label_timing", "timing_diagnostics", "start_time", "end_time"};

// The display values are chosen to expose rounding: a width of 1440.5 points at scale 1.5 gives a
// fraction both in points and in pixels. The display id is the largest unsigned 32-bit value,
// which would turn negative if it passed through a signed 32-bit integer.
SessionRecordingFacts facts()
{
    SessionRecordingFacts f;
    f.sessionID = "abc";
    f.cameraWidth = 1280;
    f.cameraHeight = 720;
    f.displayWidthPoints = 1440.5;
    f.displayHeightPoints = 900;
    f.displayBackingScale = 1.5;
    f.cameraIndex = 0;
    f.cameraName = "Integrated Camera";
    f.cameraUniqueID = "usb-0000:00:14.0-8";
    f.cameraDeviceType = "v4l2";
    f.monitorIndex = 1;
    f.monitorName = "eDP-1";
    f.monitorDisplayID = 4294967295u;
    f.monitorIsBuiltIn = true;
    f.startDate = started;
    return f;
}

TEST(SessionConfiguration, StartOfRecordingHasTheFortyFixedEntriesOnly)
{
    // The largest 64-bit seed. A JSON reader that keeps numbers as doubles could not hold it
    // exactly, and the test expects it as a decimal string.
    CollectionConfig config(std::numeric_limits<std::uint64_t>::max());
    config.mode = "grid";
    const CollectionPlan plan = TargetGenerator(config).buildPlan();
    // A grid plan has no recipes, which is why the entries tied to a pursuit variant are expected
    // to be absent below.
    ASSERT_TRUE(plan.pursuitRecipes.empty());

    const nlohmann::json json = SessionConfiguration::make(facts(), config, plan, SessionVerdict{}, nullptr, started);
    EXPECT_EQ(json.size(), 40u);
    EXPECT_EQ(keysOf(json), fixedKeys);
    EXPECT_EQ(json["status"], "recording");
    EXPECT_EQ(json["training_ready"], false);
    EXPECT_EQ(json["total_frames"], 0);
    // The entry is present but null while recording, even though make is given a time of writing.
    EXPECT_TRUE(json["end_time"].is_null());
    EXPECT_EQ(json["start_time"], "2026-03-05T14:07:09Z");
    EXPECT_EQ(json["timestamp"], "2026-03-05 14:07:09");  // TZ=UTC in tests
    EXPECT_EQ(json["target_seed"], "18446744073709551615");
    // Without recipes the entry is an empty array, neither null nor left out.
    EXPECT_EQ(json["pursuit_recipes"], nlohmann::json::array());
    EXPECT_EQ(json["platform"], "darwin");
    EXPECT_EQ(json["protocol_version"], "mac-v2");
    EXPECT_EQ(json["pursuit_variant_count"], 1105920);
    EXPECT_EQ(json["camera_resolution"], nlohmann::json({1280, 720}));
    // 1440.5 * 1.5 = 2160.75, which rounds to 2161. Rounding the points to 1441 before scaling
    // would give 2161.5 instead, and cutting off the fraction would give 2160.
    EXPECT_EQ(json["screen_resolution"], nlohmann::json({2161, 1350}));
    // The half in 1440.5 goes up to 1441; truncation or rounding to the nearest even number would
    // both give 1440.
    EXPECT_EQ(json["screen_size_points"], nlohmann::json({1441, 900}));
    EXPECT_EQ(json["monitor_display_id"], 4294967295u);
    EXPECT_EQ(json["timing_diagnostics"], false);
    EXPECT_EQ(json["planned_frames"], plan.plannedFrames());
    EXPECT_NO_THROW(JSONText::pretty(json));

    // An unset start date has to come out as null, not as a missing entry or a default date.
    SessionRecordingFacts noStart = facts();
    noStart.startDate.reset();
    EXPECT_TRUE(SessionConfiguration::make(noStart, config, plan, SessionVerdict{}, nullptr, started)["start_time"]
                    .is_null());
}

TEST(SessionConfiguration, FinalWriteCarriesTheVerdict)
{
    CollectionConfig config(42);
    config.mode = "pursuit";
    const CollectionPlan plan = TargetGenerator(config).buildPlan();
    ASSERT_FALSE(plan.pursuitRecipes.empty());

    SessionRecordingFacts f = facts();
    f.totalFrames = 300;
    f.actualDurationSeconds = 9.97;
    SessionVerdict verdict;
    verdict.status = "failed";
    verdict.completionReason = "Sequence complete";
    verdict.failureReason = CollectionFailureReason::targetDisplayUnstable;
    // The validation passes while the quality below does not, so the two results must be written
    // independently. The absent value in the fourth place is expected as an explicit null in the
    // JSON.
    verdict.validation = ArtifactValidation{true, 300, 300, std::nullopt, {}};
    CaptureQuality quality;
    quality.passed = false;
    quality.actualFPS = 29.9;
    quality.maximumFrameInterval = 0.05;
    quality.issues = {"too many abnormal frame intervals"};
    verdict.quality = quality;
    // Returns its own arguments, so the "task" entry reveals which status and readiness make
    // passed to the callback.
    const CaptureExtraConfiguration extra([](const std::string& status, bool trainingReady) {
        return nlohmann::json{{"seen_status", status}, {"seen_ready", trainingReady}};
    });

    const nlohmann::json json = SessionConfiguration::make(f, config, plan, verdict, &extra, configurationWrittenAt);
    std::set<std::string> expected = fixedKeys;
    // Seven entries join the forty fixed ones, 47 in all. An entry added to the final write has to
    // be listed here as well.
    expected.insert({"pursuit_variant_id", "task", "completion_reason", "client_failure_reason",
                     "actual_duration_seconds", "artifact_validation", "capture_quality"});
    EXPECT_EQ(keysOf(json), expected);
    EXPECT_EQ(json["end_time"], "2026-03-05T14:08:44Z");
    EXPECT_EQ(json["start_time"], "2026-03-05T14:07:09Z");
    EXPECT_EQ(json["task"], nlohmann::json({{"seen_status", "failed"}, {"seen_ready", false}}));
    EXPECT_EQ(json["client_failure_reason"], "target_display_unstable");
    // A plan can hold several recipes; this single entry names the variant of the first one, while
    // pursuit_recipes lists them all.
    EXPECT_EQ(json["pursuit_variant_id"], plan.pursuitRecipes.front().variantID);
    EXPECT_EQ(json["pursuit_recipes"].size(), plan.pursuitRecipes.size());
    EXPECT_EQ(json["artifact_validation"],
              nlohmann::json({{"passed", true},
                              {"video_frames", 300},
                              {"label_rows", 300},
                              {"maximum_pursuit_speed_normalized_per_second", nullptr},
                              {"issues", nlohmann::json::array()}}));
    const nlohmann::json& q = json["capture_quality"];
    EXPECT_EQ(q.size(), 16u);
    EXPECT_EQ(q["policy"], "capture-quality-2-percent-v2");
    // The quality holds seconds and the JSON milliseconds: 0.05 s becomes 50 ms.
    EXPECT_DOUBLE_EQ(q["maximum_frame_interval_ms"].get<double>(), 50.0);
    // This measurement was never set on the quality above, so it is written as null and does not
    // read as a measured zero.
    EXPECT_TRUE(q["maximum_label_age_ms"].is_null());
    EXPECT_EQ(q["issues"], nlohmann::json({"too many abnormal frame intervals"}));
}

TEST(SessionConfiguration, PursuitRecipeMetadataHasItsFifteenEntries)
{
    CollectionConfig config(7);
    config.mode = "pursuit";
    // The recipe is copied out, so it stays valid after the plan it came from is gone.
    const PursuitRecipe recipe = TargetGenerator(config).buildPlan().pursuitRecipes.front();
    const nlohmann::json json = SessionConfiguration::pursuitRecipeMetadata(recipe);
    EXPECT_EQ(keysOf(json), (std::set<std::string>{"round", "variant_id", "order", "horizontal_start",
                                                   "vertical_start", "diagonal_start", "circle_start",
                                                   "circle_direction", "figure8_orientation", "figure8_first_branch",
                                                   "figure8_initial_direction", "extent_profile", "extent_scale",
                                                   "pace_profile", "pace_scale"}));
    // A set, because the order of the shapes is part of the recipe and the test should not depend
    // on the one that seed 7 produces.
    std::set<std::string> shapes;
    for (const auto& word : json["order"]) {
        shapes.insert(word.get<std::string>());
    }
    EXPECT_EQ(shapes, (std::set<std::string>{"horizontal", "vertical", "diagonal", "circle", "figure8"}));
    EXPECT_EQ(json["variant_id"], recipe.variantID);
}

TEST(SessionConfiguration, AFailingExtraConfigurationEndsTheWrite)
{
    CollectionConfig config(1);
    const CollectionPlan plan = TargetGenerator(config).buildPlan("grid");
    // The return type has to be spelled out: a lambda whose body only throws would otherwise be
    // deduced to return void.
    const CaptureExtraConfiguration extra(
        [](const std::string&, bool) -> nlohmann::json { throw std::runtime_error("task unavailable"); });
    // The callback's exception must reach the caller with its type intact. If make caught it, a
    // configuration without its task entry could be taken for a complete one.
    EXPECT_THROW(SessionConfiguration::make(facts(), config, plan, SessionVerdict{}, &extra, started),
                 std::runtime_error);
}

}  // namespace
