// Records about 60 seconds of 1920x1080 through the whole recorder (target
// window, display clock, writer, label and timing rows, finalization) with the
// process held to two cores of the affinity it was started with (the first
// two; `taskset` chooses them), and prints for each mode what the quality gate
// would see and the peak resident memory. Modes: "raw" and "mjpeg" from the
// synthetic camera (MJPEG through the same decoder as a real camera's), and
// "v4l2": MJPEG from an emulated USB webcam through the V4L2 dequeue loop and
// its decode workers, with a free-running sensor. The reference is the
// camera's own frame interval, measured in the same run: label ages are
// printed as ratios of it.
//
// Goals: 0 dropped frames and 0 abnormal frame intervals (v4l2 at 30 fps also
// beside two busy processes per core; at 60 fps on two quiet cores); raw label
// age maximum at most one frame interval; peak resident memory at 30 fps at
// most 200 MiB.
//
// --fps <n>   the camera's rate (default 30)
// --busy <n>  n spinning processes per core on the bench's two cores, at the
//             bench's priority, started before and ended after the recordings
//
// A preflight that is not ready within 30 s (a camera that never reaches its
// rate) ends that mode without an outcome, and the bench exits 1.
//
// Needs Xvfb (started here when DISPLAY is unset).
// Usage: recorder_bench [seconds] [raw|mjpeg|v4l2|both|all] [--fps <n>] [--busy <n>]
//        ("both" is raw and mjpeg, "all" adds v4l2)
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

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

#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorCaptureEngine/SyntheticCameraSession.h"
#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/V4L2CameraSession.h"
#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorCaptureEngine/tests/EmulatedUVCCamera.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/SystemRandom.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "BenchDisplay.h"
#include "BusyProcesses.h"
#include "RecordingFigures.h"

namespace fs = std::filesystem;

