#pragma once
// The precomputed target timeline of one session: one planned target for every
// nominal camera frame, in order, and the answers the recorder and the plan
// description read from it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DivorMacCore/Protocol/PursuitRecipe.h"

struct TargetFrame {
    double targetX = 0.5;
    double targetY = 0.5;
    std::string mode;
    bool isValid = false;
    int roundNumber = 1;
    int totalRounds = 1;
    double progress = 0;
    double secondsSinceChange = 0;
    std::optional<int> countdownValue;
    std::string phase;

    bool operator==(const TargetFrame&) const = default;
};

struct PlanSample {
    TargetFrame frame;
    int nominalIndex = 0;
    double elapsedSeconds = 0;

    bool operator==(const PlanSample&) const = default;
};

struct CollectionPlan {
    std::string mode;
    int nominalFPS = 30;
    std::uint64_t seed = 0;
    // Frame i is the target from i/nominalFPS up to (i+1)/nominalFPS seconds.
    std::vector<TargetFrame> frames;
    std::vector<PursuitRecipe> pursuitRecipes;

    int plannedFrames() const;
    double durationSeconds() const;
    double pursuitDurationSeconds() const;
    // Only modes that occur are present.
    std::map<std::string, int> modeFrameCounts() const;
    // Normalised units per second between adjacent pursuit frames; pairs split
    // by other frames (a countdown between rounds) do not count.
    double maximumPursuitSpeed() const;
    // The target at an elapsed plan time; absent before the start, at or after
    // the end, and for a time that is not a number. Pursuit frames are
    // interpolated towards the next frame of the same round so that a camera
    // frame's exact capture time gets a smooth trajectory.
    std::optional<PlanSample> sampleAt(double seconds) const;
};
