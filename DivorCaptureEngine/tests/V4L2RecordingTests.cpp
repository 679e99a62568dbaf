// Whole recordings (target window, display clock, recorder, writer) from the
// emulated USB webcam through the V4L2 dequeue loop and its decode workers.
// The test is the camera's sensor: it exposes each frame with a time of its
// choosing, so every count below is exact whatever the machine is doing. A
// frame is never stamped later than the host clock, as a real camera's is not:
// the sensor waits for the clock to reach a frame's time before exposing it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/V4L2CameraSession.h"
#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorCaptureEngine/tests/CapturedLog.h"
#include "DivorCaptureEngine/tests/EventLoopWait.h"
#include "DivorCaptureEngine/tests/VideoProbe.h"
#include "DivorCaptureEngine/tests/EmulatedUVCCamera.h"
#include "DivorCaptureEngine/tests/QtTestApplication.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/HostClock.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/tests/ScopedEnvironment.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorCaptureEngine/tests/CSVRows.h"
#include "DivorCaptureEngine/tests/Stall.h"

namespace fs = std::filesystem;

namespace {

nlohmann::json readJSON(const fs::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

class EmulatedWebcamRecording : public testing::Test {
protected:
    void SetUp() override {
        ensureQtApplication();
        display = std::make_unique<ScopedEnvironment>("DISPLAY", xvfb.displayName());
    }

    void TearDown() override {
        if (recorder) {
            recorder->setOnPreflightUpdate(nullptr);
            recorder->setOnFinishing(nullptr);
            recorder->setOnFinished(nullptr);
        }
    }

    // About 19 seconds of plan, from the webcam's 1280x720 MJPEG.
    virtual CollectionConfig config() const {
        CollectionConfig c(std::uint64_t{4242});
        c.mode = "full";
        c.dataDir = (folder.path / "data").string();
        c.cameraWidth = 1280;
        c.cameraHeight = 720;
        c.cameraFPS = 30;
        c.gridRows = 2;
        c.gridCols = 2;
        c.gridRounds = 1;
        c.fixationDuration = 0.4;
        c.transitionDiscard = 0.1;
        c.countdownSeconds = 0.5;
        c.pursuitDuration = 1.0;
        c.pursuitSpeedLimit = 4.0;
        c.pursuitRounds = 1;
        c.randomPoints = 2;
        c.randomRounds = 1;
        c.timingDiagnostics = true;
        return c;
    }

    // Finds the webcam, opens it through the emulation and prepares the
    // recorder on that session. `labelWrite` runs before each label row.
    void prepare(std::function<void()> labelWrite = nullptr) {
        const CollectionConfig c = config();
        const std::vector<CameraInfo> cameras = CameraDiscovery::scan(webcam->scanSources());
        ASSERT_EQ(cameras.size(), 1U);
        plan = TargetGenerator(c).buildPlan();
        QScreen* screen = QGuiApplication::primaryScreen();
        view = new TargetWindowView;
        window = std::make_unique<TargetWindow>(screen, view);
        window->display();
        recorder = VideoRecorder::create(c, MonitorInfo{0, screen, 0}, cameras.front(), plan, *view, std::nullopt,
                                         std::nullopt);
        recorder->setOnPreflightUpdate([this](const PreflightInfo& info) { preflight = info; });
        recorder->setOnFinished([this](const SessionOutcome& result) { outcome = result; });
        recorder->setLabelWriteHook([this, labelWrite] {
            if (labelWrite) labelWrite();
            ++labelsWritten;
        });
        session = std::make_shared<V4L2CameraSession>(cameras.front(), c, webcam);
        EXPECT_EQ(recorder->prepare(session), session);
        // Called after the recorder's own sink for each frame or lost frame.
        session->addSink(CameraSink{[this](const std::shared_ptr<const VideoFrame>&) { ++arrivals; },
                                    [this](double) { ++arrivals; }, nullptr});
    }

    // Once the host clock has reached the frame's time, the sensor exposes
    // it, and the test waits until it (and the frames lost before it)
    // reached the recorder: a camera never outruns the decoder by seconds,
    // and a test must not either.
    void expose(WebcamExposure exposure, int lostBefore = 0) {
        expected += 1 + lostBefore;
        exposeOnly(exposure);
        ASSERT_TRUE(waitFor([&] { return arrivals == expected; }))
            << "a frame never reached the recorder: " << progress();
    }

    // The same without waiting for the frame: one that ends the stream never arrives.
    void exposeOnly(WebcamExposure exposure) {
        if (exposure.hostTime) waitUntilHostTime(*exposure.hostTime);
        ASSERT_EQ(webcam->captureWhenFree(exposure), EmulatedUVCCamera::Outcome::filled);
    }

    static void waitUntilHostTime(double moment) {
        ASSERT_TRUE(waitFor([&] { return HostClock::now() >= moment; }))
            << "the host clock stood at " << HostClock::now() << " s, short of " << moment << " s";
    }

    // A second of frames at the nominal rate makes the camera ready (the
    // preflight judges the rate it measures on camera time); returns a time
    // after the recording's start at which the test's frames begin.
    double start() {
        EXPECT_TRUE(webcam->waitUntilStreaming());
        // Half a second in the past and more: a frame the test stamps just
        // before the recording's start still comes after these. A machine so
        // busy that the second takes long to deliver makes its frames later
        // than a recording accepts; the preflight says so, and the next
        // second, stamped from when it starts, comes after the last.
        constexpr int rounds = 20;
        for (int round = 0; round < rounds; ++round) {
            preflight.reset();
            const double last = HostClock::now();
            for (int number = 0; number <= 30; ++number) expose({last - 1.5 + number / 30.0});
            EXPECT_TRUE(waitFor([&] {
                return preflight && (preflight->ready || preflight->phase == PreflightPhase::cameraFramesLate);
            })) << "camera never became ready: " << progress();
            if (!preflight || preflight->ready) break;
        }
        EXPECT_TRUE(preflight && preflight->ready) << "camera never became ready: " << progress();
        recorder->beginRecording();
        return HostClock::now() + 0.05;
    }

    fs::path folderOfSession() const { return outcome->sessionPath; }

    // Where the frames stood when a wait gave up, so that its failure says
    // which stage fell behind: the link to the recorder, the label writer,
    // the capture queue or the ending.
    std::string progress() const {
        std::ostringstream text;
        text << "frames at the recorder " << arrivals << " of " << expected << " exposed; labels written "
             << labelsWritten;
        if (recorder) {
            const CaptureQueueLoad load = recorder->captureQueueLoad();
            text << "; capture queue " << load.waiting << " waiting of " << load.capacity << ", " << load.refused
                 << " refused";
        }
        text << "; preflight " << (!preflight ? "silent" : preflight->ready ? "ready" : "not ready")
             << "; recording " << (outcome ? "finished" : "not finished");
        return text.str();
    }

    XvfbServer xvfb;
    std::unique_ptr<ScopedEnvironment> display;
    TestFolder folder;
    std::shared_ptr<EmulatedUVCCamera> webcam = std::make_shared<EmulatedUVCCamera>(folder.path / "sys");
    CollectionPlan plan;
    TargetWindowView* view = nullptr;
    std::unique_ptr<TargetWindow> window;
    std::shared_ptr<VideoRecorder> recorder;
    std::optional<PreflightInfo> preflight;
    std::optional<SessionOutcome> outcome;
    std::shared_ptr<V4L2CameraSession> session;
    std::atomic<int> labelsWritten{0};
    std::atomic<int> arrivals{0};
    int expected = 0;
};

TEST_F(EmulatedWebcamRecording, EveryExposedFrameIsALabelledVideoFrameOrACountedDrop) {
    prepare();
    const double t0 = start();
    std::vector<double> exposed;
    int exposures = 0;
    const auto exposeNext = [&](bool corrupt = false, int lostBefore = 0) {
        exposures += lostBefore;
        const double time = t0 + exposures++ / 30.0;
        expose({time, corrupt}, lostBefore);
        if (!corrupt) exposed.push_back(time);
    };
    for (int i = 0; i < 20; ++i) exposeNext();
    webcam->loseFrames(2);
    exposeNext(true, 2);
    for (int i = 0; i < 10; ++i) exposeNext();
    recorder->stopEarly();
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); })) << "the recording never finished: " << progress();

    EXPECT_EQ(outcome->labelRows + outcome->droppedFrameCount, exposures);
    EXPECT_GE(outcome->droppedFrameCount, 3) << "the two frames lost on the link and the error buffer";
    EXPECT_EQ(outcome->videoFrames, outcome->labelRows);
    const auto labels = csvRows(folderOfSession() / "labels.csv");
    const auto timing = csvRows(folderOfSession() / "timing.csv");
    EXPECT_EQ(static_cast<int>(labels.size()), outcome->labelRows);
    EXPECT_EQ(ffprobeFrameCount(folderOfSession() / "video.mp4"), outcome->labelRows);
    ASSERT_EQ(timing.size(), labels.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < timing.size(); ++i) {
        SCOPED_TRACE(i);
        const double capture = std::stod(timing[i][2]);
        // Each row is one exposed frame at its own camera time, in order.
        while (next < exposed.size() && std::abs(exposed[next] - capture) > 2e-6) ++next;
        ASSERT_LT(next, exposed.size()) << "a row at a time no frame was exposed: " << capture;
        ++next;
        EXPECT_LE(std::stod(timing[i][4]), capture) << "the label is never younger than its frame";
    }
    EXPECT_EQ(webcam->counters().lostForWantOfBuffer, 0U);
}

