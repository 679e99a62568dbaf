// When a real-time walk may blame a refusal on the machine: only for causes
// load produces, and only while other processes kept the machine busy. A
// refusal of any other cause fails the walk, busy machine or not; so does one
// for label ages when no label was older than a sound limit allows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "DivorCaptureEngine/tests/BusyMachineEvidence.h"

namespace {

// A label drawn four frames late, as a busy machine leaves one.
constexpr double lateLabels = 133.0;

struct BlameCase {
    const char* name;
    std::vector<std::string> causes;
    double otherBusyProcessors;
    bool blamed;
    // The recording's largest label age at 30 frames per second; none when unknown.
    std::optional<double> largestLabelAgeMilliseconds = lateLabels;
};

void PrintTo(const BlameCase& c, std::ostream* out) { *out << c.name; }

class BusyMachineBlameTest : public testing::TestWithParam<BlameCase> {};

TEST_P(BusyMachineBlameTest, OnlyLoadsOwnCausesOnABusyMachine) {
    const BlameCase& c = GetParam();
    BusyMachineEvidence::Reading load;
    load.otherBusyProcessors = c.otherBusyProcessors;
    load.seconds = 120;
    load.processors = 8;
    const BusyMachineEvidence::Refusal refusal{c.causes, 30, c.largestLabelAgeMilliseconds};
    const std::optional<std::string> line = BusyMachineEvidence::blame("the recording failed", refusal, load);
    EXPECT_EQ(line.has_value(), c.blamed) << line.value_or("");
    if (line) {
        EXPECT_EQ(line->find('\n'), std::string::npos) << "one line";
        EXPECT_NE(line->find(load.describe()), std::string::npos) << "naming the load: " << *line;
    }
}

const std::string labelAges = "label age anomaly ratio 1.000 exceeds 0.050";
const std::string drops = "dropped camera frame ratio 0.200 exceeds 0.050";
const std::string cameraRate =
    "Camera delivers 21.0 frames per second, outside 30 \u00B1 3.0. Wait for Ready, then press Space.";

INSTANTIATE_TEST_SUITE_P(
    Cases, BusyMachineBlameTest,
    testing::Values(
        BlameCase{"LabelAgesOnAFullMachine", {labelAges}, 8.0, true},
        BlameCase{"DropsAndLabelAgesAtHalfTheMachine", {drops, labelAges}, 4.0, true},
        BlameCase{"CameraRateOnAFullMachine", {cameraRate}, 8.0, true},
        BlameCase{"ACameraRateInsideItsOwnTolerance",
                  {"Camera delivers 30.0 frames per second, outside 30 \u00B1 1.5. Wait for Ready, then press Space."},
                  8.0,
                  false},
        BlameCase{"AGateRateInsideItsOwnTolerance", {"actual FPS 29.990 is outside 30.000 \u00B1 1.500"}, 8.0, false},
        BlameCase{"AGateRateOutsideItsTolerance", {"actual FPS 27.900 is outside 30.000 \u00B1 1.500"}, 8.0, true},
        BlameCase{"LabelAgesOnAQuietMachine", {labelAges}, 0.5, false},
        BlameCase{"LabelAgesJustUnderHalfTheMachine", {labelAges}, 3.9, false},
        BlameCase{"NoCauseGiven", {}, 8.0, false},
        BlameCase{"AFutureTargetBesideLoadsCauses",
                  {labelAges, "negative label age -3.000ms indicates a future target"},
                  8.0,
                  false},
        BlameCase{"LabelsMissingForFrames", {"label age count (10) != captured frame count (12)"}, 8.0, false},
        BlameCase{"TimestampsOutOfOrder", {"camera timestamps are not strictly increasing"}, 8.0, false},
        // A limit set far under a frame counts every label of a recording
        // drawn on time.
        BlameCase{"LabelAgesAllFarUnderAFrame", {"label age anomaly ratio 1.000 exceeds 0.050"}, 8.0, false, 4.2},
        BlameCase{"LabelAgesJustInsideTheSoundLimit", {labelAges}, 8.0, false, 66.6},
        BlameCase{"LabelAgesJustPastTheSoundLimit", {labelAges}, 8.0, true, 66.8},
        BlameCase{"ALabelDelayRunFarUnderAFrame", {"continuous label delay lasted at least 30 frames"}, 8.0, false, 4.2},
        BlameCase{"ALabelDelayRunOfLateLabels", {"continuous label delay lasted at least 30 frames"}, 8.0, true},
        BlameCase{"LabelAgesWithTheLargestUnknown", {labelAges}, 8.0, false, std::nullopt},
        BlameCase{"DropsBesideLabelAgesFarUnderAFrame", {drops, labelAges}, 8.0, false, 4.2},
        BlameCase{"DropsWithTheLargestLabelAgeUnknown", {drops}, 8.0, true, std::nullopt}),
    [](const testing::TestParamInfo<BlameCase>& param) { return std::string(param.param.name); });

}  // namespace
