// Records about 60 seconds of 1920x1080 at 30 fps from the synthetic camera
// through the whole recorder (target window, display clock, writer, label and
// timing rows, finalization) with the process held to two cores, and prints
// what the quality gate would see. The reference is the camera's own frame
// interval, measured in the same run: label ages are printed as ratios of it.
//
// Goals: 0 dropped frames, 0 abnormal frame intervals, label age p99 at most
// one frame interval (ratio <= 1).
//
// Needs Xvfb (started here when DISPLAY is unset). Usage: recorder_bench [seconds]
#include <sched.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/SystemRandom.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"

namespace fs = std::filesystem;

namespace {

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

std::vector<std::vector<std::string>> csvRows(const fs::path& file) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ',')) fields.push_back(cell);
        rows.push_back(fields);
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;

    // Two cores for everything: camera, writer, display and drawing.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(0, &cores);
    CPU_SET(1, &cores);
    if (sched_setaffinity(0, sizeof cores, &cores) != 0) std::perror("sched_setaffinity");

    std::unique_ptr<XvfbServer> xvfb;
    if (!std::getenv("DISPLAY")) {
        xvfb = std::make_unique<XvfbServer>();
        if (xvfb->displayName().empty()) {
            std::fprintf(stderr, "Xvfb could not be started\n");
            return 1;
        }
        ::setenv("DISPLAY", xvfb->displayName().c_str(), 1);
    }
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("ZORUZO_DIVOR_SYNTHETIC_CAMERA", "1", 1);
    QApplication app(argc, argv);

    const fs::path dataDir = fs::temp_directory_path() / ("divor-recorder-bench-" + SystemRandom::hexString(8));
    CollectionConfig config(std::uint64_t{20261214});
    config.mode = "grid";
    config.dataDir = dataDir.string();
    config.timingDiagnostics = true;
    config.gridRounds = 1;
    config.countdownSeconds = 3;
    config.fixationDuration = 2.5;
    // Enough fixations to fill the requested time.
    config.gridRows = 1;
    config.gridCols = std::max(1, static_cast<int>(std::ceil((seconds - config.countdownSeconds) / 2.5)));
    const CollectionPlan plan = TargetGenerator(config).buildPlan();

    std::optional<CameraInfo> camera;
    for (const CameraInfo& candidate : DeviceSelection::availableCameras()) {
        if (candidate.device.backend == CameraBackend::synthetic) camera = candidate;
    }
    if (!camera) {
        std::fprintf(stderr, "no synthetic camera\n");
        return 1;
    }

    QScreen* screen = QGuiApplication::primaryScreen();
    auto* view = new TargetWindowView;
    TargetWindow window(screen, view);
    window.display();

    std::optional<PreflightInfo> preflight;
    std::optional<SessionOutcome> outcome;
    int exitCode = 0;
    {
        auto recorder = VideoRecorder::create(config, MonitorInfo{0, screen, 0}, *camera, plan, *view, std::nullopt,
                                              std::nullopt);
        recorder->setOnPreflightUpdate([&](const PreflightInfo& info) { preflight = info; });
        recorder->setOnFinished([&](const SessionOutcome& result) { outcome = result; });
        try {
            recorder->prepare(nullptr);
            while (!(preflight && preflight->ready)) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            recorder->beginRecording();
            while (!outcome) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "recording failed: %s\n", error.what());
            exitCode = 1;
        }
    }

    if (outcome) {
        const auto timing = csvRows(fs::path(outcome->sessionPath) / "timing.csv");
        std::vector<double> ages;
        std::vector<double> captures;
        for (const auto& row : timing) {
            captures.push_back(std::stod(row[2]));
            ages.push_back(std::stod(row[5]));
        }
        // The reference: the camera's own mean frame interval in this run.
        double interval = 1000.0 / config.cameraFPS;
        if (captures.size() > 1) {
            interval = (captures.back() - captures.front()) * 1000 / static_cast<double>(captures.size() - 1);
        }
        std::printf("plan %.1f s, %d x %d at %d fps, display clock on %s\n", plan.durationSeconds(),
                    config.cameraWidth, config.cameraHeight, config.cameraFPS, std::getenv("DISPLAY"));
        std::printf("status %s, training-ready %s, frames %d of %d planned\n",
                    std::string(rawValue(outcome->status)).c_str(), outcome->trainingReady ? "yes" : "no",
                    outcome->labelRows, outcome->plannedFrames);
        std::printf("dropped frames: %d (goal 0)\n", outcome->droppedFrameCount);
        std::printf("abnormal frame intervals: %d (goal 0)\n", outcome->abnormalFrameIntervalCount);
        std::printf("mean frame interval: %.3f ms (reference)\n", interval);
        const double p50 = percentile(ages, 0.50);
        const double p99 = percentile(ages, 0.99);
        const double maximum = percentile(ages, 1.0);
        std::printf("label age p50 %.3f ms (%.2fx), p99 %.3f ms (%.2fx, goal <= 1x), max %.3f ms (%.2fx)\n", p50,
                    p50 / interval, p99, p99 / interval, maximum, maximum / interval);
    }
    std::error_code ignored;
    fs::remove_all(dataDir, ignored);
    return exitCode;
}
