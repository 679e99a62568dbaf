/*
 * Builds collection plans with TargetGenerator and checks their frames against worked examples and
 * general rules. The configuration's seed determines the draws, so each test sets up a
 * CollectionConfig, adjusts it where needed, calls buildPlan for a mode and reads the resulting
 * frames in playing order. Fixed expectations cover frame counts, recipe variants, leg lengths and
 * exact positions; the rules cover countdowns, validity, progress, speed and repeatability. At the
 * defaults used here a countdown lasts 90 frames and a grid or random point 75, at 30 frames per
 * second, and many of the numbers below follow from that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DivorMacCore/Protocol/TargetGenerator.h"

namespace {

using Counts = std::map<std::string, int>;
using Runs = std::vector<std::pair<std::string, int>>;

// Consecutive frames with the same phase, as (phase, length).
Runs phaseRuns(const CollectionPlan& plan) {
    // Only neighbouring frames are merged, so a phase that comes back later starts a new run. The
    // single grid point case relies on this: its countdown and its point each appear twice.
    Runs runs;
    for (const TargetFrame& frame : plan.frames) {
        if (!runs.empty() && runs.back().first == frame.phase) {
            ++runs.back().second;
        } else {
            runs.emplace_back(frame.phase, 1);
        }
    }
    return runs;
}

// A seed, a mode and a change to the defaults, with the plan features that must result. The
// expectations can be left empty, and the test below decides from that what to compare.
struct WorkedExample {
    std::string name;
    std::uint64_t seed;
    std::string mode;
    // Applied to the configuration after seeding and before the generator is made. It must hold a
    // callable, since an empty std::function throws when it is called.
    std::function<void(CollectionConfig&)> adjust;
    Counts modeFrameCounts;
    std::vector<std::uint64_t> variantIDs;
    Runs phases;  // empty: not checked
};

// The legs of one round in playing order. Apart from the 90 countdown frames the lengths add up to
// 1967, the pursuit count the same example expects. Shapes are joined by connecting legs, and a
// last one leads away from the final shape.
const Runs seedOnePursuitRound = {
    {"pursuit_countdown", 90},
    {"pursuit_connect_vertical", 53},
    {"pursuit_vertical_bottom_outbound", 139},
    {"pursuit_vertical_bottom_return", 139},
    {"pursuit_connect_diagonal", 117},
    {"pursuit_diagonal_top_right_outbound", 148},
    {"pursuit_diagonal_top_right_return", 148},
    {"pursuit_connect_figure8", 75},
    {"pursuit_figure8_vertical_top_first_right", 408},
    {"pursuit_connect_circle", 40},
    {"pursuit_circle_clockwise_from_right", 277},
    {"pursuit_connect_horizontal", 92},
    {"pursuit_horizontal_left_outbound", 139},
    {"pursuit_horizontal_left_return", 139},
    {"pursuit_connect_finish", 53},
};

// Leaves the defaults as they are, for examples that need no change.
const auto keep = [](CollectionConfig&) {};

// Defined after the run list and the no-op because it copies both during static initialisation,
// which goes from top to bottom within a file. The default grid is 2 rounds of 25 points at 75
// frames, 3750, with two countdowns of 90. Random is 35 points at 75 frames, 2625. A full plan has
// four countdowns, 360 frames, and three of them, 270, once the pursuit rounds are gone.
const std::vector<WorkedExample> workedExamples = {
    {"GridDefaults", 1, "grid", keep, {{"countdown", 180}, {"grid", 3750}}, {}, {}},
    {"GridDefaultsOtherSeed", 77, "grid", keep, {{"countdown", 180}, {"grid", 3750}}, {}, {}},
    {"RandomDefaults", 1, "random", keep, {{"countdown", 90}, {"random", 2625}}, {}, {}},
    {"PursuitSeedOne", 1, "pursuit", keep, {{"countdown", 90}, {"pursuit", 1967}}, {170266}, seedOnePursuitRound},
    {"PursuitSeedZero", 0, "pursuit", keep, {}, {104729}, {}},
    {"PursuitSecondRound", 1, "pursuit", [](CollectionConfig& c) { c.pursuitRounds = 2; }, {}, {170266, 538905}, {}},
    {"FullSeedOne",
     1,
     "full",
     keep,
     {{"countdown", 360}, {"grid", 3750}, {"pursuit", 1967}, {"random", 2625}},
     {170266},
     {}},
    {"FullWithoutPursuitRounds",
     1,
     "full",
     [](CollectionConfig& c) { c.pursuitRounds = 0; },
     {{"countdown", 270}, {"grid", 3750}, {"random", 2625}},
     {},
     {}},
    {"SingleGridPoint",
     1,
     "grid",
     [](CollectionConfig& c) { c.gridRows = c.gridCols = 1; },
     {{"countdown", 180}, {"grid", 150}},
     {},
     {{"grid_countdown", 90}, {"grid_point_0", 75}, {"grid_countdown", 90}, {"grid_point_0", 75}}},
    {"ZeroCountdownStillCounts",
     1,
     "random",
     [](CollectionConfig& c) { c.countdownSeconds = 0; },
     {{"countdown", 1}, {"random", 2625}},
     {},
     {}},
    {"NoRandomPoints",
     1,
     "random",
     [](CollectionConfig& c) { c.randomPoints = 0; },
     {{"countdown", 90}},
     {},
     {{"random_countdown", 90}}},
    {"CapitalModeIsNotAMode", 1, "Grid", keep, {}, {}, {}},
    {"EmptyModeIsNotAMode", 1, "", keep, {}, {}, {}},
};

// Shows the example's name in failure messages; GoogleTest could not print the stored function in
// a useful way.
void PrintTo(const WorkedExample& example, std::ostream* out) { *out << example.name; }

class TargetGeneratorWorkedExamples : public testing::TestWithParam<WorkedExample> {};

}  // namespace

TEST_P(TargetGeneratorWorkedExamples, FrameCountsVariantsAndLegs) {
    const WorkedExample& example = GetParam();
    // The generator gets the configuration only once it is adjusted, so the changes are in place
    // before the first draw.
    CollectionConfig config(example.seed);
    example.adjust(config);
    const CollectionPlan plan = TargetGenerator(config).buildPlan(example.mode);

    EXPECT_EQ(plan.mode, example.mode);
    EXPECT_EQ(plan.seed, example.seed);
    EXPECT_EQ(plan.nominalFPS, 30);
    // Empty counts are ambiguous. With variant ids present they mean "not checked", as for pursuit
    // with seed 0; with none they are a real expectation, as for the mode "Grid", whose plan must
    // contain no frames.
    if (!example.modeFrameCounts.empty() || example.variantIDs.empty()) {
        EXPECT_EQ(plan.modeFrameCounts(), example.modeFrameCounts);
    }
    std::vector<std::uint64_t> variants;
    for (const PursuitRecipe& recipe : plan.pursuitRecipes) variants.push_back(recipe.variantID);
    // Order matters: with two rounds the first id must equal that of the one-round plan, 170266,
    // so a further round leaves the first one unchanged.
    EXPECT_EQ(variants, example.variantIDs);
    if (!example.phases.empty()) {
        Runs runs = phaseRuns(plan);
        EXPECT_EQ(runs, example.phases);
    }
}

// The names are used unchanged as test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Plans, TargetGeneratorWorkedExamples, testing::ValuesIn(workedExamples),
                         [](const testing::TestParamInfo<WorkedExample>& example) { return example.param.name; });

TEST(TargetGenerator, PositionsAreBitExactForAFixedSeed) {
    // Reference values from an independent implementation of the same draws.
    struct Case {
        std::uint64_t seed;
        const char* mode;
        const char* phase;
        double x;
        double y;
    };
    // The first two entries are the start of the visiting order for seed 1 in the next test. Point
    // 14 is row 2, column 4, so x is 0.95 and y is 0.5; point 18 is row 3, column 3, so both are
    // 0.725.
    const std::vector<Case> cases = {
        {1, "grid", "grid_point_0", 0x1.e666666666667p-1, 0.5},
        {1, "grid", "grid_point_1", 0x1.7333333333334p-1, 0x1.7333333333334p-1},
        {1, "random", "random_point_0", 0x1.1eabec435d044p-1, 0x1.71419888ea014p-1},
        {1, "random", "random_point_34", 0x1.1f8b918ab0c38p-1, 0x1.439d52101f7a0p-3},
        // The grid shuffles before it have advanced the shared source.
        {1, "full", "random_point_0", 0x1.b586f05a3bc9bp-1, 0x1.be2ae9a17d128p-1},
        {1, "full", "random_point_34", 0x1.e1179f37f852cp-1, 0x1.a8da696d0b06bp-2},
        {0, "random", "random_point_0", 0x1.b0a12ecddd9c1p-1, 0x1.c0e56d7fdfceap-2},
        {UINT64_MAX, "random", "random_point_34", 0x1.9e6d08ee1083ap-1, 0x1.c5545982d1d36p-1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.seed) + " " + c.phase);
        const CollectionPlan plan = TargetGenerator(CollectionConfig(c.seed)).buildPlan(std::string(c.mode));
        // Takes the first frame of the phase.
        const auto at = std::find_if(plan.frames.begin(), plan.frames.end(),
                                     [&](const TargetFrame& f) { return f.phase == c.phase; });
        // Stops here if the phase is missing, because the iterator is dereferenced next.
        ASSERT_NE(at, plan.frames.end());
        // Exact equality on purpose: a change in the order of the arithmetic can alter the last
        // bit and would make plans differ between implementations.
        EXPECT_EQ(at->targetX, c.x);
        EXPECT_EQ(at->targetY, c.y);
    }
}

TEST(TargetGenerator, GridVisitsEveryPointOncePerRoundInASeededOrder) {
    // Point numbers are row * 5 + column, in visiting order of the first round.
    const std::vector<std::pair<std::uint64_t, std::vector<int>>> orders = {
        {1, {14, 18, 24, 12, 13, 20, 22, 16, 3, 21, 7, 19, 17, 11, 1, 10, 9, 23, 6, 2, 5, 15, 8, 0, 4}},
        {0, {22, 11, 2, 24, 6, 1, 9, 20, 12, 3, 15, 21, 18, 19, 5, 7, 10, 23, 13, 4, 8, 17, 16, 14, 0}},
    };
    // The five grid coordinates, 0.225 apart; they serve for rows and columns alike.
    const std::vector<double> lines = {0.05, 0.275, 0.5, 0.725, 0.95};
    for (const auto& [seed, expectedOrder] : orders) {
        SCOPED_TRACE(seed);
        const CollectionPlan plan = TargetGenerator(CollectionConfig(seed)).buildPlan(std::string("grid"));
        std::map<int, std::vector<int>> visits;  // round -> point numbers
        std::string lastPhase;
        for (const TargetFrame& frame : plan.frames) {
            // Only the first frame of each fixation is of interest. The phase is recorded for
            // skipped frames as well, so a countdown between rounds separates two visits even if
            // they carry the same phase name.
            if (frame.mode != "grid" || frame.phase == lastPhase) {
                lastPhase = frame.phase;
                continue;
            }
            lastPhase = frame.phase;
            // Minus one stands for "on no grid line" and fails the assertions below instead of
            // producing a false point number.
            int row = -1;
            int column = -1;
            for (int i = 0; i < 5; ++i) {
                // The tolerance absorbs rounding in the computed positions and is far smaller than
                // the spacing of the lines.
                if (std::abs(frame.targetY - lines[static_cast<std::size_t>(i)]) < 1e-12) row = i;
                if (std::abs(frame.targetX - lines[static_cast<std::size_t>(i)]) < 1e-12) column = i;
            }
            ASSERT_GE(row, 0);
            ASSERT_GE(column, 0);
            // Row 2 and column 4 give 2 * 5 + 4 = 14.
            visits[frame.roundNumber].push_back(row * 5 + column);
        }
        ASSERT_EQ(visits.size(), 2u);
        EXPECT_EQ(visits[1], expectedOrder);
        for (auto& [round, points] : visits) {
            std::set<int> distinct(points.begin(), points.end());
            // 25 visits and 25 distinct numbers together mean that each point is visited exactly
            // once; either count alone would let a repeat or a gap through.
            EXPECT_EQ(points.size(), 25u);
            EXPECT_EQ(distinct.size(), 25u);
        }
        EXPECT_NE(visits[1], visits[2]) << "each round draws its own order";
    }
}

TEST(TargetGenerator, CountdownFramesCountDownAndAreNeverValid) {
    const CollectionPlan plan = TargetGenerator(CollectionConfig(5)).buildPlan(std::string("random"));
    // Three seconds at 30 frames per second. The number shown drops after each full second: frames
    // 0 to 29 show 3, 30 to 59 show 2 and 60 to 89 show 1.
    for (int i = 0; i < 90; ++i) {
        const TargetFrame& frame = plan.frames[static_cast<std::size_t>(i)];
        const int expected = i < 30 ? 3 : (i < 60 ? 2 : 1);
        EXPECT_EQ(frame.countdownValue, expected) << i;
        EXPECT_FALSE(frame.isValid);
        EXPECT_EQ(frame.mode, "countdown");
        EXPECT_EQ(frame.phase, "random_countdown");
        EXPECT_EQ(frame.targetX, 0.5);
        EXPECT_EQ(frame.secondsSinceChange, i / 30.0);
        // Progress counts the current frame, so it starts at 1/90 and reaches exactly 1 on the
        // last frame, whereas the elapsed time starts at 0.
        EXPECT_EQ(frame.progress, (i + 1) / 90.0);
    }
    // Frame 90 is the first one after the countdown and must have no number at all, not a zero.
    EXPECT_FALSE(plan.frames[90].countdownValue.has_value());

    CollectionConfig zero(5);
    // A countdown of zero seconds still yields one frame, which shows 1 and is complete at once,
    // so its progress is 1/1.
    zero.countdownSeconds = 0;
    const CollectionPlan short_ = TargetGenerator(zero).buildPlan(std::string("random"));
    EXPECT_EQ(short_.frames[0].countdownValue, 1);
    EXPECT_EQ(short_.frames[0].progress, 1.0);
}

TEST(TargetGenerator, FixationValidityFollowsTheTransitionDiscard) {
    struct Case {
        const char* name;
        double discard;
        int invalidPerPoint;
    };
    // The counts are seconds times 30: 0.5 s discards 15 frames and 2.5 s discards 75, the whole
    // fixation, so a point can end up without a single valid frame.
    const std::vector<Case> cases = {{"default", 0.5, 15}, {"none", 0, 0}, {"whole fixation", 2.5, 75}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectionConfig config(9);
        config.transitionDiscard = c.discard;
        config.randomPoints = 2;
        const CollectionPlan plan = TargetGenerator(config).buildPlan(std::string("random"));
        std::map<std::string, int> invalid;
        for (const TargetFrame& frame : plan.frames) {
            if (frame.mode == "random" && !frame.isValid) ++invalid[frame.phase];
        }
        // Indexing the map creates a zero for a point with no invalid frames, which is what the
        // "none" case expects.
        for (const char* point : {"random_point_0", "random_point_1"}) EXPECT_EQ(invalid[point], c.invalidPerPoint);
    }
}

TEST(TargetGenerator, SegmentFramesCarryRoundAndProgress) {
    const CollectionPlan plan = TargetGenerator(CollectionConfig(3)).buildPlan(std::string("full"));
    std::vector<std::string> segmentOrder;
    for (const TargetFrame& frame : plan.frames) {
        if (frame.mode == "countdown") continue;
        // Records a mode only when it changes. Countdowns are skipped above, so the two grid
        // rounds merge into one entry.
        if (segmentOrder.empty() || segmentOrder.back() != frame.mode) segmentOrder.push_back(frame.mode);
        EXPECT_GT(frame.progress, 0.0);
        EXPECT_LE(frame.progress, 1.0);
    }
    EXPECT_EQ(segmentOrder, (std::vector<std::string>{"grid", "pursuit", "random"}));
    // The last frame of each round closes it.
    for (std::size_t i = 0; i + 1 < plan.frames.size(); ++i) {
        const TargetFrame& frame = plan.frames[i];
        // A target frame followed by a countdown is the last of its round. The bound i + 1 keeps
        // the look-ahead inside the list, so the final frame is checked on its own after the loop.
        if (frame.mode != "countdown" && plan.frames[i + 1].mode == "countdown") {
            EXPECT_EQ(frame.progress, 1.0) << i;
        }
    }
    EXPECT_EQ(plan.frames.back().progress, 1.0);
    // The last frame belongs to the single random round and the first to the two grid rounds: the
    // total is per segment, not per plan.
    EXPECT_EQ(plan.frames.back().totalRounds, 1);
    EXPECT_EQ(plan.frames.front().totalRounds, 2);
}

TEST(TargetGenerator, PursuitNeverOutrunsTheSpeedLimit) {
    // Many recipes, every extent and pace; the easing's steepest slope is what
    // the leg durations allow for.
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        // Spreads 40 loop values over distant seeds: 3, 7922, 15841 and so on. With three rounds
        // each, 120 recipes are tried.
        CollectionConfig config(seed * 7919 + 3);
        config.pursuitRounds = 3;
        const CollectionPlan plan = TargetGenerator(config).buildPlan(std::string("pursuit"));
        // The small margin is for rounding only; the limit itself has no allowance, unlike in the
        // session validator's check.
        EXPECT_LE(plan.maximumPursuitSpeed(), config.pursuitSpeedLimit + 1e-9) << seed;
        for (const TargetFrame& frame : plan.frames) {
            EXPECT_TRUE(frame.mode == "countdown" || frame.isValid);
            // The bounds are wider than the 0.1 to 0.9 of the worked example for seed 1, since
            // other recipes may use a larger extent.
            EXPECT_GE(frame.targetX, 0.06 - 1e-12);
            EXPECT_LE(frame.targetX, 0.94 + 1e-12);
        }
    }
}

TEST(TargetGenerator, ShapesStartWhereTheRecipeSaysAndRoundsEndAtTheCentre) {
    const CollectionPlan plan = TargetGenerator(CollectionConfig(1)).buildPlan(std::string("pursuit"));
    std::map<std::string, std::pair<double, double>> firstPosition;
    // emplace leaves an existing key alone, so the map keeps the first frame of each phase
    // although later frames are offered too.
    for (const TargetFrame& frame : plan.frames) firstPosition.emplace(frame.phase, std::pair{frame.targetX, frame.targetY});
    // A return leg starts at the end opposite to its outbound leg: the bottom-first vertical goes
    // out from y 0.9 and comes back from 0.1. The finishing connection starts where the horizontal
    // return ended, at x 0.1.
    const std::vector<std::pair<std::string, std::pair<double, double>>> starts = {
        {"pursuit_vertical_bottom_outbound", {0.5, 0.9}},
        {"pursuit_vertical_bottom_return", {0.5, 0.1}},
        {"pursuit_diagonal_top_right_outbound", {0.9, 0.1}},
        {"pursuit_diagonal_top_right_return", {0.1, 0.9}},
        {"pursuit_figure8_vertical_top_first_right", {0.5, 0.5}},
        {"pursuit_circle_clockwise_from_right", {0.8, 0.5}},
        {"pursuit_horizontal_left_outbound", {0.1, 0.5}},
        {"pursuit_horizontal_left_return", {0.9, 0.5}},
        {"pursuit_connect_finish", {0.1, 0.5}},
    };
    for (const auto& [phase, position] : starts) {
        SCOPED_TRACE(phase);
        // Must come before the lookups by index, which would add a missing phase at (0, 0) and
        // report a misleading position.
        ASSERT_TRUE(firstPosition.contains(phase));
        EXPECT_NEAR(firstPosition[phase].first, position.first, 1e-12);
        EXPECT_NEAR(firstPosition[phase].second, position.second, 1e-12);
    }
    // The last connection brings the target back to the middle, where the countdown frames also
    // show it.
    EXPECT_NEAR(plan.frames.back().targetX, 0.5, 1e-12);
    EXPECT_NEAR(plan.frames.back().targetY, 0.5, 1e-12);

    // A vertical figure eight whose first branch is "top" and first direction
    // "right" goes up and to the right first.
    const auto eight = std::find_if(plan.frames.begin(), plan.frames.end(), [](const TargetFrame& f) {
        return f.phase == "pursuit_figure8_vertical_top_first_right";
    });
    // y grows downwards, so "up" means less than 0.5. Ten frames in is well inside the 408 frames
    // of this leg and late enough to have left the centre.
    EXPECT_LT((eight + 10)->targetY, 0.5);
    EXPECT_GT((eight + 10)->targetX, 0.5);
}

TEST(TargetGenerator, ARecipeStartingWithTheFigureEightHasNoLeadingConnection) {
    const CollectionPlan plan = TargetGenerator(CollectionConfig(0)).buildPlan(std::string("pursuit"));
    // Confirms that seed 0 really draws the figure eight first; without that the next check would
    // be meaningless.
    ASSERT_EQ(plan.pursuitRecipes.front().order.front(), PursuitShape::figureEight);
    // Frame 90 follows the countdown directly. rfind with position 0 can match only at the start,
    // so it tests for a prefix. The figure eight begins at the centre, where the target already
    // is, so no connection is needed.
    EXPECT_EQ(plan.frames[90].phase.rfind("pursuit_figure8_", 0), 0u) << plan.frames[90].phase;
}

TEST(TargetGenerator, ASpeedLimitOfZeroMovesSlowlyInsteadOfDividingByZero) {
    CollectionConfig config(1);
    config.pursuitSpeedLimit = 0;
    const CollectionPlan plan = TargetGenerator(config).buildPlan(std::string("pursuit"));
    // The first leg covers 0.4 units at 0.01 / 1.15 units per second (a slow
    // pace): 69 seconds, 2,071 frame intervals.
    EXPECT_EQ(phaseRuns(plan)[1], (std::pair<std::string, int>{"pursuit_connect_vertical", 2072}));
    // A limit of zero is treated as 0.01 units per second, which is therefore the bound for the
    // measured speed.
    EXPECT_LE(plan.maximumPursuitSpeed(), 0.01 + 1e-12);
}

TEST(TargetGenerator, TheSameConfigurationGivesTheSamePlan) {
    CollectionConfig config(424242);
    config.pursuitRounds = 2;
    // One generator builds each plan below. It is const, and a second call must start again from
    // the seed instead of continuing the earlier draws.
    const TargetGenerator generator(config);
    const CollectionPlan a = generator.buildPlan();
    const CollectionPlan b = generator.buildPlan();
    // Calling buildPlan without a mode gives the full plan.
    EXPECT_EQ(a.mode, "full");
    EXPECT_EQ(a.frames, b.frames);
    EXPECT_EQ(a.pursuitRecipes, b.pursuitRecipes);
    // Another mode from the same generator is not disturbed by the plans built before: 90
    // countdown frames and 2625 random ones make 2715.
    EXPECT_EQ(generator.buildPlan(std::string("random")).frames.size(), 2715u);
}