// A webcam that damages or loses frames one after another: the log names the
// first loss of each kind as it happens and counts each kind when the
// recording and its stream stop, however many there were.
TEST_F(EmulatedWebcamRecording, DroppedFramesAreLoggedOnceAKindAndCountedAtTheStop) {
    prepare();
    const double t0 = start();
    CapturedLog log;
    int exposures = 0;
    int written = 0;
    const auto exposeNext = [&](WebcamExposure exposure, int lostBefore = 0) {
        exposures += lostBefore;
        exposure.hostTime = t0 + exposures++ / 30.0;
        expose(exposure, lostBefore);
    };
    WebcamExposure flaggedAsError;
    flaggedAsError.corrupt = true;
    WebcamExposure empty;
    empty.bytesUsed = 0U;
    WebcamExposure ofAnotherSize;
    ofAnotherSize.width = 640;
    ofAnotherSize.height = 480;
    constexpr int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        exposeNext(flaggedAsError);
        webcam->loseFrames(2);
        exposeNext({}, 2);
        // One at a time, so that no whole frame can meet a busy encoder.
        ASSERT_TRUE(waitFor([&] { return labelsWritten == written + 1; }));
        ++written;
        exposeNext(empty);
        exposeNext(ofAnotherSize);
    }
    recorder->stopEarly();
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); })) << "the recording never finished";
    const std::string logged = log.take();

    constexpr int lostPerRound = 5;
    EXPECT_EQ(outcome->droppedFrameCount, rounds * lostPerRound);
    const struct {
        const char* text;
        std::size_t times;
    } lines[] = {
        {"camera stream dropped camera frame #", 1},
        {"camera frame dropped: the driver reported an error for its buffer", 1},
        {"camera frame dropped: the driver's numbering skipped it", 1},
        {"camera frame dropped: the driver filled in no bytes", 1},
        {"camera frame dropped: its picture is not of the negotiated size (640x480, not 1280x720)", 1},
        {"camera frames the recording dropped: 60 by camera stream\n", 1},
        {"camera frames dropped: 12 because the driver filled in no bytes; 12 because its picture is not of the "
         "negotiated size; 24 because the driver's numbering skipped it; 12 because the driver reported an error "
         "for its buffer\n",
         1},
    };
    for (const auto& line : lines) {
        EXPECT_EQ(CapturedLog::occurrences(logged, line.text), line.times) << line.text << "\n" << logged;
    }
}

