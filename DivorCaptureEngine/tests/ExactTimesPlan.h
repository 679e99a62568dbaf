#pragma once
// A recording's plan played on exact times, and its rows checked against the
// plan: the scripted camera exposes its frames at exactly its rate and the
// scripted display refreshes at exactly the screen's rate, so every label a
// sound recorder writes is known before it is written, however slowly the
// machine runs. Main thread.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DivorCaptureEngine/tests/CSVRows.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"
#include "DivorCaptureEngine/tests/ScriptedClocks.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"

namespace ExactTimesPlan {

// The recording's timeline: time 0 on the host clock and the display's
// refresh interval.
struct Timeline {
    double start = 0;
    double refresh = 1.0 / 60;

    // When the display shows its `index`th refresh of the recording (0: time 0).
    double refreshTime(int index) const { return start + index * refresh; }

    // The refresh on screen when a frame was exposed at `exposure`.
    double shownAt(double exposure) const {
        return refreshTime(static_cast<int>(std::floor((exposure - start) / refresh)));
    }
};

// Runs the camera and the display through the whole plan and one frame past
// its end. Frames are exposed a quarter refresh after a refresh and delivered
// a quarter refresh later; a refresh's tick comes one refresh before it
// shows, as a real display's does. Each frame is delivered once the one
// before has been let go by every reader, so nothing waits in a queue long
// enough to be dropped. Returns the exposures inside the plan.
inline std::vector<double> run(const CollectionPlan& plan, const Timeline& timeline, ScriptedClocks& clocks,
                               ScriptedCamera& camera, int width, int height) {
    const double frameInterval = 1.0 / plan.nominalFPS;
    const double lag = timeline.refresh / 4;
    const double planEnd = timeline.start + plan.durationSeconds();
    std::vector<double> exposures;
    int nextRefresh = 1;  // time 0 is shown by the start itself
    for (int number = 0;; ++number) {
        const double exposure = timeline.start + number * frameInterval + lag;
        for (; timeline.refreshTime(nextRefresh - 1) <= exposure + lag; ++nextRefresh) {
            clocks.setNow(timeline.refreshTime(nextRefresh - 1));
            clocks.tick(timeline.refreshTime(nextRefresh));
        }
        clocks.setNow(exposure + lag);
        if (!camera.deliverFrameAndWaitForRelease(exposure, width, height)) {
            ADD_FAILURE() << "frame " << number << " was never let go";
            break;
        }
        if (exposure >= planEnd) break;
        exposures.push_back(exposure);
    }
    return exposures;
}

// Every row of labels.csv (and of timing.csv, when `withTiming`) in
// `session`: the frame at its exposure, labelled with the plan's target at
// the refresh on screen then. Returns the modes the rows went through.
inline std::set<std::string> expectRowsAsPlanned(const std::filesystem::path& session, const CollectionPlan& plan,
                                                 const Timeline& timeline, const std::vector<double>& exposures,
                                                 const std::string& headBucket, bool withTiming) {
    std::set<std::string> modes;
    const auto labels = csvRows(session / "labels.csv");
    const auto timing = withTiming ? csvRows(session / "timing.csv") : decltype(labels){};
    EXPECT_EQ(labels.size(), exposures.size());
    if (withTiming) {
        EXPECT_EQ(timing.size(), exposures.size());
    }
    if (labels.size() != exposures.size() || (withTiming && timing.size() != exposures.size())) return modes;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(labels[i].size(), 8U);
        if (labels[i].size() != 8U) continue;
        const double exposure = exposures[i];
        const double shown = timeline.shownAt(exposure);
        const std::optional<PlanSample> sample = plan.sampleAt(shown - timeline.start);
        EXPECT_TRUE(sample);
        if (!sample) continue;
        const TargetFrame& target = sample->frame;
        EXPECT_EQ(labels[i][0], std::to_string(i));
        EXPECT_NEAR(std::stod(labels[i][2]), target.targetX, 1e-6);
        EXPECT_NEAR(std::stod(labels[i][3]), target.targetY, 1e-6);
        EXPECT_EQ(labels[i][4], target.mode);
        EXPECT_EQ(labels[i][5], headBucket);
        EXPECT_EQ(labels[i][6], target.isValid ? "1" : "0");
        if (target.mode == "countdown") {
            EXPECT_EQ(labels[i][7], "black");
        }
        if (i > 0) {
            EXPECT_NEAR(std::stod(labels[i][1]) - std::stod(labels[i - 1][1]), 1.0 / plan.nominalFPS, 1e-5)
                << "wall-clock stamps advance with the camera";
        }
        modes.insert(labels[i][4]);

        if (!withTiming) continue;
        EXPECT_EQ(timing[i].size(), 7U);
        if (timing[i].size() != 7U) continue;
        EXPECT_EQ(timing[i][0], std::to_string(i));
        EXPECT_NEAR(std::stod(timing[i][2]), exposure, 1e-8);
        EXPECT_NEAR(std::stod(timing[i][3]), shown, 1e-8) << "scheduled";
        EXPECT_NEAR(std::stod(timing[i][4]), shown, 1e-8) << "effective: no refresh came late";
        EXPECT_NEAR(std::stod(timing[i][5]), (exposure - shown) * 1000, 1e-3);
    }
    return modes;
}

}  // namespace ExactTimesPlan
