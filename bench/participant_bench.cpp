// Records one card of the participant application in real time as the
// participant makes it: the configuration its command line gives the program
// (1920x1080 at 30 fps, the quality gate's own limits), the live capture
// driver the task coordinator makes for a card (session folder named by the
// collection, card heading, language selector, full-screen target window on
// the display the program would choose), the overview's preview session
// handed on to the recorder, the task record as the preparation form's answers
// make it, and Space pressed once the preflight says ready. The camera is the
// tests' emulated USB webcam (MJPEG through the V4L2 dequeue loop and its
// decode workers) with a free-running sensor, chosen by the program's own
// selection rules among the cameras its discovery finds.
//
// Two things differ from a participant's run, and say so on the first line:
// timing diagnostics are on (the program's own --timing-diagnostics), since
// the label age of every frame is written nowhere else; and, unless `full` is
// asked for, the plan is one row of fixations that fills the given seconds,
// instead of the participant's whole plan of several minutes.
//
// Prints what the quality gate decided (complete, or refused with its causes),
// dropped frames, abnormal frame intervals, label age p50/p99/max against the
// camera's own mean frame interval measured in the same run, peak resident
// memory, the capture queue, the driver's buffers, and the load that other
// processes put on the machine meanwhile: a figure taken beside another
// program's work says so.
//
// --busy <n>  n spinning processes on each core of the affinity the bench is
//             started with (`taskset` chooses), at the bench's priority,
//             started before and ended after the recording: the loaded
//             figure; without it (or with 0) the quiet one
//
// A preflight that is not ready within 30 s, or a recording that does not end
// within three times its plan and a minute, ends the bench without an outcome
// and with status 1.
//
// Needs Xvfb (started here when DISPLAY is unset).
// Usage: participant_bench [seconds|full] [--busy <n>]   (20 s by default)
#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/Coordination/CaptureTaskConfiguration.h"
#include "DavivEruZiv/Coordination/ParticipantCaptureDriver.h"
#include "DavivEruZiv/Coordination/TaskCaptureCoordinator.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/Workspace/PreviewCameraSession.h"
#include "DavivEruZiv/Workspace/SessionSetupResult.h"
#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/V4L2CameraSession.h"
#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorCaptureEngine/tests/BusyMachineEvidence.h"
#include "DivorCaptureEngine/tests/EmulatedUVCCamera.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/SystemRandom.h"
#include "DivorMacCore/Protocol/CollectionFailureReason.h"
#include "DivorMacCore/Protocol/SessionStatus.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "BenchDisplay.h"
#include "BusyProcesses.h"
#include "RecordingFigures.h"

namespace fs = std::filesystem;