const PreflightDetail::CameraLateness* latenessIn(const PreflightInfo& info) {
    for (const PreflightDetail& detail : info.details) {
        if (const auto* value = std::get_if<PreflightDetail::CameraLateness>(&detail.value)) return value;
    }
    return nullptr;
}

// A webcam whose frames reach the program 2.5 seconds after their exposure
// (a driver or decoder far behind the sensor) would end a recording within a
// second of its start: the preflight holds it back and says why, and lets the
// same camera start once its frames come in time.
TEST_F(EmulatedWebcamRecording, APreflightWhoseFramesArriveLateIsNotReadyAndSaysWhy) {
    prepare();
    ASSERT_TRUE(webcam->waitUntilStreaming());
    constexpr double behind = 2.5;
    const double first = HostClock::now() - behind;
    for (int number = 0; number <= 30; ++number) expose({first - 1.0 + number / 30.0});
    // The second of frames is judged once the preflight waits for the camera
    // no longer: late, or (wrongly) anything else.
    ASSERT_TRUE(waitFor([&] { return preflight && preflight->phase != PreflightPhase::waitingForCamera; }))
        << "the preflight never judged the camera: " << progress();
    ASSERT_EQ(preflight->phase, PreflightPhase::cameraFramesLate)
        << "the preflight took frames " << behind << " s late for " << (preflight->ready ? "ready" : "another fault");
    EXPECT_FALSE(preflight->ready);
    const PreflightDetail::CameraLateness* lateness = latenessIn(*preflight);
    ASSERT_NE(lateness, nullptr) << "the report says how late the frames come";
    EXPECT_GE(lateness->seconds, behind);
    EXPECT_EQ(lateness->limitSeconds, RecorderTiming::cameraLagSeconds);
    EXPECT_THROW(recorder->beginRecording(), CaptureEngineError);
    EXPECT_FALSE(recorder->recordingStartHostTime());

    // Each frame exposed once the host clock reaches its stamp: in time.
    const double caughtUp = HostClock::now() + 0.05;
    for (int number = 0; number <= 30; ++number) expose({caughtUp + number / 30.0});
    ASSERT_TRUE(waitFor([&] { return preflight->ready; })) << "the camera in time never became ready";
    EXPECT_EQ(preflight->phase, PreflightPhase::ready);
    EXPECT_EQ(latenessIn(*preflight), nullptr);
}

