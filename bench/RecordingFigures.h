#pragma once
// What the recording benches read besides the recorder's own outcome: label
// age percentiles from a session's timing rows and the process's resident
// memory.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "DivorCaptureEngine/tests/CSVRows.h"

namespace RecordingFigures {

inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

// A line of /proc/self/status in MiB.
inline double statusMiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
    }
    return NAN;
}

// The peak resident memory since the last reset, in MiB: the kernel's high
// water mark, reset so that each recording is measured on its own.
inline double peakResidentMiB() { return statusMiB("VmHWM:"); }

inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What a session's timing rows show: every frame's label age, and the
// camera's own mean frame interval over them (none with fewer than two rows),
// the reference the benches measure label ages against. Milliseconds.
struct Timing {
    std::vector<double> labelAges;
    std::optional<double> meanFrameInterval;
};

inline Timing timing(const std::filesystem::path& session) {
    Timing figures;
    std::vector<double> captures;
    for (const auto& row : csvRows(session / "timing.csv")) {
        captures.push_back(std::stod(row[2]));
        figures.labelAges.push_back(std::stod(row[5]));
    }
    if (captures.size() > 1) {
        figures.meanFrameInterval =
            (captures.back() - captures.front()) * 1000 / static_cast<double>(captures.size() - 1);
    }
    return figures;
}

}  // namespace RecordingFigures
