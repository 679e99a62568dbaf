/*
 * Checks the verdict CaptureQualityGate::evaluate gives on a recording, down to the exact text and
 * order of its messages. A table covers the thresholds: a case changes what it needs in a clean
 * default Recording, and judge() passes the result on with fixed limits. Issues fail a recording
 * and warnings do not, so many cases sit in pairs on either side of a limit. The plain tests after
 * the table look at the measured numbers, at unusual limits, and at the frame rate rule asked on
 * its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "DivorMacCore/Protocol/CaptureQualityGate.h"

namespace {

using Texts = std::vector<std::string>;

// Capture times `1/fps` apart, with optional longer gaps: gaps[i] replaces
// interval i, and later times shift with it.
std::vector<double> captureTimes(int count, double fps, const std::vector<std::pair<int, double>>& gaps = {}) {
    std::vector<double> times;
    double t = 100.0;
    for (int i = 0; i < count; ++i) {
        // count times enclose count - 1 intervals, so 300 frames give 299; a gap at index count -
        // 1 or later changes nothing in the result.
        times.push_back(t);
        double interval = 1.0 / fps;
        for (const auto& [index, gap] : gaps) {
            // A gap may be zero or negative, which makes the next time repeat or go back.
            if (index == i) interval = gap;
        }
        t += interval;
    }
    return times;
}

std::vector<double> ages(int count, double milliseconds) {
    return std::vector<double>(static_cast<std::size_t>(count), milliseconds);
}

// The inputs of one judgement, clean by default: labels of 10 ms are well under the limit of two
// frames, 66.7 ms at 30 fps. times and labelAges are sized separately, so a new frame count must
// go to both, or the mismatch becomes an issue of its own.
struct Recording {
    std::vector<double> times = captureTimes(300, 30);
    std::vector<double> labelAges = ages(300, 10);
    double fps = 30;
    int dropped = 0;
    // Given apart from the total, since a count of drops does not tell how many came in a row.
    int droppedStreak = 0;
};

// 0.05 is the rate tolerance as a fraction of the target (30 ± 1.5), the two 2.0 factors are in
// frame periods, and 0.02 and 0.01 are the largest anomaly and drop ratios that pass. The closing
// 1.0 values are seconds: the length of a continuous run, then of an interruption.
CaptureQuality judge(const Recording& r) {
    // The values every caller passes, and the configuration's defaults.
    return CaptureQualityGate::evaluate(r.times, r.labelAges, r.fps, 0.05, 2.0, 2.0, r.dropped, r.droppedStreak, 0.02,
                                        0.01, 1.0, 1.0);
}

// change edits a fresh default Recording in place. issues and warnings are the complete expected
// lists, so an extra message fails a case just as a missing one does.
struct GateCase {
    const char* name;
    std::function<void(Recording&)> change;
    Texts issues;
    Texts warnings;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GateCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const GateCase& c, std::ostream* out) { *out << c.name; }

class Gate : public testing::TestWithParam<GateCase> {};

const std::vector<GateCase> gateCases = {
    {"SteadyRecordingPasses", [](Recording&) {}, {}, {}},
    {"OneLongIntervalIsAnIsolatedWarning", [](Recording& r) { r.times = captureTimes(300, 30, {{150, 0.1}}); }, {},
     {"1 isolated frame interval anomalies (0.003)"}},
    {"IntervalJustAboveTwiceTheFramePeriodIsAbnormal",
     [](Recording& r) { r.times = captureTimes(300, 30, {{10, 2.0 / 30 + 1e-6}}); }, {},
     {"1 isolated frame interval anomalies (0.003)"}},
    {"IntervalOfExactlyTwiceTheFramePeriodIsNormal",
     [](Recording& r) {
         // At 16 fps every time and the threshold of 0.125 s are exact in binary.
         r.times = captureTimes(400, 16, {{200, 0.125}});
         // One doubled interval puts 399 intervals into 25 s, which is 15.96 fps and inside 16 ±
         // 0.8.
         r.labelAges = ages(400, 10);
         r.fps = 16;
     },
     {}, {}},
    {"IntervalOfOneSecondIsOnlyAnInterruption",
     [](Recording& r) { r.times = captureTimes(300, 30, {{100, 1.0}}); },
     {"actual FPS 27.348 is outside 30.000 ± 1.500", "camera interruption lasted 1000.0ms"}, {}},
    {"IntervalJustBelowOneSecondIsNoInterruption",
     [](Recording& r) {
         // The length keeps the average up: 2999 intervals in 100.932 s are 29.713 fps. With 300
         // frames the same gap would give about 27.35 fps and a rate issue. The ratio 1 / 2999
         // prints as 0.000.
         r.times = captureTimes(3000, 30, {{100, 0.999}});
         r.labelAges = ages(3000, 10);
     },
     {}, {"1 isolated frame interval anomalies (0.000)"}},
    {"AnomalyRatioAboveTwoPercent",
     [](Recording& r) {
         std::vector<std::pair<int, double>> gaps;
         // Gaps of 0.09 s are over the 0.0667 s limit, and 7 / 299 = 0.0234. They stand 40 apart
         // so that no run forms, and the rate, 28.85 fps, stays within tolerance.
         for (int i = 0; i < 7; ++i) gaps.push_back({i * 40, 0.09});
         r.times = captureTimes(300, 30, gaps);
     },
     {"frame interval anomaly ratio 0.023 exceeds 0.020"}, {}},
    {"AnomalyRatioAtTwoPercentOnlyWarns",
     [](Recording& r) {
         std::vector<std::pair<int, double>> gaps;
         // 6 / 300 equals the limit of 0.02, and a ratio has to exceed it to become an issue.
         for (int i = 0; i < 6; ++i) gaps.push_back({i * 45, 0.09});
         r.times = captureTimes(301, 30, gaps);  // 6 of 300 intervals
         r.labelAges = ages(301, 10);
     },
     {}, {"6 isolated frame interval anomalies (0.020)"}},
    {"ThirtyLongIntervalsInARunAreAContinuousDelay",
     [](Recording& r) {
         std::vector<std::pair<int, double>> gaps;
         // At 30 fps a second is 30 intervals, so this run just reaches the limit. Among 2999
         // intervals it is a ratio of 0.010, which passes; in a recording of 300 frames the ratio
         // would be an issue too.
         for (int i = 0; i < 30; ++i) gaps.push_back({1000 + i, 0.07});
         r.times = captureTimes(3000, 30, gaps);
         r.labelAges = ages(3000, 10);
     },
     {"continuous frame delay lasted at least 30 intervals"}, {}},
    {"TwentyNineLongIntervalsInARunOnlyWarn",
     [](Recording& r) {
         std::vector<std::pair<int, double>> gaps;
         // One interval short of a second's worth, so the warning calls them isolated although
         // they are adjacent.
         for (int i = 0; i < 29; ++i) gaps.push_back({1000 + i, 0.07});
         r.times = captureTimes(3000, 30, gaps);
         r.labelAges = ages(3000, 10);
     },
     {}, {"29 isolated frame interval anomalies (0.010)"}},
    {"EqualCaptureTimes",
     [](Recording& r) {
         // The span is 0, so there is no rate to measure and no rate issue beside this one.
         r.times = {5.0, 5.0};
         r.labelAges = ages(2, 10);
     },
     {"camera timestamps are not strictly increasing"}, {}},
    {"BackwardsCaptureTimeIsReportedOnce",
     [](Recording& r) { r.times = captureTimes(300, 30, {{20, -0.01}, {40, 0.0}}); },
     {"camera timestamps are not strictly increasing"}, {}},
    {"SlowCameraOutsideTolerance",
     [](Recording& r) {
         // The lowest rate allowed is 30 - 1.5 = 28.5. Each interval is only 1 / 28.4 = 0.035 s,
         // so none counts as abnormal.
         r.times = captureTimes(300, 28.4);
     },
     {"actual FPS 28.400 is outside 30.000 ± 1.500"}, {}},
    {"RateJustInsideTolerance", [](Recording& r) { r.times = captureTimes(300, 28.6); }, {}, {}},
    {"LabelAgeJustAboveTwoFramesIsAbnormal", [](Recording& r) { r.labelAges[5] = 2.0 / 30 * 1000 + 0.001; }, {},
     {"1 isolated label age anomalies (0.003)"}},
    {"LabelAgeAtTwoFramesIsNormal", [](Recording& r) { r.labelAges[5] = 2.0 / 30 * 1000; }, {}, {}},
    {"LabelAgeRatio",
     [](Recording& r) {
         // 80 ms is over the 66.7 ms limit. Label ages are counted over frames, not intervals: 7 /
         // 300 = 0.0233.
         for (int i = 0; i < 7; ++i) r.labelAges[static_cast<std::size_t>(i * 40)] = 80;
     },
     {"label age anomaly ratio 0.023 exceeds 0.020"}, {}},
    {"ContinuousLabelDelay",
     [](Recording& r) {
         r.times = captureTimes(3000, 30);
         r.labelAges = ages(3000, 10);
         // 30 / 3000 = 0.010 is a ratio that passes, which leaves the run itself as the one issue.
         for (int i = 0; i < 30; ++i) r.labelAges[static_cast<std::size_t>(500 + i)] = 80;
     },
     {"continuous label delay lasted at least 30 frames"}, {}},
    {"TenDroppedOfAThousandOnlyWarns",
     [](Recording& r) {
         r.times = captureTimes(990, 30);
         r.labelAges = ages(990, 10);
         // The ratio divides by captured plus dropped frames: 10 / (990 + 10) = 0.010 does not
         // exceed the limit.
         r.dropped = 10;
         r.droppedStreak = 3;
     },
     {}, {"10 isolated dropped camera frames (0.010)"}},
    {"ElevenDroppedIsAnIssue",
     [](Recording& r) {
         r.times = captureTimes(990, 30);
         r.labelAges = ages(990, 10);
         // 11 / (990 + 11) = 0.01099 is the first count over the limit.
         r.dropped = 11;
         r.droppedStreak = 3;
     },
     {"dropped camera frame ratio 0.011 exceeds 0.010"}, {}},
    {"DroppedRunOfThirty",
     [](Recording& r) {
         r.times = captureTimes(3000, 30);
         r.labelAges = ages(3000, 10);
         // 30 / 3030 = 0.0099 passes as a ratio, so it is the run of one second that fails the
         // recording.
         r.dropped = 30;
         r.droppedStreak = 30;
     },
     {"continuous camera frame drops lasted at least 30 frames"}, {}},
    {"DroppedRunOfTwentyNineOnlyWarns",
     [](Recording& r) {
         r.times = captureTimes(3000, 30);
         r.labelAges = ages(3000, 10);
         r.dropped = 29;
         r.droppedStreak = 29;
     },
     {}, {"29 isolated dropped camera frames (0.010)"}},
    {"NegativeDroppedCountsAreZero",
     [](Recording& r) {
         r.dropped = -4;
         r.droppedStreak = -100;
     },
     {}, {}},
    {"SlightlyNegativeLabelAgeIsAccepted", [](Recording& r) { r.labelAges[3] = -0.0005; }, {}, {}},
    {"NegativeLabelAge", [](Recording& r) { r.labelAges[3] = -0.002; },
     {"negative label age -0.002ms indicates a future target"}, {}},
    {"LabelAgeCountMismatch", [](Recording& r) { r.labelAges.pop_back(); },
     {"label age count (299) != captured frame count (300)"}, {}},
    {"OneFrame",
     [](Recording& r) {
         // One frame has no interval. The count mismatch is still reported, ahead of the message
         // about too few frames.
         r.times = {1.0};
         r.labelAges = {};
     },
     {"label age count (0) != captured frame count (1)", "not enough captured frames to validate frame rate"}, {}},
    {"NoTargetRate", [](Recording& r) { r.fps = 0; }, {"not enough captured frames to validate frame rate"}, {}},
    {"IssuesComeInTheirOrder",
     [](Recording& r) {
         // The zero gap repeats a time and the 1.5 s gap is an interruption; 299 intervals over
         // 297 / 30 + 1.5 = 11.4 s are 26.228 fps.
         r.times = captureTimes(300, 30, {{10, 0.0}, {100, 1.5}});
         r.labelAges.pop_back();
         for (int i = 0; i < 10; ++i) r.labelAges[static_cast<std::size_t>(i * 20)] = 80;
         // Index 7 is not a multiple of 20, so this leaves the ten late labels alone: 10 of the
         // 299 remaining ages are 0.033.
         r.labelAges[7] = -1;
         // 40 / (300 + 40) = 0.118.
         r.dropped = 40;
     },
     {"label age count (299) != captured frame count (300)", "camera timestamps are not strictly increasing",
      "actual FPS 26.228 is outside 30.000 ± 1.500", "camera interruption lasted 1500.0ms",
      "label age anomaly ratio 0.033 exceeds 0.020", "dropped camera frame ratio 0.118 exceeds 0.010",
      "negative label age -1.000ms indicates a future target"},
     {}},
};

}  // namespace

// Vectors compare element by element, so the order of messages counts. passed has to be true
// exactly when there are no issues, whatever the warnings say.
TEST_P(Gate, ReportsExactlyTheseIssuesAndWarnings) {
    Recording recording;
    GetParam().change(recording);
    const CaptureQuality quality = judge(recording);
    EXPECT_EQ(quality.issues, GetParam().issues);
    EXPECT_EQ(quality.warnings, GetParam().warnings);
    EXPECT_EQ(quality.passed, GetParam().issues.empty());
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Thresholds, Gate, testing::ValuesIn(gateCases),
                         [](const testing::TestParamInfo<GateCase>& c) { return std::string(c.param.name); });

TEST(CaptureQualityGate, MeasuresASteadyRecording) {
    const CaptureQuality quality = judge(Recording{});
    EXPECT_TRUE(quality.passed);
    ASSERT_TRUE(quality.actualFPS);
    EXPECT_NEAR(*quality.actualFPS, 30, 1e-9);
    // The times are summed up from 100.0, so their differences carry rounding errors and need a
    // tolerance.
    EXPECT_NEAR(*quality.maximumFrameInterval, 1.0 / 30, 1e-9);
    EXPECT_EQ(quality.maximumLabelAgeMilliseconds, 10);
    EXPECT_EQ(quality.abnormalFrameIntervalCount, 0);
    EXPECT_EQ(quality.droppedFrameFraction, 0);
}

TEST(CaptureQualityGate, MeasuresAnomaliesAndDrops) {
    Recording r;
    // Gaps 10 and 11 touch and 200 stands alone: three abnormal intervals with a longest run of
    // two.
    r.times = captureTimes(300, 30, {{10, 0.1}, {11, 0.1}, {200, 0.2}});
    r.labelAges[0] = 90;
    // The late labels are the first and the last, so they form no run and the longest streak stays
    // 1.
    r.labelAges[299] = 95;
    r.dropped = 3;
    r.droppedStreak = 2;
    const CaptureQuality quality = judge(r);
    EXPECT_EQ(quality.abnormalFrameIntervalCount, 3);
    EXPECT_DOUBLE_EQ(quality.abnormalFrameIntervalFraction, 3.0 / 299);
    EXPECT_EQ(quality.longestAbnormalFrameIntervalStreak, 2);
    EXPECT_EQ(quality.abnormalLabelAgeCount, 2);
    EXPECT_DOUBLE_EQ(quality.abnormalLabelAgeFraction, 2.0 / 300);
    EXPECT_EQ(quality.longestAbnormalLabelAgeStreak, 1);
    EXPECT_EQ(quality.maximumLabelAgeMilliseconds, 95);
    EXPECT_NEAR(*quality.maximumFrameInterval, 0.2, 1e-9);
    EXPECT_EQ(quality.droppedFrameCount, 3);
    EXPECT_DOUBLE_EQ(quality.droppedFrameFraction, 3.0 / 303);
    EXPECT_EQ(quality.longestDroppedFrameStreak, 2);
    // The rate is intervals over span, 299 and not 300 for 300 frames.
    const double span = r.times.back() - r.times.front();
    EXPECT_DOUBLE_EQ(*quality.actualFPS, 299 / span);
}

// With one frame the interval and rate stay empty, while label age and drops are still measured: 5
// / (1 + 5), and a streak of -3 becomes 0. That ratio is far over 0.01 but is not judged, so the
// single issue remains.
TEST(CaptureQualityGate, TooFewFramesLeaveMeasurementsAbsentButKeepDropsAndLabelAge) {
    const CaptureQuality quality =
        CaptureQualityGate::evaluate({1.0}, {12.0}, 30, 0.05, 2, 2, 5, -3, 0.02, 0.01, 1.0, 1.0);
    EXPECT_EQ(quality.issues, Texts{"not enough captured frames to validate frame rate"});
    EXPECT_FALSE(quality.actualFPS);
    EXPECT_FALSE(quality.maximumFrameInterval);
    EXPECT_EQ(quality.maximumLabelAgeMilliseconds, 12.0);
    EXPECT_EQ(quality.droppedFrameCount, 5);
    EXPECT_DOUBLE_EQ(quality.droppedFrameFraction, 5.0 / 6);
    EXPECT_EQ(quality.longestDroppedFrameStreak, 0);
    EXPECT_TRUE(quality.warnings.empty());
    EXPECT_FALSE(quality.passed);

    // With nothing captured and nothing dropped the fraction is 0 and not the result of 0 / 0.
    const CaptureQuality nothing = CaptureQualityGate::evaluate({}, {}, 30, 0.05, 2, 2, 0, 0, 0.02, 0.01, 1.0, 1.0);
    EXPECT_EQ(nothing.droppedFrameFraction, 0);
    EXPECT_FALSE(nothing.maximumLabelAgeMilliseconds);
}

// Three frames are enough to measure, but a span of 0 would mean dividing by zero; the order of
// the times is then the only complaint.
TEST(CaptureQualityGate, EqualTimesGiveNoRateAndNoRateIssue) {
    const CaptureQuality quality = CaptureQualityGate::evaluate({2.0, 2.0, 2.0}, {1, 1, 1}, 30, 0.05, 2, 2, 0, 0,
                                                                0.02, 0.01, 1.0, 1.0);
    EXPECT_FALSE(quality.actualFPS);
    EXPECT_EQ(quality.issues, Texts{"camera timestamps are not strictly increasing"});
}

// The preflight asks the rule on its own; it must say what evaluate says.
TEST(CaptureQualityGate, TheFrameRateRuleAgreesWithTheVerdict) {
    for (const double rate : {13.6, 28.4, 28.5, 29.0, 30.0, 31.4, 31.6, 60.0}) {
        SCOPED_TRACE(rate);
        Recording r;
        r.times = captureTimes(300, rate);
        const CaptureQuality quality = judge(r);
        ASSERT_TRUE(quality.actualFPS);
        // Looks for the rate message by its prefix, since passed may be false for another reason:
        // at 13.6 fps each interval is 0.0735 s, over the 0.0667 s limit.
        const bool flagged = std::any_of(quality.issues.begin(), quality.issues.end(), [](const std::string& issue) {
            return issue.rfind("actual FPS ", 0) == 0;
        });
        // The measured rate goes in, not the nominal one. Rounding can put 28.5 a hair to either
        // side of its bound, and both answers must then fall on the same side.
        EXPECT_EQ(CaptureQualityGate::frameRateWithinTolerance(*quality.actualFPS, 30, 0.05), !flagged);
    }
    EXPECT_TRUE(CaptureQualityGate::frameRateWithinTolerance(28.5, 30, 0.05)) << "the bound itself passes";
    EXPECT_FALSE(CaptureQualityGate::frameRateWithinTolerance(29.9, 30, -1)) << "a negative tolerance is none";
}

// With limits of zero a single anomaly is enough: 1 / 299 for intervals and 1 / 301 for drops both
// print as 0.003. The -3 seconds for a continuous run add no issue of their own, although the runs
// here have length 1.
TEST(CaptureQualityGate, NegativeLimitsAreTreatedAsZero) {
    Recording r;
    r.times = captureTimes(300, 30, {{4, 0.07}});
    const CaptureQuality quality = CaptureQualityGate::evaluate(r.times, r.labelAges, 30, -1, 2, 2, 1, 1, -0.5, -0.5,
                                                                -3, 1.0);
    EXPECT_EQ(quality.issues,
              (Texts{"actual FPS 29.890 is outside 30.000 ± 0.000", "frame interval anomaly ratio 0.003 exceeds 0.000",
                     "dropped camera frame ratio 0.003 exceeds 0.000"}));
}

TEST(CaptureQualityGate, ContinuousLimitFollowsTheTargetRate) {
    // At 60 fps a second of anomalies is 60 frames; half a second rounds up.
    Recording r;
    r.fps = 60;
    r.times = captureTimes(6000, 60);
    r.labelAges = ages(6000, 5);
    r.dropped = 45;
    r.droppedStreak = 45;
    // 0.74 * 60 = 44.4 rounds up to 45, which the run of 45 reaches.
    CaptureQuality quality = CaptureQualityGate::evaluate(r.times, r.labelAges, 60, 0.05, 2, 2, r.dropped,
                                                          r.droppedStreak, 0.02, 0.01, 0.74, 1.0);
    EXPECT_EQ(quality.issues, Texts{"continuous camera frame drops lasted at least 45 frames"});
    // 0.76 * 60 = 45.6 rounds up to 46, one more than the run, so only the warning with 45 / 6045
    // = 0.007 is left.
    quality = CaptureQualityGate::evaluate(r.times, r.labelAges, 60, 0.05, 2, 2, r.dropped, r.droppedStreak, 0.02, 0.01,
                                           0.76, 1.0);
    EXPECT_EQ(quality.issues, Texts{});
    EXPECT_EQ(quality.warnings, Texts{"45 isolated dropped camera frames (0.007)"});
}