// The capture queue stalls (as a stuck disk would hold it) while the camera
// delivers two seconds of frames: the driver always gets its buffers back and
// every frame reaches the recorder, which keeps a second of them and counts
// the rest as dropped.
TEST_F(EmulatedWebcamRecording, AConsumerStalledForSecondsLosesFramesOnlyAtTheCaptureQueue) {
    Stall stall;
    prepare([&] { stall.hold(); });
    const double t0 = start();
    expose({t0});
    ASSERT_TRUE(stall.waitUntilHeld());
    const std::size_t capacity = recorder->captureQueueLoad().capacity;
    const std::size_t during = 2 * capacity;
    for (std::size_t i = 1; i <= during; ++i) expose({t0 + static_cast<double>(i) / 30.0});
    const CaptureQueueLoad load = recorder->captureQueueLoad();
    EXPECT_EQ(load.waiting, capacity);
    EXPECT_EQ(load.refused, during - capacity);
    EXPECT_EQ(webcam->counters().lostForWantOfBuffer, 0U);
    stall.release();
    // The recording ends once the kept frames have left the queue.
    ASSERT_TRUE(waitFor([&] { return recorder->captureQueueLoad().waiting == 0; }))
        << "the capture queue never emptied: " << progress();
    recorder->stopEarly();
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); })) << "the recording never finished: " << progress();

    // The frames the queue kept may still meet a busy encoder afterwards.
    EXPECT_EQ(outcome->labelRows + outcome->droppedFrameCount, static_cast<int>(1 + during));
    EXPECT_GE(outcome->droppedFrameCount, static_cast<int>(load.refused));
    EXPECT_EQ(ffprobeFrameCount(folderOfSession() / "video.mp4"), outcome->labelRows);
}

