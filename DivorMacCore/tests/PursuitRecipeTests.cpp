/*
 * Pins PursuitRecipe::make, which turns a seed and a round number into a variant ID and the
 * settings that go with it: shape order, starting points, directions, extent and pace. Fixed
 * inputs with exact results come first, then the seeds and rounds that must coincide, then a sweep
 * over 400 rounds for settings that agree with each other. The last test pins the strings that
 * stand for the shapes.
 */
#include <gtest/gtest.h>

#include <set>

#include "DivorMacCore/Protocol/PursuitRecipe.h"

using Shape = PursuitShape;

// These are exact results for one seed and round, so any change to how the variant is chosen or
// split into settings fails here, even if the new recipes are valid in themselves.
TEST(PursuitRecipe, DecodesEveryDigitOfTheVariant) {
    const PursuitRecipe recipe = PursuitRecipe::make(1, 1);
    EXPECT_EQ(recipe.roundNumber, 1);
    EXPECT_EQ(recipe.variantID, 170266u);
    EXPECT_EQ(recipe.order,
              (std::vector<Shape>{Shape::vertical, Shape::diagonal, Shape::figureEight, Shape::circle,
                                  Shape::horizontal}));
    EXPECT_EQ(recipe.horizontalStart, "left");
    EXPECT_EQ(recipe.verticalStart, "bottom");
    EXPECT_EQ(recipe.diagonalStart, "top_right");
    EXPECT_EQ(recipe.circleStart, "right");
    EXPECT_EQ(recipe.circleDirection, "clockwise");
    EXPECT_EQ(recipe.figureEightOrientation, "vertical");
    EXPECT_EQ(recipe.figureEightFirstBranch, "top");
    EXPECT_EQ(recipe.figureEightInitialDirection, "right");
    EXPECT_EQ(recipe.extentProfile, "standard");
    EXPECT_EQ(recipe.extentScale, 1.0);
    EXPECT_EQ(recipe.paceProfile, "slow");
    EXPECT_EQ(recipe.paceScale, 1.15);

    // Another seed in the same round gives another order, so the seed matters from round 1 on.
    EXPECT_EQ(PursuitRecipe::make(0, 1).order,
              (std::vector<Shape>{Shape::figureEight, Shape::vertical, Shape::diagonal, Shape::circle,
                                  Shape::horizontal}));
}

TEST(PursuitRecipe, RoundsBelowTwoShareAVariantAndSeedsWrapAtTheVariantCount) {
    const std::uint64_t n = PursuitRecipe::variantCount;
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{987654321}, UINT64_MAX}) {
        SCOPED_TRACE(seed);
        const PursuitRecipe first = PursuitRecipe::make(seed, 1);
        // The last value is the smallest int, written as a subtraction because 2147483648 does not
        // fit an int literal. Each of these rounds must give the recipe of round 1.
        for (const int round : {0, -1, -2147483647 - 1}) {
            PursuitRecipe other = PursuitRecipe::make(seed, round);
            EXPECT_EQ(other.roundNumber, round);
            // The recipe keeps the round it was asked for, so that field is made equal before the
            // rest is compared.
            other.roundNumber = 1;
            EXPECT_EQ(other, first);
        }
        // Near UINT64_MAX the sum would wrap past 64 bits, and the two seeds would no longer be
        // sure to differ by exactly one variant count.
        if (seed < UINT64_MAX - n) {
            EXPECT_EQ(PursuitRecipe::make(seed + n, 7), PursuitRecipe::make(seed, 7));
        }
    }
    // The largest seed and round together must still give an ID in range, whatever overflows on
    // the way.
    EXPECT_LT(PursuitRecipe::make(UINT64_MAX, 2147483647).variantID, n);
}

TEST(PursuitRecipe, EveryVariantHasAPermutationAndConsistentProfiles) {
    std::set<std::vector<Shape>> orders;
    for (int round = 1; round <= 400; ++round) {
        const PursuitRecipe recipe = PursuitRecipe::make(11, round);
        // Five entries of which five are distinct means that no shape is repeated or left out.
        std::set<Shape> distinct(recipe.order.begin(), recipe.order.end());
        EXPECT_EQ(recipe.order.size(), 5u);
        EXPECT_EQ(distinct.size(), 5u);
        orders.insert(recipe.order);
        // The first branch lies along the figure's axis and the initial direction runs across it:
        // a vertical figure starts at the top or bottom and heads left or right.
        const bool vertical = recipe.figureEightOrientation == "vertical";
        const std::set<std::string> branches = vertical ? std::set<std::string>{"bottom", "top"}
                                                        : std::set<std::string>{"right", "left"};
        const std::set<std::string> directions = vertical ? std::set<std::string>{"right", "left"}
                                                          : std::set<std::string>{"down", "up"};
        EXPECT_TRUE(branches.contains(recipe.figureEightFirstBranch));
        EXPECT_TRUE(directions.contains(recipe.figureEightInitialDirection));
        // Any profile name not listed here is expected to have scale 1.0, so a new profile with
        // another scale must be added to these two lines.
        const double extent = recipe.extentProfile == "compact" ? 0.9 : recipe.extentProfile == "wide" ? 1.1 : 1.0;
        const double pace = recipe.paceProfile == "slow" ? 1.15 : recipe.paceProfile == "fast" ? 0.9 : 1.0;
        EXPECT_EQ(recipe.extentScale, extent);
        EXPECT_EQ(recipe.paceScale, pace);
    }
    // Five shapes have 120 possible orders; seeing more than 100 of them shows that the rounds
    // really vary the order.
    EXPECT_GT(orders.size(), 100u);
}

TEST(PursuitShape, RawValues) {
    const std::vector<std::pair<Shape, const char*>> names = {{Shape::horizontal, "horizontal"},
                                                              {Shape::vertical, "vertical"},
                                                              {Shape::diagonal, "diagonal"},
                                                              {Shape::circle, "circle"},
                                                              {Shape::figureEight, "figure8"}};
    for (const auto& [shape, name] : names) {
        EXPECT_EQ(PursuitShapes::rawValue(shape), name);
        EXPECT_EQ(PursuitShapes::fromRawValue(name), shape);
    }
    // The string for figureEight is "figure8", so the enumerator's own name is refused. Matching
    // is exact in case and spaces.
    for (const char* other : {"figureEight", "Circle", "", "circle "}) {
        EXPECT_FALSE(PursuitShapes::fromRawValue(other).has_value()) << other;
    }
}