namespace {

using RecordingFigures::peakResidentMiB;
using RecordingFigures::percentile;
using RecordingFigures::resetPeakResident;
using RecordingFigures::statusMiB;

struct ModeResult {
    std::string name;
    int fps = 30;
    std::optional<SessionOutcome> outcome;
    std::vector<double> labelAges;
    double frameInterval = 0;
    double peakMiB = NAN;
    double residentBeforeMiB = NAN;  // the program with its window, before the camera streams
    std::optional<EmulatedUVCCamera::Counters> driver;  // v4l2 only
    CaptureQueueLoad captureQueue;
};

enum class Source { syntheticRaw, syntheticMJPEG, emulatedWebcam };

// Long enough for a camera that starts slowly, short enough that a bench
// which can never record says so instead of waiting for ever.
constexpr int preflightLimitMilliseconds = 30'000;

const char* preflightPhaseText(const std::optional<PreflightInfo>& preflight) {
    if (!preflight) return "no preflight update";
    switch (preflight->phase) {
    case PreflightPhase::waitingForCamera: return "waiting for the camera";
    case PreflightPhase::insufficientDisk: return "not enough disk space";
    case PreflightPhase::ready: return "ready";
    case PreflightPhase::cameraRateOutsideTolerance: return "camera rate outside the tolerance";
    case PreflightPhase::cameraFramesLate: return "camera frames arrive too late";
    }
    return "unknown";
}

std::string coreList(const std::vector<int>& cores) {
    std::string text;
    for (const int core : cores) text += (text.empty() ? "" : " and ") + std::to_string(core);
    return text;
}

ModeResult record(const char* name, Source source, double seconds, int fps, const CameraInfo& synthetic) {
    ModeResult result;
    result.name = name;
    result.fps = fps;
    const fs::path dataDir = fs::temp_directory_path() / ("divor-recorder-bench-" + SystemRandom::hexString(8));
    CollectionConfig config(std::uint64_t{20261214});
    config.cameraFPS = fps;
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

    // The webcam's sysfs tree lives beside the session data.
    std::shared_ptr<EmulatedUVCCamera> webcam;
    CameraInfo camera = synthetic;
    std::shared_ptr<CameraSession> session;
    try {
        if (source == Source::emulatedWebcam) {
            fs::create_directories(dataDir);
            webcam = std::make_shared<EmulatedUVCCamera>(
                dataDir / "sys", fps > 30 ? EmulatedUVCCamera::Model::fullHD60 : EmulatedUVCCamera::Model::fullHD30);
            const auto cameras = CameraDiscovery::scan(webcam->scanSources());
            if (cameras.empty()) throw std::runtime_error("the emulated webcam was not found");
            camera = cameras.front();
            session = std::make_shared<V4L2CameraSession>(camera, config, webcam);
        } else {
            session = std::make_shared<SyntheticCameraSession>(camera, config.cameraWidth, config.cameraHeight,
                                                               config.cameraFPS,
                                                               source == Source::syntheticMJPEG
                                                                   ? SyntheticCameraSession::Encoding::mjpeg
                                                                   : SyntheticCameraSession::Encoding::raw);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s camera could not be opened: %s\n", name, error.what());
        return result;
    }

    resetPeakResident();
    result.residentBeforeMiB = statusMiB("VmRSS:");
    std::optional<PreflightInfo> preflight;
    {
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
            // The sensor runs from the moment the stream is on, as a camera's does.
            if (webcam) webcam->runSensor(fps);
            if (!(preflight && preflight->ready)) {
                QTimer limit;
                limit.setSingleShot(true);
                QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
                limit.start(preflightLimitMilliseconds);
                loop.exec();
            }
            if (preflight && preflight->ready) {
                recorder->beginRecording();
                if (!result.outcome) loop.exec();
            } else {
                std::fprintf(stderr, "%s: the preflight was not ready within %d s (%s); no recording\n", name,
                             preflightLimitMilliseconds / 1000, preflightPhaseText(preflight));
                recorder->shutdownWithoutSession();
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s recording failed: %s\n", name, error.what());
        }
        result.captureQueue = recorder->captureQueueLoad();
        if (webcam) {
            webcam->stopSensor();
            result.driver = webcam->counters();
        }
        session.reset();
    }
    result.peakMiB = peakResidentMiB();

    result.frameInterval = 1000.0 / config.cameraFPS;
    if (result.outcome) {
        RecordingFigures::Timing timing = RecordingFigures::timing(result.outcome->sessionPath);
        result.labelAges = std::move(timing.labelAges);
        // The reference: the camera's own mean frame interval in this run.
        if (timing.meanFrameInterval) result.frameInterval = *timing.meanFrameInterval;
        std::printf("%s: plan %.1f s, %d x %d at %d fps, display clock on %s\n", name, plan.durationSeconds(),
                    config.cameraWidth, config.cameraHeight, config.cameraFPS, std::getenv("DISPLAY"));
    }
    std::error_code ignored;
    fs::remove_all(dataDir, ignored);
    return result;
}

void print(const ModeResult& result) {
    const char* name = result.name.c_str();
    if (!result.outcome) {
        std::printf("%s: no outcome\n", name);
        return;
    }
    const SessionOutcome& outcome = *result.outcome;
    const double interval = result.frameInterval;
    std::printf("%s: status %s, training-ready %s, frames %d of %d planned\n", name,
                std::string(rawValue(outcome.status)).c_str(), outcome.trainingReady ? "yes" : "no", outcome.labelRows,
                outcome.plannedFrames);
    std::printf("%s: dropped frames: %d (goal 0)\n", name, outcome.droppedFrameCount);
    std::printf("%s: abnormal frame intervals: %d (goal 0)\n", name, outcome.abnormalFrameIntervalCount);
    std::printf("%s: mean frame interval: %.3f ms (reference)\n", name, interval);
    const double p50 = percentile(result.labelAges, 0.50);
    const double p99 = percentile(result.labelAges, 0.99);
    const double maximum = percentile(result.labelAges, 1.0);
    std::printf("%s: label age p50 %.3f ms (%.2fx), p99 %.3f ms (%.2fx, goal <= 1x), max %.3f ms (%.2fx%s)\n", name,
                p50, p50 / interval, p99, p99 / interval, maximum, maximum / interval,
                result.name == "raw" ? ", goal <= 1x" : "");
    std::printf("%s: peak resident memory %.1f MiB%s, %.1f MiB before the recording\n", name, result.peakMiB,
                result.fps <= 30 ? " (goal <= 200 MiB)" : "", result.residentBeforeMiB);
    std::printf("%s: capture queue: at most %zu of %zu frames waiting, %zu refused\n", name,
                result.captureQueue.mostWaiting, result.captureQueue.capacity, result.captureQueue.refused);
    if (result.driver) {
        std::printf("%s: driver buffers: %zu, fewest queued at an exposure: %zu, frames lost for want of a buffer: "
                    "%llu (goal 0)\n",
                    name, result.driver->buffers, result.driver->fewestQueued,
                    static_cast<unsigned long long>(result.driver->lostForWantOfBuffer));
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60.0;
    std::string modes = "both";
    int fps = 30;
    int busy = 0;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--fps" || argument == "--busy") && i + 1 < argc) {
            const int value = std::atoi(argv[++i]);
            if (argument == "--fps") fps = value;
            if (argument == "--busy") busy = value;
        } else {
            positional.push_back(argument);
        }
    }
    if (!positional.empty()) seconds = std::atof(positional[0].c_str());
    if (positional.size() > 1) modes = positional[1];
    if (fps <= 0 || busy < 0 || seconds <= 0) {
        std::fprintf(stderr, "usage: recorder_bench [seconds] [raw|mjpeg|v4l2|both|all] [--fps <n>] [--busy <n>]\n");
        return 2;
    }

    // Two cores for everything: camera, decoder, writer, display and drawing.
    const std::vector<int> benchCoreList = affinityCores(2);
    if (benchCoreList.size() < 2) {
        std::fprintf(stderr, "recorder_bench needs two cores in its affinity\n");
        return 1;
    }
    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (const int core : benchCoreList) CPU_SET(static_cast<std::size_t>(core), &cores);
    if (sched_setaffinity(0, sizeof cores, &cores) != 0) std::perror("sched_setaffinity");
    // Before any thread exists, so that the children only spin.
    const BusyProcesses spinners(busy, benchCoreList);

    std::unique_ptr<XvfbServer> xvfb;
    if (!BenchDisplay::ensure(xvfb)) return 1;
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
    std::printf("1920x1080 at %d fps on cores %s, %zu busy processes beside the bench (%d per core)\n", fps,
                coreList(benchCoreList).c_str(), spinners.count(), busy);

    std::vector<ModeResult> results;
    const bool all = modes == "all";
    if (modes == "raw" || modes == "both" || all) {
        results.push_back(record("raw", Source::syntheticRaw, seconds, fps, *camera));
    }
    if (modes == "mjpeg" || modes == "both" || all) {
        results.push_back(record("mjpeg", Source::syntheticMJPEG, seconds, fps, *camera));
    }
    if (modes == "v4l2" || all) {
        results.push_back(record("v4l2", Source::emulatedWebcam, seconds, fps, *camera));
    }
    int exitCode = results.empty() ? 1 : 0;
    for (const ModeResult& result : results) {
        print(result);
        if (!result.outcome) exitCode = 1;
    }
    return exitCode;
}
