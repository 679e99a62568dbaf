/*
 * Pins the figures that a collection plan derives from its frames and the target it gives for a
 * moment in time. A seven-frame plan at 10 fps serves several tests, so results can be worked out
 * by hand. Frame counts divided by the rate give durations, neighbouring pursuit frames give the
 * speed, and sampling turns seconds into a frame index, blending between pursuit frames and
 * returning step frames unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DivorMacCore/Protocol/CollectionPlan.h"

namespace {

// secondsSinceChange repeats x, so its interpolated value can be predicted with the same sum as
// targetX. Only countdown frames are invalid and carry a countdown value.
TargetFrame frame(const std::string& mode, double x, double y, int round = 1) {
    TargetFrame f;
    f.mode = mode;
    f.targetX = x;
    f.targetY = y;
    f.roundNumber = round;
    f.totalRounds = 2;
    f.isValid = mode != "countdown";
    f.progress = 0.5;
    f.secondsSinceChange = x;
    f.phase = mode + "_step";
    if (mode == "countdown") f.countdownValue = 3;
    return f;
}

// 10 fps: grid, three pursuit frames of round 1, a countdown, two pursuit
// frames of round 2.
CollectionPlan smallPlan() {
    CollectionPlan plan;
    plan.mode = "full";
    plan.nominalFPS = 10;
    plan.frames = {frame("grid", 0.1, 0.1),          frame("pursuit", 0.2, 0.2),    frame("pursuit", 0.4, 0.6),
                   frame("pursuit", 0.5, 0.6),       frame("countdown", 0.5, 0.5), frame("pursuit", 0.6, 0.6, 2),
                   frame("pursuit", 0.6, 0.7, 2)};
    return plan;
}

}  // namespace

TEST(CollectionPlan, AnEmptyPlanAnswersZeroAndNoSamples) {
    CollectionPlan plan;
    plan.nominalFPS = 30;
    EXPECT_EQ(plan.plannedFrames(), 0);
    EXPECT_EQ(plan.durationSeconds(), 0.0);
    EXPECT_EQ(plan.pursuitDurationSeconds(), 0.0);
    EXPECT_TRUE(plan.modeFrameCounts().empty());
    EXPECT_EQ(plan.maximumPursuitSpeed(), 0.0);
    // The empty plan ends at 0 seconds, so even t = 0 lies outside it.
    for (const double t : {0.0, -0.001, 1.0}) EXPECT_FALSE(plan.sampleAt(t)) << t;
}

TEST(CollectionPlan, Figures) {
    const CollectionPlan plan = smallPlan();
    EXPECT_EQ(plan.plannedFrames(), 7);
    EXPECT_DOUBLE_EQ(plan.durationSeconds(), 0.7);
    // Five pursuit frames at 10 fps: both rounds count, the grid and countdown frames do not.
    EXPECT_DOUBLE_EQ(plan.pursuitDurationSeconds(), 0.5);
    EXPECT_EQ(plan.modeFrameCounts(), (std::map<std::string, int>{{"countdown", 1}, {"grid", 1}, {"pursuit", 5}}));
    // Fastest adjacent step is 0.2/0.4 -> hypot 0.447..., times 10 fps; the jump
    // from 0.5 to 0.6 across the countdown is not a step.
    EXPECT_NEAR(plan.maximumPursuitSpeed(), std::hypot(0.2, 0.4) * 10, 1e-12);
}

TEST(CollectionPlan, MaximumPursuitSpeedOfAnEvenMotion) {
    CollectionPlan plan;
    plan.nominalFPS = 30;
    // Steps of 0.01 at 30 fps make a speed of 0.3 per second.
    for (int i = 0; i < 20; ++i) plan.frames.push_back(frame("pursuit", 0.2 + 0.01 * i, 0.5));
    EXPECT_NEAR(plan.maximumPursuitSpeed(), 0.3, 1e-9);
    plan.frames.resize(1);
    EXPECT_EQ(plan.maximumPursuitSpeed(), 0.0);
}

TEST(CollectionPlan, SamplesAtTheEdgesAndBoundaries) {
    const CollectionPlan plan = smallPlan();
    struct Case {
        const char* name;
        double seconds;
        std::optional<int> index;
        double x;  // expected targetX when sampled
    };
    // Taken from the plan rather than typed as 0.7, so the cases at the end and just below it
    // start from the very same double.
    const double end = plan.durationSeconds();
    // The index is the whole part of seconds times fps: 0.35 gives 3.5 and so frame 3. Time 0 is
    // inside the plan and its end is outside. Infinity and NaN have to be refused before a
    // conversion to an integer, which would be undefined for them.
    const std::vector<Case> cases = {
        {"before the start", -0.001, std::nullopt, 0},
        {"start", 0.0, 0, 0.1},
        {"inside a step frame", 0.05, 0, 0.1},
        // 10 × 0.25 is exactly 2.5: halfway between pursuit frames 2 and 3.
        {"interpolated pursuit", 0.25, 2, 0.45},
        {"boundary has factor zero", 0.5, 5, 0.6},
        {"last pursuit frame before a countdown", 0.35, 3, 0.5},
        {"last frame of the plan", std::nextafter(end, 0.0), 6, 0.6},
        {"end of the plan", end, std::nullopt, 0},
        {"after the end", 5.0, std::nullopt, 0},
        {"infinite", std::numeric_limits<double>::infinity(), std::nullopt, 0},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sample = plan.sampleAt(c.seconds);
        // This assertion is fatal because the code after it dereferences the expected index
        // whenever a sample exists.
        ASSERT_EQ(sample.has_value(), c.index.has_value());
        if (!sample) continue;
        EXPECT_EQ(sample->nominalIndex, *c.index);
        EXPECT_EQ(sample->elapsedSeconds, c.seconds);
        EXPECT_NEAR(sample->frame.targetX, c.x, 1e-12);
    }
}

TEST(CollectionPlan, InterpolationKeepsTheFrameNamesAndMarksItValid) {
    CollectionPlan plan = smallPlan();
    plan.frames[2].isValid = false;
    plan.frames[2].countdownValue = 1;
    plan.frames[3].phase = "next_leg";
    // Halfway between frames 2 and 3. The blended frame is valid and has no countdown value
    // although frame 2 says otherwise, and its phase comes from frame 2, not from the changed
    // frame 3.
    const auto sample = plan.sampleAt(0.25);
    ASSERT_TRUE(sample);
    EXPECT_NEAR(sample->frame.targetY, 0.6, 1e-12);
    EXPECT_NEAR(sample->frame.secondsSinceChange, 0.45, 1e-12);
    EXPECT_TRUE(sample->frame.isValid);
    EXPECT_FALSE(sample->frame.countdownValue);
    EXPECT_EQ(sample->frame.phase, "pursuit_step");
    EXPECT_EQ(sample->frame.roundNumber, 1);

    // Step frames come back unchanged.
    EXPECT_EQ(plan.sampleAt(0.41)->frame, plan.frames[4]);
    EXPECT_EQ(plan.sampleAt(0.0)->frame, plan.frames[0]);
}
