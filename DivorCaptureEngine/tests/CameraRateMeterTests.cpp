/*
 * Checks the frame rate measured over the last second of camera time. Each case is a list of
 * timestamps fed to a fresh meter in order, followed by a single reading, so no real clock is
 * involved. The expected figure is the number of gaps between the frames in that second divided by
 * the time from the first of them to the last.
 */
#include "DivorCaptureEngine/CameraRateMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Camera times from `first`, `fps` apart, `count` of them.
std::vector<double> steady(double first, double fps, int count) {
    std::vector<double> times;
    // Computed from the index and not by repeated adding, so rounding errors do not pile up over
    // long runs.
    for (int i = 0; i < count; ++i) times.push_back(first + i / fps);
    return times;
}

std::vector<double> joined(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct RateCase {
    std::string name;
    std::vector<double> times;
    std::optional<double> rate;  // absent: not measured yet
    // Tight by default, since evenly spaced times give the rate almost exactly; only the jitter
    // case widens it.
    double within = 1e-6;
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class CameraRate : public testing::TestWithParam<RateCase> {};

TEST_P(CameraRate, OverTheLastSecondOfCameraTime) {
    CameraRateMeter meter;
    for (const double time : GetParam().times) meter.add(time);
    const std::optional<double> rate = meter.rateOverLastSecond();
    // No figure and a figure of zero are different answers: OneFrameInTheLastSecond expects 0.
    // Stopping here on a mismatch also keeps the expected value below from being read when absent.
    ASSERT_EQ(rate.has_value(), GetParam().rate.has_value());
    if (rate) {
        EXPECT_NEAR(*rate, *GetParam().rate, GetParam().within);
    }
}

// Thirty frames at 30 fps span only 29/30 s and give no figure; the 31st completes the second with
// 30 gaps. After a restart that second has to fill again, as the 20 frames from 50 on show.
INSTANTIATE_TEST_SUITE_P(
    Cases, CameraRate,
    testing::Values(
        RateCase{"NothingYet", {}, std::nullopt},
        RateCase{"LessThanASecond", steady(100, 30, 30), std::nullopt},
        RateCase{"ASecondAtThirty", steady(100, 30, 31), 30},
        RateCase{"ASlowCamera", steady(100, 13.6, 41), 13.6},
        RateCase{"SixtyForLong", steady(5, 60, 600), 60},
        RateCase{"OlderFramesNoLongerCount", joined(steady(100, 10, 20), steady(102, 30, 31)), 30},
        // Frames at 102.0 and from 102.55 on: six in the last second, 0.95 s apart end to end.
        RateCase{"AStallInTheLastSecond", joined(steady(100, 10, 21), steady(102.55, 10, 5)), 5 / 0.95},
        RateCase{"OneFrameInTheLastSecond", {100, 100.5, 101.6}, 0},
        RateCase{"TimeGoingBackStartsAfresh", joined(steady(100, 30, 60), steady(50, 30, 20)), std::nullopt},
        RateCase{"ATimeOffTheClockStartsAfresh", joined(joined(steady(100, 30, 60), {std::nan("")}), steady(103, 30, 20)),
                 std::nullopt},
        RateCase{"MeasuredAgainASecondLater", joined(steady(100, 30, 60), joined({50}, steady(50.1, 25, 26))), 25},
        // Camera clocks jitter by a few milliseconds; the figure stays.
        RateCase{"Jitter",
                 [] {
                     std::vector<double> times = steady(100, 30, 61);
                     // Moves every second frame 4 ms late and leaves the first and last in place,
                     // so the ends of the run stay exact.
                     for (std::size_t i = 1; i + 1 < times.size(); i += 2) times[i] += 0.004;
                     return times;
                 }(),
                 30, 0.25}),
    [](const testing::TestParamInfo<RateCase>& each) { return each.param.name; });

}  // namespace