struct RecordingEndCase {
    const char* name;
    std::function<void(EmulatedUVCCamera&)> happen;
    const char* completionReason;
    const char* failureReason;
};

void PrintTo(const RecordingEndCase& c, std::ostream* out) { *out << c.name; }

class EmulatedWebcamRecordingEnd : public EmulatedWebcamRecording,
                                   public testing::WithParamInterface<RecordingEndCase> {};

TEST_P(EmulatedWebcamRecordingEnd, FailsWithItsReasonAndKeepsWhatWasRecorded) {
    const RecordingEndCase& c = GetParam();
    prepare();
    const double t0 = start();
    constexpr int frames = 12;
    // One at a time, so that no frame can meet a busy encoder.
    for (int i = 0; i < frames; ++i) {
        expose({t0 + i / 30.0});
        ASSERT_TRUE(waitFor([&] { return labelsWritten == i + 1; })) << "a label was never written: " << progress();
    }
    c.happen(*webcam);
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); })) << "the recording never finished: " << progress();

    EXPECT_EQ(outcome->status, SessionStatus::failed);
    const nlohmann::json configuration = readJSON(folderOfSession() / "config.partial.json");
    EXPECT_EQ(configuration.at("completion_reason"), c.completionReason);
    EXPECT_EQ(configuration.at("client_failure_reason"), c.failureReason);
    EXPECT_EQ(csvRows(folderOfSession() / "labels.csv").size(), static_cast<std::size_t>(frames));
    EXPECT_EQ(ffprobeFrameCount(folderOfSession() / "video.mp4"), frames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatedWebcamRecordingEnd,
    testing::Values(RecordingEndCase{"Unplugged", [](EmulatedUVCCamera& camera) { camera.unplug(); },
                                     "Selected camera was disconnected", "camera_interrupted"},
                    RecordingEndCase{"WallClockStampsMidStream",
                                     [](EmulatedUVCCamera& camera) {
                                         camera.captureWhenFree({std::nullopt, false, true});
                                     },
                                     "Could not convert camera PTS to host clock", "target_display_unstable"}),
    [](const testing::TestParamInfo<RecordingEndCase>& param) { return std::string(param.param.name); });

// MARK: A webcam's odd frames

// What the webcam does with the recording's frame `index`, due at `due`.
struct WebcamFrame {
    WebcamExposure exposure;
    bool lost = false;       // the program must count it as a dropped frame
    bool endsIt = false;     // its stamp ends the stream: the last frame the camera hands over
};

struct WebcamFaultCase {
    const char* name;
    std::function<WebcamFrame(EmulatedUVCCamera& camera, int index, double due, double planEnd)> frame;
    // Just before the recording's start a frame whose loss is only noticed
    // after it (a damaged image), then two frames lost on the link, one
    // exposed before the start and one after.
    bool gapAcrossTheStart = false;
    SessionStatus status;
    bool trainingReady;
    const char* completionReason;
    const char* failureReason;  // as the configuration names it; null: none
    // What the camera does before the recording starts.
    std::function<void(EmulatedUVCCamera& camera)> beforeStart = nullptr;
};

void PrintTo(const WebcamFaultCase& c, std::ostream* out) { *out << c.name; }

