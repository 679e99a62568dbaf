/*
 * Checks that a collection config keeps a seed it is given, draws a varying one when given none,
 * and starts from fixed default settings.
 */
#include <gtest/gtest.h>

#include <set>

#include "DivorMacCore/Protocol/CollectionConfig.h"

TEST(CollectionConfig, GivenSeedsAreKeptExactly) {
    // An explicit zero must survive although drawn seeds are never zero, so zero cannot stand for
    // "no seed given".
    EXPECT_EQ(CollectionConfig(0).randomSeed, 0u);
    EXPECT_EQ(CollectionConfig(UINT64_MAX).randomSeed, UINT64_MAX);
}

TEST(CollectionConfig, DrawnSeedsAreNeverZeroAndVary) {
    std::set<std::uint64_t> seeds;
    for (int i = 0; i < 64; ++i) {
        const std::uint64_t seed = CollectionConfig(std::nullopt).randomSeed;
        EXPECT_NE(seed, 0u);
        seeds.insert(seed);
    }
    // The set drops duplicates, so of 64 draws at most three may be repeats.
    EXPECT_GT(seeds.size(), 60u);
}

TEST(CollectionConfig, Defaults) {
    const CollectionConfig c(1);
    EXPECT_EQ(c.mode, "full");
    EXPECT_EQ(c.headBucket, "center");
    EXPECT_FALSE(c.cameraIndex || c.monitorIndex);
    EXPECT_EQ(c.dataDir, "../dataset_v25_headaware");
    // Two fields in one number: 1920 * 10000 + 1080 = 19201080.
    EXPECT_EQ(c.cameraWidth * 10000 + c.cameraHeight, 19201080);
    EXPECT_EQ(c.cameraFPS, 30);
    EXPECT_EQ(c.gridRows * 10 + c.gridCols, 55);
    EXPECT_DOUBLE_EQ(c.gridMargin, 0.05);
    EXPECT_DOUBLE_EQ(c.fixationDuration, 2.5);
    EXPECT_DOUBLE_EQ(c.transitionDiscard, 0.5);
    EXPECT_DOUBLE_EQ(c.countdownSeconds, 3.0);
    EXPECT_DOUBLE_EQ(c.pursuitDuration, 4.0);
    EXPECT_DOUBLE_EQ(c.pursuitSpeedLimit, 0.4);
    EXPECT_EQ(c.randomPoints, 35);
    EXPECT_DOUBLE_EQ(c.bgChangeInterval, 3.0);
    // One digit per field: 2 grid rounds, 1 pursuit round and 1 random round give 200 + 10 + 1.
    EXPECT_EQ(c.gridRounds * 100 + c.pursuitRounds * 10 + c.randomRounds, 211);
    EXPECT_FALSE(c.timingDiagnostics);
    EXPECT_DOUBLE_EQ(c.fpsToleranceFraction, 0.05);
    EXPECT_DOUBLE_EQ(c.maxFrameIntervalMultiplier, 2.0);
    EXPECT_DOUBLE_EQ(c.maxLabelAgeMultiplier, 2.0);
}
