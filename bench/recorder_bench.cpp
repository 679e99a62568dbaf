// Records about 60 seconds of 1920x1080 at 30 fps from the synthetic camera
// through the whole recorder (target window, display clock, writer, label and
// timing rows, finalization) with the process held to two cores, once with raw
// frames and once with MJPEG frames that go through the same decoder as a real
// camera's, and prints for each what the quality gate would see and the peak
// resident memory. The reference is the camera's own frame interval, measured
// in the same run: label ages are printed as ratios of it.
//
// Goals for both: 0 dropped frames, 0 abnormal frame intervals, label age p99
// at most one frame interval (ratio <= 1).
//
// Needs Xvfb (started here when DISPLAY is unset).
// Usage: recorder_bench [seconds] [raw|mjpeg|both]
#include <sched.h>

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorCaptureEngine/SyntheticCameraSession.h"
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

// The peak resident memory since the last reset, in MiB; the kernel's high
// water mark, reset so that each mode is measured on its own.
double peakResidentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return NAN;
}

void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct ModeResult {
    std::string name;
    std::optional<SessionOutcome> outcome;
    std::vector<double> labelAges;
    double frameInterval = 0;
    double peakMiB = NAN;
};

ModeResult record(const char* name, SyntheticCameraSession::Encoding encoding, double seconds,
                  const CameraInfo& camera) {
    ModeResult result;
    result.name = name;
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

    QScreen* screen = QGuiApplication::primaryScreen();
    auto* view = new TargetWindowView;
    TargetWindow window(screen, view);
    window.display();

    resetPeakResident();
    std::optional<PreflightInfo> preflight;
    {
        auto session = std::make_shared<SyntheticCameraSession>(camera, config.cameraWidth, config.cameraHeight,
                                                                config.cameraFPS, encoding);
        auto recorder = VideoRecorder::create(config, MonitorInfo{0, screen, 0}, camera, plan, *view, std::nullopt,
                                              std::nullopt);
        // A real event loop, as the program runs one: the main thread sleeps
        // between display ticks instead of polling.
        QEventLoop loop;
        recorder->setOnPreflightUpdate([&](const PreflightInfo& info) {
            preflight = info;
            if (info.ready) loop.quit();
        });
        recorder->setOnFinished([&](const SessionOutcome& outcome) {
            result.outcome = outcome;
            loop.quit();
        });
        try {
            recorder->prepare(session);
            if (!(preflight && preflight->ready)) loop.exec();
            recorder->beginRecording();
            if (!result.outcome) loop.exec();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s recording failed: %s\n", name, error.what());
        }
    }
    result.peakMiB = peakResidentMiB();

    result.frameInterval = 1000.0 / config.cameraFPS;
    if (result.outcome) {
        const auto timing = csvRows(fs::path(result.outcome->sessionPath) / "timing.csv");
        std::vector<double> captures;
        for (const auto& row : timing) {
            captures.push_back(std::stod(row[2]));
            result.labelAges.push_back(std::stod(row[5]));
        }
        // The reference: the camera's own mean frame interval in this run.
        if (captures.size() > 1) {
            result.frameInterval =
                (captures.back() - captures.front()) * 1000 / static_cast<double>(captures.size() - 1);
        }
        std::printf("%s: plan %.1f s, %d x %d at %d fps, display clock on %s\n", name, plan.durationSeconds(),
                    config.cameraWidth, config.cameraHeight, config.cameraFPS, std::getenv("DISPLAY"));
    }
    std::error_code ignored;
    fs::remove_all(dataDir, ignored);
    return result;
}

void print(const ModeResult& result) {
    if (!result.outcome) {
        std::printf("%s: no outcome\n", result.name.c_str());
        return;
    }
    const SessionOutcome& outcome = *result.outcome;
    const double interval = result.frameInterval;
    std::printf("%s: status %s, training-ready %s, frames %d of %d planned\n", result.name.c_str(),
                std::string(rawValue(outcome.status)).c_str(), outcome.trainingReady ? "yes" : "no", outcome.labelRows,
                outcome.plannedFrames);
    std::printf("%s: dropped frames: %d (goal 0)\n", result.name.c_str(), outcome.droppedFrameCount);
    std::printf("%s: abnormal frame intervals: %d (goal 0)\n", result.name.c_str(), outcome.abnormalFrameIntervalCount);
    std::printf("%s: mean frame interval: %.3f ms (reference)\n", result.name.c_str(), interval);
    const double p50 = percentile(result.labelAges, 0.50);
    const double p99 = percentile(result.labelAges, 0.99);
    const double maximum = percentile(result.labelAges, 1.0);
    std::printf("%s: label age p50 %.3f ms (%.2fx), p99 %.3f ms (%.2fx, goal <= 1x), max %.3f ms (%.2fx)\n",
                result.name.c_str(), p50, p50 / interval, p99, p99 / interval, maximum, maximum / interval);
    std::printf("%s: peak resident memory %.1f MiB\n", result.name.c_str(), result.peakMiB);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const std::string modes = argc > 2 ? argv[2] : "both";

    // Two cores for everything: camera, decoder, writer, display and drawing.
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

    std::optional<CameraInfo> camera;
    for (const CameraInfo& candidate : DeviceSelection::availableCameras()) {
        if (candidate.device.backend == CameraBackend::synthetic) camera = candidate;
    }
    if (!camera) {
        std::fprintf(stderr, "no synthetic camera\n");
        return 1;
    }

    std::vector<ModeResult> results;
    if (modes == "raw" || modes == "both") {
        results.push_back(record("raw", SyntheticCameraSession::Encoding::raw, seconds, *camera));
    }
    if (modes == "mjpeg" || modes == "both") {
        results.push_back(record("mjpeg", SyntheticCameraSession::Encoding::mjpeg, seconds, *camera));
    }
    int exitCode = results.empty() ? 1 : 0;
    for (const ModeResult& result : results) {
        print(result);
        if (!result.outcome) exitCode = 1;
    }
    return exitCode;
}