class EmulatedWebcamFaults : public EmulatedWebcamRecording, public testing::WithParamInterface<WebcamFaultCase> {
protected:
    // About four seconds of grid from the webcam's 1280x720 MJPEG. The
    // verdict is the camera's alone: label ages depend on when a busy machine
    // draws, so they may not fail it; a single lost frame's interval is no
    // anomaly.
    CollectionConfig config() const override {
        CollectionConfig c = EmulatedWebcamRecording::config();
        c.mode = "grid";
        c.fixationDuration = 0.9;
        c.maxLabelAgeMultiplier = 1000;
        c.maxFrameIntervalMultiplier = 3;
        return c;
    }
};

// Every frame the camera exposed during the plan is a labelled video frame or
// a counted drop, whatever it did to them; the recording ends with the
// verdict its frames deserve, and completes only once the host clock has
// passed the plan's end.
TEST_P(EmulatedWebcamFaults, EveryExposureIsALabelledFrameOrACountedDrop) {
    const WebcamFaultCase& c = GetParam();
    prepare();
    if (c.beforeStart) c.beforeStart(*webcam);
    start();
    const std::optional<double> recordingStart = recorder->recordingStartHostTime();
    ASSERT_TRUE(recordingStart);
    const double t0 = *recordingStart;
    const double planEnd = t0 + plan.durationSeconds();
    ASSERT_GT(plan.durationSeconds() * 30, 110) << "one lost frame must stay below the gate's 1 %";

    int exposures = 0;
    int lost = 0;
    int written = 0;
    if (c.gapAcrossTheStart) {
        expose({t0 - 0.05, false, false, true});
        webcam->loseFrames(2);  // at t0 - 1/60 and t0 + 1/60
        exposures += 1;
        lost += 1;
        expected += 2;
    }
    // Stamps are whole microseconds: no frame comes within one of the end.
    constexpr double stampResolution = 1e-6;
    bool ended = false;
    for (int index = 0;; ++index) {
        const double due = t0 + 0.05 + index / 30.0;
        if (due >= planEnd - 2 * stampResolution) break;
        const WebcamFrame frame = c.frame(*webcam, index, due, planEnd);
        if (frame.endsIt) {
            exposeOnly(frame.exposure);
            ended = true;
            break;
        }
        expose(frame.exposure);
        ++exposures;
        if (frame.lost) {
            ++lost;
        } else {
            // One at a time, so that no frame can meet a busy encoder.
            ++written;
            ASSERT_TRUE(waitFor([&] { return labelsWritten == written; }))
                << "a label was never written: " << progress();
        }
    }
    if (!ended) expose({planEnd + 2 * stampResolution});  // once the host clock has passed the plan's end
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); })) << "the recording never finished: " << progress();

    EXPECT_EQ(outcome->labelRows + outcome->droppedFrameCount, exposures);
    EXPECT_EQ(outcome->droppedFrameCount, lost);
    EXPECT_EQ(outcome->labelRows, written);
    EXPECT_EQ(outcome->videoFrames, outcome->labelRows);
    EXPECT_EQ(ffprobeFrameCount(folderOfSession() / "video.mp4"), outcome->labelRows);
    EXPECT_EQ(static_cast<int>(csvRows(folderOfSession() / "labels.csv").size()), outcome->labelRows);
    EXPECT_EQ(static_cast<int>(csvRows(folderOfSession() / "timing.csv").size()), outcome->labelRows);
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_EQ(outcome->trainingReady, c.trainingReady);
    const fs::path configurationFile = folderOfSession() / (c.trainingReady ? "config.json" : "config.partial.json");
    const nlohmann::json configuration = readJSON(configurationFile);
    EXPECT_EQ(configuration.at("completion_reason"), c.completionReason);
    EXPECT_EQ(configuration.at("capture_quality").at("dropped_frame_count"), lost);
    if (c.failureReason) {
        EXPECT_EQ(configuration.at("client_failure_reason"), c.failureReason);
    } else {
        EXPECT_TRUE(!configuration.contains("client_failure_reason") ||
                    configuration.at("client_failure_reason").is_null());
    }
}

