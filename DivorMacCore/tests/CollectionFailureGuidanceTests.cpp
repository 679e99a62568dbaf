/*
 * Pins how a failed collection is named and reported. A parameterised table feeds the classifier a
 * runtime reason, artifact issues and quality issues and compares the chosen cause, which fixes
 * both text matching and precedence. The other tests cover the reason's raw text and JSON form,
 * then the metrics that a client failure report carries: what is written, what is left out when
 * absent, and which damaged objects decoding refuses.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "DivorMacCore/Protocol/CollectionFailureGuidance.h"
#include "DivorMacCore/Foundation/JSONText.h"

namespace {

using R = CollectionFailureReason;

// One row of the table. An empty runtime leaves the decision to the two issue lists, which stay
// apart because an unrecognised text means something else in each: a quality issue ends as
// systemBusy, an artifact issue as dataIncomplete.
struct ClassifyCase {
    // Also becomes the generated test's name, so it must be unique in the table and hold only
    // characters that GoogleTest accepts there, with no spaces.
    const char* name;
    std::optional<R> runtime;
    std::vector<std::string> artifact;
    std::vector<std::string> quality;
    R expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ClassifyCase.
void PrintTo(const ClassifyCase& c, std::ostream* out) { *out << c.name; }

class Classify : public testing::TestWithParam<ClassifyCase> {};

// Issue texts are those the quality gate and the validator really write, so a
// changed text on either side shows up here.
const std::vector<ClassifyCase> classifyCases = {
    {"RuntimeReasonWinsOverEveryIssue", R::videoNotSaved, {"labels.csv is empty"},
     {"actual FPS 20.000 is outside 30.000 ± 1.500"}, R::videoNotSaved},
    {"RuntimeUnknownStaysUnknown", R::unknown, {"video writer did not complete"}, {}, R::unknown},
    {"NothingAtAllIsUnknown", std::nullopt, {}, {}, R::unknown},
    {"ActualFPS", std::nullopt, {}, {"actual FPS 20.000 is outside 30.000 ± 1.500"}, R::systemBusy},
    {"MaximumFrameInterval", std::nullopt, {}, {"maximum frame interval 90.0ms"}, R::systemBusy},
    {"FrameIntervalRatio", std::nullopt, {}, {"frame interval anomaly ratio 0.030 exceeds 0.020"}, R::systemBusy},
    {"ContinuousFrameDelay", std::nullopt, {}, {"continuous frame delay lasted at least 30 intervals"},
     R::systemBusy},
    {"CameraInterruption", std::nullopt, {}, {"camera interruption lasted 1200.0ms"}, R::cameraInterrupted},
    {"DroppedRatio", std::nullopt, {}, {"dropped camera frame ratio 0.011 exceeds 0.010"}, R::cameraInterrupted},
    {"ContinuousDrops", std::nullopt, {}, {"continuous camera frame drops lasted at least 30 frames"},
     R::cameraInterrupted},
    {"SystemBusyOutranksCameraInterruption", std::nullopt, {},
     {"camera interruption lasted 1200.0ms", "actual FPS 20.000 is outside 30.000 ± 1.500"}, R::systemBusy},
    {"LabelAgeRatio", std::nullopt, {}, {"label age anomaly ratio 0.030 exceeds 0.020"}, R::targetDisplayUnstable},
    {"MaximumLabelAge", std::nullopt, {}, {"maximum label age 90.0ms"}, R::targetDisplayUnstable},
    {"ContinuousLabelDelay", std::nullopt, {}, {"continuous label delay lasted at least 30 frames"},
     R::targetDisplayUnstable},
    {"NegativeLabelAge", std::nullopt, {}, {"negative label age -0.002ms indicates a future target"},
     R::targetDisplayUnstable},
    {"TimestampsNotIncreasing", std::nullopt, {}, {"camera timestamps are not strictly increasing"},
     R::targetDisplayUnstable},
    {"TimestampsTextGoingOnMatchesNoTimingRule", std::nullopt, {},
     {"camera timestamps are not strictly increasing at frame 3"}, R::systemBusy},
    {"CameraInterruptionOutranksLabelRules", std::nullopt, {},
     {"label age anomaly ratio 0.030 exceeds 0.020", "camera interruption lasted 1200.0ms"}, R::cameraInterrupted},
    {"VideoWriterAlone", std::nullopt, {"video writer did not complete"}, {}, R::videoNotSaved},
    {"QualityRuleOutranksVideoWriter", std::nullopt, {"video writer did not complete"},
     {"camera interruption lasted 1200.0ms"}, R::cameraInterrupted},
    {"VideoWriterInsideText", std::nullopt, {"the video writer failed: disk full"}, {}, R::videoNotSaved},
    {"CouldNotCountVideo", std::nullopt, {"could not count video samples: moov atom not found"}, {},
     R::videoNotSaved},
    {"CouldNotCountOnlyAsBeginning", std::nullopt, {"error: could not count video samples"}, {},
     R::dataIncomplete},
    {"VideoNotSavedOutranksPresentation", std::nullopt,
     {"presentation timestamp count (3) != label rows (4)", "video writer did not complete"}, {},
     R::videoNotSaved},
    {"PresentationCount", std::nullopt, {"presentation timestamp count (3) != label rows (4)"}, {},
     R::targetDisplayUnstable},
    {"PursuitPresentationInvalid", std::nullopt, {"pursuit presentation timestamp is invalid"}, {},
     R::targetDisplayUnstable},
    {"PursuitWithoutNewerPresentation", std::nullopt, {"pursuit target changed without a newer presentation"}, {},
     R::targetDisplayUnstable},
    {"PursuitSpeed", std::nullopt, {"maximum Pursuit speed 0.600 exceeds 0.400 normalized units/s"}, {},
     R::targetDisplayUnstable},
    {"PursuitSpeedIsCaseSensitive", std::nullopt, {"maximum pursuit speed 0.600 exceeds 0.400 normalized units/s"},
     {}, R::dataIncomplete},
    {"HeaderMismatchIsIncompleteData", std::nullopt, {"labels.csv header does not match the 8-column contract"}, {},
     R::dataIncomplete},
    {"ArtifactIssueOutranksLabelAgeCount", std::nullopt, {"video frames (3) != label rows (4)"},
     {"label age count (3) != captured frame count (4)"}, R::dataIncomplete},
    {"LabelAgeCountAlone", std::nullopt, {}, {"label age count (3) != captured frame count (4)"},
     R::dataIncomplete},
    {"NegativeAgeOutranksLabelAgeCount", std::nullopt, {},
     {"label age count (3) != captured frame count (4)", "negative label age -0.002ms indicates a future target"},
     R::targetDisplayUnstable},
    {"UnrecognisedQualityIssue", std::nullopt, {}, {"not enough captured frames to validate frame rate"},
     R::systemBusy},
    {"BeginningsAreCaseSensitive", std::nullopt, {}, {"Actual FPS 20.000 is outside 30.000 ± 1.500"},
     R::systemBusy},
    {"CameraInterruptionCaseDiffers", std::nullopt, {}, {"Camera interruption lasted 1200.0ms"}, R::systemBusy},
};

}  // namespace

// The rows fix an order. A runtime reason, even unknown, settles the matter. Among quality issues
// systemBusy goes before cameraInterrupted, and that before targetDisplayUnstable, whatever the
// order in the list. Among artifact issues videoNotSaved goes before targetDisplayUnstable. Across
// the lists, a camera interruption together with an unfinished video writer gives
// cameraInterrupted.
TEST_P(Classify, NamesTheCause) {
    const ClassifyCase& c = GetParam();
    EXPECT_EQ(rawValue(CollectionFailureClassifier::classify(c.runtime, c.artifact, c.quality)),
              rawValue(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Rules, Classify, testing::ValuesIn(classifyCases),
                         [](const testing::TestParamInfo<ClassifyCase>& param) { return param.param.name; });

// The loop runs over allCollectionFailureReasons, so a reason added there is round-tripped at
// once, but it must also be added to the expected list below, which fixes the texts and their
// order.
TEST(CollectionFailureReason, RawTextsInOrderAndExactDecoding) {
    std::vector<std::string> texts;
    for (const R reason : allCollectionFailureReasons) {
        texts.emplace_back(rawValue(reason));
        EXPECT_EQ(collectionFailureReasonFromRawValue(rawValue(reason)), reason);
        EXPECT_EQ(nlohmann::json(reason).get<R>(), reason);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"system_busy", "camera_interrupted", "video_not_saved",
                                               "data_incomplete", "target_display_unstable", "unknown"}));
    // Decoding is by exact text: the empty text, another letter case, the enumerator's own
    // spelling and a foreign word are refused alike.
    for (const char* other : {"", "Unknown", "systemBusy", "user_cancelled"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(collectionFailureReasonFromRawValue(other));
        EXPECT_THROW(nlohmann::json(other).get<R>(), nlohmann::json::exception);
    }
}

TEST(CollectionClientEventMetrics, OptionalMeasurementsAreLeftOutAndRoundTrip) {
    // Arguments are positional. After the reason come the three optional measurements, then count,
    // fraction and longest streak for frame intervals (1, 0.25, 2), label ages (3, 0.5, 4) and
    // dropped frames (5, 0.125, 6), and last video frames 7, label rows 8 and planned frames 9.
    // The numbers all differ, so two swapped ones change the text expected below.
    const ClientFailureReport report(R::cameraInterrupted, std::nullopt, std::nullopt, std::nullopt, 1, 0.25, 2, 3,
                                     0.5, 4, 5, 0.125, 6, 7, 8, 9);
    EXPECT_EQ(report.droppedFrameCount(), 5);
    EXPECT_EQ(report.plannedFrames(), 9);
    // Comparing the whole text proves that an absent measurement gets no key at all, not even a
    // null, and that keys are written in sorted order.
    EXPECT_EQ(JSONText::compact(report.metrics),
              "{\"abnormal_frame_interval_count\":1,\"abnormal_frame_interval_fraction\":0.25,"
              "\"abnormal_label_age_count\":3,\"abnormal_label_age_fraction\":0.5,\"dropped_frame_count\":5,"
              "\"dropped_frame_fraction\":0.125,\"label_rows\":8,\"longest_abnormal_frame_interval_streak\":2,"
              "\"longest_abnormal_label_age_streak\":4,\"longest_dropped_frame_streak\":6,\"planned_frames\":9,"
              "\"video_frames\":7}");
    EXPECT_EQ(nlohmann::json(report.metrics).get<CollectionClientEventMetrics>(), report.metrics);

    CollectionClientEventMetrics present = report.metrics;
    present.actualFPS = 29.5;
    present.maximumFrameIntervalMilliseconds = 70.25;
    present.maximumLabelAgeMilliseconds = 12.5;
    const nlohmann::json encoded = present;
    EXPECT_EQ(encoded.at("actual_fps"), 29.5);
    EXPECT_EQ(encoded.get<CollectionClientEventMetrics>(), present);
    // Equality has to look at the optional measurements too, since nothing else differs between
    // the two.
    EXPECT_NE(present, report.metrics);
}

TEST(CollectionClientEventMetrics, DecodingTreatsNullOptionalsAsAbsentAndRefusesBrokenRequiredKeys) {
    nlohmann::json encoded = CollectionClientEventMetrics{};
    encoded["actual_fps"] = nullptr;
    EXPECT_FALSE(encoded.get<CollectionClientEventMetrics>().actualFPS);

    struct Broken {
        const char* name;
        const char* key;
        nlohmann::json value;  // null means: remove the key
    };
    // The fractional row needs a strict decoder: nlohmann's own conversion to an integer would cut
    // 1.5 down to 1 without an error. The last row shows that an optional key may be absent or
    // null but not of another type.
    const Broken broken[] = {
        {"missing video frames", "video_frames", nullptr},
        {"null planned frames", "planned_frames", nlohmann::json::value_t::null},
        {"fractional count", "dropped_frame_count", 1.5},
        {"text count", "label_rows", "3"},
        {"text fraction", "dropped_frame_fraction", "0.1"},
        {"text optional", "actual_fps", "30"},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.name);
        nlohmann::json damaged = CollectionClientEventMetrics{};
        // The first two rows both hold a JSON null, so the value cannot tell removal from an
        // explicit null. The row's name decides, and renaming the first row would change what it
        // tests.
        if (std::string(b.name) == "missing video frames") {
            damaged.erase(b.key);
        } else {
            damaged[b.key] = b.value;
        }
        // The library's base exception is expected, which admits both its missing-key and its
        // wrong-type errors.
        EXPECT_THROW(damaged.get<CollectionClientEventMetrics>(), nlohmann::json::exception);
    }
}
