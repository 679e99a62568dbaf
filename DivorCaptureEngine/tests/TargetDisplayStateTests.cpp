/*
 * Pins down the state a page starts from before anything is filled in, and the text form of the
 * screen phases. The defaults have to describe a preflight page that can be shown as it is.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "DivorCaptureEngine/TargetDisplayState.h"

TEST(CollectorDisplayState, DefaultIsAnEmptyPreflightPage) {
    const CollectorDisplayState state;
    EXPECT_EQ(state.screenPhase, CollectorScreenPhase::preflight);
    EXPECT_EQ(state.targetX, 0.5);
    EXPECT_EQ(state.targetY, 0.5);
    EXPECT_FALSE(state.countdownValue.has_value());
    EXPECT_EQ(state.background, BackgroundSpec::neutral());
    // Long enough ago that no transition counts as recent, so a fresh state does not look like a
    // target that has just jumped.
    EXPECT_EQ(state.secondsSinceChange, 999);
    EXPECT_FALSE(state.showTransitionGuide);
    EXPECT_EQ(state.mode, "countdown");
    EXPECT_EQ(state.trajectoryPhase, "countdown");
    EXPECT_EQ(state.roundNumber, 1);
    EXPECT_EQ(state.totalRounds, 1);
    EXPECT_EQ(state.headBucket, "center");
    EXPECT_EQ(state.deviceName, "Camera");
    EXPECT_FALSE(state.sessionOutcome.has_value());
    EXPECT_TRUE(state.status.empty() && state.title.empty() && state.detailLines.empty() &&
                state.telemetryLines.empty() && state.getReadyText.empty());
}

TEST(CollectorScreenPhase, RawValuesRoundTripExactly) {
    struct Case {
        std::string text;
        std::optional<CollectorScreenPhase> phase;
    };
    // The match is exact: a capital letter, a trailing space or an empty text gives no phase
    // instead of a nearby one.
    const Case cases[] = {
        {"preflight", CollectorScreenPhase::preflight}, {"recording", CollectorScreenPhase::recording},
        {"finishing", CollectorScreenPhase::finishing}, {"result", CollectorScreenPhase::result},
        {"Recording", std::nullopt},                    {"", std::nullopt},
        {"result ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(collectorScreenPhaseFromRawValue(c.text), c.phase);
        if (c.phase) {
            EXPECT_EQ(rawValue(*c.phase), c.text);
        }
    }
    // Needs the phase to be hashable, and equal phases must collapse into one entry.
    const std::unordered_set<CollectorScreenPhase> hashed{CollectorScreenPhase::result, CollectorScreenPhase::result};
    EXPECT_EQ(hashed.size(), 1u);
}