namespace {

// Long enough for a camera that starts slowly, short enough that a bench
// which can never record says so instead of waiting for ever.
constexpr int preflightLimitMilliseconds = 30'000;
// How often the bench looks at the preflight page, as a participant watches
// it for "ready", and, once a stopped recording is overdue, for its end.
constexpr int lookMilliseconds = 10;

// The card a participant records first: S1 of participant 7's plan.
SessionTaskSnapshot firstCard() {
    return SessionTaskSnapshot::fromJSON(nlohmann::json{{"participant_no", 7},
                                                        {"participant_label", "P007"},
                                                        {"batch", "阶段1"},
                                                        {"plan_version", "formal-v1"},
                                                        {"cards", {"S1", "S3", "S5", "S6", "S2", "S4", "S7", "S8"}},
                                                        {"session_code", "S1"},
                                                        {"attempt", 1},
                                                        {"campaign", SessionTaskSnapshot::campaignID}});
}

// The preparation form answered with the card's own values.
SessionSetupResult answersFor(const SessionCard& card) {
    return SessionSetupResult{card, card.target, card.target, true, std::chrono::system_clock::now(), "UTC"};
}

struct Result {
    std::optional<SessionOutcome> outcome;
    std::string plan;
    CollectionConfig config{std::uint64_t{1}};
    std::vector<double> labelAges;
    double frameInterval = 0;
    double peakMiB = NAN;
    double residentBeforeMiB = NAN;  // the program with its window, before the recording
    std::optional<EmulatedUVCCamera::Counters> driver;
    CaptureQueueLoad captureQueue;
    BusyMachineEvidence::Refusal refusal;
    BusyMachineEvidence::Reading foreignLoad;
};

// Waits in a real event loop, as the program runs one, until `done` holds or
// `limitMilliseconds` pass; true when it held.
bool waitFor(const std::function<bool()>& done, int limitMilliseconds) {
    if (done()) return true;
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    look.start(lookMilliseconds);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(limitMilliseconds);
    loop.exec();
    return done();
}

std::string pageText(const TargetWindowView* view) {
    if (!view) return "no target window";
    std::string text = view->state().status;
    for (const std::string& line : view->state().detailLines) text += " / " + line;
    return text;
}

Result record(std::optional<double> seconds) {
    Result result;
    const fs::path dataDir = fs::temp_directory_path() / ("divor-participant-bench-" + SystemRandom::hexString(8));
    // What the participant application runs with; the control plane is
    // never reached, since the bench records and uploads nothing.
    CollectionConfig config = Arguments::parse({"--control-plane", "https://collection.invalid/", "--data-dir",
                                                dataDir.string(), "--timing-diagnostics"})
                                  .config;
    if (seconds) {
        config.mode = "grid";
        config.gridRounds = 1;
        config.gridRows = 1;
        config.gridCols = std::max(
            1, static_cast<int>(std::ceil((*seconds - config.countdownSeconds) / config.fixationDuration)));
    }
    const CollectionPlan plan = TargetGenerator(config).buildPlan();
    result.config = config;
    char planText[160];
    std::snprintf(planText, sizeof planText, "%s plan of %.1f s%s", config.mode.c_str(), plan.durationSeconds(),
                  seconds ? " (one row of fixations)" : " (the participant's whole plan)");
    result.plan = planText;

    const SessionTaskSnapshot task = firstCard();
    const SessionSetupResult answers = answersFor(*task.card());
    const std::string collectionID = "bench-" + SystemRandom::hexString(8);

    std::error_code ignored;
    try {
        fs::create_directories(dataDir);
        // The webcam's sysfs tree lives beside the session data.
        const auto webcam = std::make_shared<EmulatedUVCCamera>(dataDir / "sys", EmulatedUVCCamera::Model::fullHD30);
        const CameraScanSources sources = webcam->scanSources();
        const CameraInfo camera = DeviceSelection::chooseCamera(CameraDiscovery::scan(sources), config.cameraIndex);

        // The overview's preview, opened as the workspace opens its camera,
        // goes on into the recording.
        PreviewCameraSession preview(std::make_shared<V4L2CameraSession>(camera, config, webcam));
        preview.startRunning();
        // The sensor runs from the moment the stream is on, as a camera's does.
        webcam->runSensor(config.cameraFPS);

        const std::shared_ptr<ParticipantCaptureDriver> driver = TaskCaptureCoordinator::liveDriver(
            config, plan, collectionID, task,
            [](const std::exception& error, DiagnosticStage) {
                std::fprintf(stderr, "participant: diagnostic report: %s\n", error.what());
            },
            {}, {});
        driver->setCameraChoice([sources](std::optional<int> index) {
            return DeviceSelection::chooseCamera(CameraDiscovery::scan(sources), index);
        });
        driver->setOnWillStart([&](std::chrono::system_clock::time_point startTime) {
            return std::optional(CaptureTaskConfiguration::make(answers.record(task, startTime)));
        });
        // The recording is waited for without a timer of the bench's own on
        // the main thread, which draws the targets.
        QEventLoop finishing;
        driver->setOnFinished([&](const SessionOutcome& outcome) {
            result.outcome = outcome;
            finishing.quit();
        });

        RecordingFigures::resetPeakResident();
        result.residentBeforeMiB = RecordingFigures::statusMiB("VmRSS:");
        const BusyMachineEvidence::ForeignLoad load;
        driver->prepare(preview.camera());
        // Start on the preparation form: the task record goes to the driver
        // and the target window comes to the front.
        driver->setExtraConfig(CaptureTaskConfiguration::make(answers.record(task)));
        driver->showStimulus();
        const bool ready = waitFor(
            [&driver] {
                const TargetWindowView* view = driver->view();
                return view && view->state().screenPhase == CollectorScreenPhase::preflight &&
                       view->state().resultSucceeded;
            },
            preflightLimitMilliseconds);
        if (ready) {
            QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
            QApplication::sendEvent(driver->view(), &space);
            const int limit = static_cast<int>(plan.durationSeconds() * 3000) + 60'000;
            QTimer bound;
            bound.setSingleShot(true);
            QObject::connect(&bound, &QTimer::timeout, &finishing, &QEventLoop::quit);
            bound.start(limit);
            if (!result.outcome) finishing.exec();
            if (!result.outcome) {
                std::fprintf(stderr, "participant: the recording did not end within %d s; stopped\n", limit / 1000);
                driver->stopRecording();
                waitFor([&] { return result.outcome.has_value(); }, preflightLimitMilliseconds);
                result.outcome.reset();
            }
        } else {
            std::fprintf(stderr, "participant: the preflight was not ready within %d s (%s); no recording\n",
                         preflightLimitMilliseconds / 1000, pageText(driver->view()).c_str());
        }
        result.foreignLoad = load.read();
        if (driver->recorder()) result.captureQueue = driver->recorder()->captureQueueLoad();
        webcam->stopSensor();
        result.driver = webcam->counters();
        driver->close();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "participant: the recording failed: %s\n", error.what());
    }
    result.peakMiB = RecordingFigures::peakResidentMiB();

