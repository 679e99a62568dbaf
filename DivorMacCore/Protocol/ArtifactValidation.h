#pragma once
// Whether what a recording wrote is internally consistent: the video, the
// label rows and the recorder's own count agree and every row is well formed.
#include <optional>
#include <string>
#include <vector>

struct ArtifactValidation {
    bool passed = false;
    int videoFrames = 0;  // as counted in the video
    int labelRows = 0;    // data rows found in labels.csv
    std::optional<double> maximumPursuitSpeed;  // normalised units per second
    std::vector<std::string> issues;            // at most 20

    bool operator==(const ArtifactValidation&) const = default;
};
