/*
 * Checks the backgrounds behind the targets: the shared neutral one and the random ones. As
 * random() takes no seed, the tests draw thousands of times and check ranges, shares and the
 * number of distinct colours.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "DivorCaptureEngine/TargetDisplayState.h"

namespace {

std::size_t expectedColourCount(const std::string& type) {
    return (type == "gradient_v" || type == "gradient_h" || type == "split") ? 2u : 1u;
}

}  // namespace

TEST(BackgroundSpec, NeutralIsOneBlackColour) {
    const BackgroundSpec& neutral = BackgroundSpec::neutral();
    EXPECT_EQ(neutral.type, "black");
    ASSERT_EQ(neutral.colors.size(), 1u);
    EXPECT_EQ(neutral.colors.front(), QColor(Qt::black));
    // Both calls must return the same object, not two equal ones.
    EXPECT_EQ(&neutral, &BackgroundSpec::neutral());
}

TEST(BackgroundSpec, RandomDrawsAreWellFormedAndWithinTheirRanges) {
    const std::set<std::string> kinds(BackgroundSpec::kindWords.begin(), BackgroundSpec::kindWords.end());
    for (int i = 0; i < 4000; ++i) {
        const BackgroundSpec spec = BackgroundSpec::random();
        const std::string type = spec.type;
        SCOPED_TRACE(type);
        ASSERT_TRUE(kinds.contains(type));
        // Ends the test on a wrong count, because front() on an empty list below would be
        // undefined.
        ASSERT_EQ(spec.colors.size(), expectedColourCount(type));
        for (const QColor& colour : spec.colors) EXPECT_EQ(colour.alphaF(), 1.0f);
        const QColor& first = spec.colors.front();
        if (type == "white") {
            EXPECT_EQ(first.redF(), first.greenF());
            EXPECT_EQ(first.redF(), first.blueF());
            // The slack covers rounding, as QColor stores a channel in 16 bits.
            EXPECT_GE(first.redF(), 0.92f - 1e-4f);
            EXPECT_LE(first.redF(), 1.0f);
        } else if (type == "solid_color") {
            for (const float channel : {first.redF(), first.greenF(), first.blueF()}) {
                EXPECT_GE(channel, 0.12f - 1e-4f);
                EXPECT_LE(channel, 0.9f + 1e-4f);
            }
        } else if (type == "black") {
            EXPECT_EQ(spec, BackgroundSpec::neutral());
        }
    }
}

TEST(BackgroundSpec, KindsOccurWithTheirShares) {
    // The shares add up to 1. For 0.18 the standard deviation over 40000 draws is about 0.0019, so
    // the 0.012 allowed below is a little over six of them.
    const std::map<std::string, double> shares{{"white", 0.15},      {"light", 0.15},      {"dark_mode", 0.12},
                                               {"solid_color", 0.18}, {"gradient_v", 0.10}, {"gradient_h", 0.10},
                                               {"split", 0.10},       {"black", 0.10}};
    constexpr int draws = 40000;
    std::map<std::string, int> counts;
    for (int i = 0; i < draws; ++i) ++counts[BackgroundSpec::random().type];
    for (const auto& [type, share] : shares) {
        SCOPED_TRACE(type);
        // Six standard deviations at most: a real skew fails, chance does not.
        EXPECT_NEAR(counts[type] / double{draws}, share, 0.012);
    }
}

TEST(BackgroundSpec, LightAndDarkKindsComeFromTheirFixedLists) {
    // Keeps all 16 bits of a channel, so colours that differ only slightly still count as two.
    const auto key = [](const QColor& c) { return c.rgba64(); };
    std::set<quint64> lights;
    std::set<quint64> darks;
    for (int i = 0; i < 3000; ++i) {
        const BackgroundSpec spec = BackgroundSpec::random();
        if (spec.type == "light") lights.insert(key(spec.colors.front()));
        if (spec.type == "dark_mode") darks.insert(key(spec.colors.front()));
    }
    // About 450 draws are light and 360 dark, plenty to meet each listed colour. Colours computed
    // at random would give far more than five and three.
    EXPECT_EQ(lights.size(), 5u);
    EXPECT_EQ(darks.size(), 3u);
}