    result.frameInterval = 1000.0 / config.cameraFPS;
    if (result.outcome && fs::exists(fs::path(result.outcome->sessionPath) / "timing.csv")) {
        RecordingFigures::Timing timing = RecordingFigures::timing(result.outcome->sessionPath);
        result.labelAges = std::move(timing.labelAges);
        // The reference: the camera's own mean frame interval in this run.
        if (timing.meanFrameInterval) result.frameInterval = *timing.meanFrameInterval;
        result.refusal = BusyMachineEvidence::gateRefusal(result.outcome->sessionPath);
    }
    fs::remove_all(dataDir, ignored);
    return result;
}

void print(const Result& result) {
    const CollectionConfig& config = result.config;
    std::printf("participant: %s, %d x %d at %d fps; gate limits: rate within %.0f %%, frame intervals and label "
                "ages up to %.1f and %.1f frames\n",
                result.plan.c_str(), config.cameraWidth, config.cameraHeight, config.cameraFPS,
                config.fpsToleranceFraction * 100, config.maxFrameIntervalMultiplier, config.maxLabelAgeMultiplier);
    std::printf("participant: %s\n", result.foreignLoad.describe().c_str());
    if (!result.outcome) {
        std::printf("participant: no outcome\n");
        return;
    }
    const SessionOutcome& outcome = *result.outcome;
    const double interval = result.frameInterval;
    std::printf("participant: status %s, training-ready %s, frames %d of %d planned\n",
                std::string(rawValue(outcome.status)).c_str(), outcome.trainingReady ? "yes" : "no",
                outcome.labelRows, outcome.plannedFrames);
    if (outcome.failureReason) {
        const std::string causes = result.refusal.causes.empty() ? std::string("no cause given by the quality gate")
                                                                 : BusyMachineEvidence::joined(result.refusal);
        std::printf("participant: refused (%s): %s\n", std::string(rawValue(*outcome.failureReason)).c_str(),
                    causes.c_str());
    }
    std::printf("participant: dropped frames: %d (goal 0)\n", outcome.droppedFrameCount);
    std::printf("participant: abnormal frame intervals: %d (goal 0)\n", outcome.abnormalFrameIntervalCount);
    std::printf("participant: mean frame interval: %.3f ms (reference)\n", interval);
    const double p50 = RecordingFigures::percentile(result.labelAges, 0.50);
    const double p99 = RecordingFigures::percentile(result.labelAges, 0.99);
    const double maximum = RecordingFigures::percentile(result.labelAges, 1.0);
    std::printf("participant: label age p50 %.3f ms (%.2fx), p99 %.3f ms (%.2fx, goal <= 1x), max %.3f ms (%.2fx)\n",
                p50, p50 / interval, p99, p99 / interval, maximum, maximum / interval);
    std::printf("participant: peak resident memory %.1f MiB (goal <= 200 MiB), %.1f MiB before the recording\n",
                result.peakMiB, result.residentBeforeMiB);
    std::printf("participant: capture queue: at most %zu of %zu frames waiting, %zu refused\n",
                result.captureQueue.mostWaiting, result.captureQueue.capacity, result.captureQueue.refused);
    if (result.driver) {
        std::printf("participant: driver buffers: %zu, fewest queued at an exposure: %zu, frames lost for want of a "
                    "buffer: %llu (goal 0)\n",
                    result.driver->buffers, result.driver->fewestQueued,
                    static_cast<unsigned long long>(result.driver->lostForWantOfBuffer));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<double> seconds = 20.0;
    int busy = 0;
    bool usable = true;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--busy" && i + 1 < argc) {
            busy = std::atoi(argv[++i]);
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() == 1) {
        if (positional[0] == "full") {
            seconds.reset();
        } else {
            seconds = std::atof(positional[0].c_str());
            usable = *seconds > 0;
        }
    }
    if (!usable || positional.size() > 1 || busy < 0) {
        std::fprintf(stderr, "usage: participant_bench [seconds|full] [--busy <n>]\n");
        return 2;
    }

    const std::vector<int> cores = affinityCores();
    // Before any thread exists, so that the children only spin.
    const BusyProcesses spinners(busy, cores);

    std::unique_ptr<XvfbServer> xvfb;
    if (!BenchDisplay::ensure(xvfb)) return 1;
    // The program's own window system: its windows on the X server.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    Palette::installLightAppearance(app);

    std::printf("participant path, timing diagnostics on, display %s, %zu busy processes beside the bench (%d on "
                "each of %zu cores)\n",
                std::getenv("DISPLAY"), spinners.count(), busy, cores.size());
    const Result result = record(seconds);
    print(result);
    return result.outcome ? 0 : 1;
}