constexpr const char* planComplete = "Sequence complete";
constexpr const char* offTheHostClock = "Could not convert camera PTS to host clock";

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatedWebcamFaults,
    testing::Values(
        WebcamFaultCase{"WholeFrames",
                        [](EmulatedUVCCamera&, int, double due, double) { return WebcamFrame{{due}}; }, false,
                        SessionStatus::complete, true, planComplete, nullptr},
        // Half the bytes of every 25th JPEG, with no error flag: more than
        // the gate's 1 % of frames is lost.
        WebcamFaultCase{"EveryTwentyFifthJPEGCutInHalf",
                        [](EmulatedUVCCamera&, int index, double due, double) {
                            const bool cut = index % 25 == 24;
                            return WebcamFrame{{due, false, false, cut}, cut};
                        },
                        false, SessionStatus::failed, false, planComplete, "camera_interrupted"},
        WebcamFaultCase{"OneJPEGOfAnotherSize",
                        [](EmulatedUVCCamera&, int index, double due, double) {
                            WebcamExposure exposure{due};
                            if (index == 40) {
                                exposure.width = 640;
                                exposure.height = 480;
                            }
                            return WebcamFrame{exposure, index == 40};
                        },
                        false, SessionStatus::complete, true, planComplete, nullptr},
        // Every twenty-fifth frame in two thousand scans, which would take
        // hundreds of times a webcam frame's decoding: refused at its
        // markers, each a counted drop, more than the gate's 1 % of frames,
        // and the recording fails for its camera. (Enough more of them bring
        // the frame rate out of its tolerance, which the gate names first;
        // two seconds of them in a row end the recording at once, as a
        // camera that delivers no frame.)
        WebcamFaultCase{"EveryTwentyFifthFrameInTwoThousandScans",
                        [](EmulatedUVCCamera&, int index, double due, double) {
                            WebcamExposure exposure{due};
                            exposure.inMostScans = index % 25 == 12;
                            return WebcamFrame{exposure, exposure.inMostScans};
                        },
                        false, SessionStatus::failed, false, planComplete, "camera_interrupted",
                        [](EmulatedUVCCamera& camera) { camera.writeInMostScans(); }},
        WebcamFaultCase{"OneStampBeforeThePreviousFrames",
                        [](EmulatedUVCCamera&, int index, double due, double) {
                            if (index != 40) return WebcamFrame{{due}};
                            return WebcamFrame{{due - 1 / 30.0 - 0.001}, true};
                        },
                        false, SessionStatus::complete, true, planComplete, nullptr},
        WebcamFaultCase{"AClockThatJumpsAhead",
                        [](EmulatedUVCCamera& camera, int index, double due, double) {
                            if (index < 30) return WebcamFrame{{due}};
                            camera.jumpClock(100);
                            return WebcamFrame{{due}, false, true};
                        },
                        false, SessionStatus::failed, false, offTheHostClock, "target_display_unstable"},
        // Stamped with the plan's end while the host clock is seconds short of it.
        WebcamFaultCase{"AStampAtThePlansEndBeforeItsTime",
                        [](EmulatedUVCCamera& camera, int index, double due, double planEnd) {
                            if (index < 30) return WebcamFrame{{due}};
                            camera.jumpClock(planEnd - due);
                            return WebcamFrame{{due}, false, true};
                        },
                        false, SessionStatus::failed, false, offTheHostClock, "target_display_unstable"},
        WebcamFaultCase{"AGapAcrossTheStart",
                        [](EmulatedUVCCamera&, int, double due, double) { return WebcamFrame{{due}}; }, true,
                        SessionStatus::complete, true, planComplete, nullptr}),
    [](const testing::TestParamInfo<WebcamFaultCase>& param) { return std::string(param.param.name); });

}  // namespace
