// The standalone recorder end to end: the built program on a private X server
// with the synthetic camera, driven by keys as a participant drives it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "AdoptedProcesses.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"
#include "DavivEruZiv/tests/TestText.h"
#include "DivorCaptureEngine/tests/VideoProbe.h"
#include "StandaloneProgram.h"

namespace {

namespace fs = std::filesystem;

int labelRows(const fs::path& labels) {
    const std::string text = readText(labels);
    int lines = 0;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    return lines - 1;  // the header
}

// The session folder that the result line names.
fs::path sessionOfResult(const std::string& resultLine) {
    const std::string key = " session=";
    const auto at = resultLine.find(key);
    return at == std::string::npos ? fs::path() : fs::path(resultLine.substr(at + key.size()));
}

// Whether the recording in `session` has finished: its configuration says
// something other than "recording", as the recording's end writes it.
bool recordingFinished(const fs::path& session) {
    if (fs::exists(session / "config.json")) return true;
    const nlohmann::json config = nlohmann::json::parse(readText(session / "config.partial.json"), nullptr, false);
    return config.is_object() && config.value("status", "recording") != "recording";
}

// Waits on the kernel's word of each change in `session` until the recording
// there has finished; otherwise says what came first: the program's end, or
// the test's deadline.
testing::AssertionResult finishesItsRecording(StandaloneProgram& program, const fs::path& session) {
    const FileDescriptor watching(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    const int watch = watching.get();
    if (!watching || ::inotify_add_watch(watch, session.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE) < 0) {
        return testing::AssertionFailure() << "the session folder " << session << " cannot be watched";
    }
    pollfd events[2] = {{watch, POLLIN, 0}, {program.endDescriptor(), POLLIN, 0}};
    testing::AssertionResult answer = testing::AssertionSuccess();
    while (!recordingFinished(session)) {
        if (events[1].revents != 0) {
            answer = testing::AssertionFailure() << "the program ended before its recording finished: ";
            program.waitForExit();
            answer << program.ending();
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(program.deadline() -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            answer = testing::AssertionFailure() << "the recording had not finished by the test's deadline";
            break;
        }
        if (::poll(events, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            answer = testing::AssertionFailure() << "poll failed: " << std::strerror(errno);
            break;
        }
        char drained[4096];
        while (::read(watch, drained, sizeof drained) > 0) {
        }
    }
    return answer;
}

// The names in `folder`, sorted.
std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class StandaloneRecorderProgram : public ::testing::Test {
protected:
    void SetUp() override { requireInstalledProgram("xdotool"); }

    std::vector<std::string> gridRun() const {
        return {"--mode", "grid", "--fps", "30", "--seed", "3", "--data-dir", data_.path.string()};
    }

    // Whether the quality gate refused the recording in `session` while its
    // video and labels were sound: the test has then failed, naming the
    // causes and the load other processes put on the machine.
    bool refusedByTheQualityGate(const fs::path& session) {
        const BusyMachineEvidence::Refusal refusal = BusyMachineEvidence::gateRefusal(session);
        if (refusal.causes.empty()) return false;
        ADD_FAILURE() << BusyMachineEvidence::refused("the recording failed its quality gate", refusal,
                                                      load_.read());
        return true;
    }

    // The one deadline of every wait of the test, programs run in turn included.
    const StandaloneProgram::Deadline deadline_ =
        StandaloneProgram::deadlineIn(StandaloneProgram::recordingTestWaits);
    XvfbServer xvfb_;
    TestFolder data_;
    // The load on the machine from the test's start.
    BusyMachineEvidence::ForeignLoad load_;
};

}  // namespace

// The real program films the synthetic camera's own short grid (2x2 points,
// one round, ~13 s) instead of the whole one (131 s), with no switch of any
// kind: what this shows is the path from keys to a training-ready session
// folder, and every step of it (preflight, countdown, fixations with their
// discard, the gate, the files) runs in a short plan as in a long one. That
// a whole grid plan is recorded complete, training-ready, with every label as
// planned, by a camera other than the synthetic one, is shown on exact
// injected times (StandaloneRecordingOnExactTimesTest).
TEST_F(StandaloneRecorderProgram, RecordsAGridPlanIntoATrainingReadySessionFolder) {
    StandaloneProgram program(xvfb_.displayName(), gridRun(), {}, deadline_);
    ASSERT_TRUE(program.started());
    // Said when the camera is chosen, before the preflight says anything.
    std::vector<std::string> before = StandaloneProgram::runEndings();
    before.push_back("[DavivEruZiv] preflight ");
    ASSERT_EQ(program.waitForLineBefore("[DavivEruZiv] the synthetic camera films its own plan: ", before),
              "[DavivEruZiv] the synthetic camera films its own plan: planned duration=13.0s nominal frames=390")
        << program.output();
    ASSERT_TRUE(program.preflightReady()) << program.output();
    ASSERT_TRUE(program.press("space"));
    const bool started = !program.waitForLineBefore("[DavivEruZiv] recording started").empty();
    if (!started && refusedForTheCameraRate(program, load_)) return;
    ASSERT_TRUE(started) << program.output();
    const std::string result = program.waitForLine("[DavivEruZiv] result ");
    ASSERT_FALSE(result.empty()) << program.output();
    ASSERT_TRUE(program.press("Return"));
    EXPECT_EQ(program.waitForExit(), 0) << program.output();

    const fs::path session = sessionOfResult(result);
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(fs::weakly_canonical(session).string().rfind(fs::weakly_canonical(data_.path).string(), 0), 0u)
        << "the session is written under the data directory: " << session;
    const ProbedVideo video = probeVideo(session / "video.mp4");
    EXPECT_GT(video.frameTimes.size(), 0u);
    EXPECT_EQ(labelRows(session / "labels.csv"), static_cast<int>(video.frameTimes.size()));
    if (refusedByTheQualityGate(session)) return;
    EXPECT_NE(result.find("status=complete training_ready=true"), std::string::npos) << program.output();
    ASSERT_TRUE(fs::exists(session / "config.json")) << program.output();
    EXPECT_FALSE(fs::exists(session / "config.partial.json"));
    const nlohmann::json config = nlohmann::json::parse(readText(session / "config.json"));
    EXPECT_EQ(config.value("status", ""), "complete");
    EXPECT_EQ(config.value("training_ready", false), true);
    // The short plan: a 3 s countdown and four fixations of 2.5 s at 30 fps.
    EXPECT_EQ(config.value("planned_frames", 0), 30 * (3 + 4 * 5 / 2)) << "not the synthetic camera's own plan";
}

TEST_F(StandaloneRecorderProgram, QDuringRecordingLeavesAnAbortedSessionWithAPlayableVideo) {
    StandaloneProgram program(xvfb_.displayName(), gridRun(), {}, deadline_);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.preflightReady()) << program.output();
    ASSERT_TRUE(program.press("space"));
    // A stop before the first frame would leave nothing to play. The capture
    // thread writes that line, so it may come before or after the interface
    // thread's "recording started".
    const bool filming = !program.waitForLineBefore("[DavivEruZiv] Video: ").empty();
    if (!filming && refusedForTheCameraRate(program, load_)) return;
    ASSERT_TRUE(filming) << program.output();
    ASSERT_TRUE(program.press("q"));
    const std::string result = program.waitForLine("[DavivEruZiv] result ");
    ASSERT_FALSE(result.empty()) << program.output();
    EXPECT_NE(program.output().find("[DavivEruZiv] recording started\n"), std::string::npos) << program.output();
    EXPECT_NE(result.find("status=aborted training_ready=false"), std::string::npos) << result;
    ASSERT_TRUE(program.press("q"));
    EXPECT_EQ(program.waitForExit(), 0) << program.output();

    const fs::path session = sessionOfResult(result);
    EXPECT_FALSE(fs::exists(session / "config.json"));
    ASSERT_TRUE(fs::exists(session / "config.partial.json")) << program.output();
    const nlohmann::json config = nlohmann::json::parse(readText(session / "config.partial.json"));
    EXPECT_EQ(config.value("status", ""), "aborted");
    EXPECT_EQ(config.value("training_ready", true), false);
    const ProbedVideo video = probeVideo(session / "video.mp4");
    EXPECT_GT(video.frameTimes.size(), 0u);
    EXPECT_EQ(labelRows(session / "labels.csv"), static_cast<int>(video.frameTimes.size()));
}

TEST_F(StandaloneRecorderProgram, TerminationSignalsDuringRecordingFinishTheSessionAsAborted) {
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        TestFolder data;
        std::vector<std::string> arguments = gridRun();
        arguments.back() = data.path.string();
        StandaloneProgram program(xvfb_.displayName(), arguments, {}, deadline_);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.preflightReady()) << program.output();
        ASSERT_TRUE(program.press("space"));
        const std::string videoLine = program.waitForLineBefore("[DavivEruZiv] Video: ");
        if (videoLine.empty() && refusedForTheCameraRate(program, load_)) return;
        ASSERT_FALSE(videoLine.empty()) << program.output();
        program.signal(number);
        EXPECT_EQ(program.waitForExit(), 0) << program.output();

        const fs::path session = fs::path(videoLine.substr(videoLine.find(": ") + 2)).parent_path();
        EXPECT_FALSE(fs::exists(session / "config.json"));
        ASSERT_TRUE(fs::exists(session / "config.partial.json")) << program.output();
        const nlohmann::json config = nlohmann::json::parse(readText(session / "config.partial.json"));
        EXPECT_EQ(config.value("status", ""), "aborted");
        const ProbedVideo video = probeVideo(session / "video.mp4");
        EXPECT_GT(video.frameTimes.size(), 0u);
        EXPECT_EQ(labelRows(session / "labels.csv"), static_cast<int>(video.frameTimes.size()));
    }
}

// Started from a terminal, as the README's first command is, and the
// terminal window closed while it records: the recorder goes on (the lines
// after it are lost), the recording finishes as it would have, and the run
// ends as usual, leaving its session and nothing else.
TEST_F(StandaloneRecorderProgram, AClosedTerminalDuringRecordingCostsNothingAndTheSessionFinishes) {
    StandaloneProgram program(xvfb_.displayName(), gridRun(), {}, deadline_, StandaloneProgram::Output::terminal);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.preflightReady()) << program.output();
    ASSERT_TRUE(program.press("space"));
    const std::string videoLine = program.waitForLineBefore("[DavivEruZiv] Video: ");
    if (videoLine.empty() && refusedForTheCameraRate(program, load_)) return;
    ASSERT_FALSE(videoLine.empty()) << program.output();
    const fs::path session = fs::path(videoLine.substr(videoLine.find(": ") + 2)).parent_path();
    ASSERT_FALSE(recordingFinished(session)) << "the short plan ended before the terminal could close";

    program.closeTerminal();
    ASSERT_TRUE(finishesItsRecording(program, session)) << "what the program wrote before its terminal closed:\n"
                                                        << program.output();
    // The result page waits for its key; a signal ends the run as it does.
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitForExit(), 0) << program.ending();

    EXPECT_EQ(entriesOf(data_.path), std::set<std::string>{"sessions"});
    EXPECT_EQ(entriesOf(data_.path / "sessions"), std::set<std::string>{session.filename().string()});
    std::set<std::string> left = entriesOf(session);
    left.erase("timing.csv");
    const ProbedVideo video = probeVideo(session / "video.mp4");
    EXPECT_GT(video.frameTimes.size(), 0u);
    EXPECT_EQ(labelRows(session / "labels.csv"), static_cast<int>(video.frameTimes.size()));
    if (refusedByTheQualityGate(session)) return;
    EXPECT_EQ(left, (std::set<std::string>{"config.json", "labels.csv", "video.mp4"}))
        << "the session was not finished as a recording that ends by itself is, or left something behind";
    const nlohmann::json config = nlohmann::json::parse(readText(session / "config.json"), nullptr, false);
    EXPECT_EQ(config.value("status", ""), "complete");
    EXPECT_EQ(config.value("training_ready", false), true);
}

// A file-size limit (`ulimit -f`, here set on the running recorder as
// `prlimit --pid` sets it) that the video reaches during the recording: its
// write fails as on a full disk, and the recording ends as failed with its
// reason, its session kept with every file the recorder wrote, instead of
// the process ending by SIGXFSZ. The output is a pipe, which has no size.
TEST_F(StandaloneRecorderProgram, AVideoThatReachesTheFileSizeLimitEndsTheRecordingKeptWithItsReason) {
    StandaloneProgram program(xvfb_.displayName(), gridRun(), {}, deadline_);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.preflightReady()) << program.output();
    // Far below the video of the short plan, far above the labels and the
    // configuration.
    constexpr rlim_t limit = 128 * 1024;
    const rlimit tight{limit, limit};
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, &tight, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(program.press("space"));
    const std::string videoLine = program.waitForLineBefore("[DavivEruZiv] Video: ");
    if (videoLine.empty() && refusedForTheCameraRate(program, load_)) return;
    ASSERT_FALSE(videoLine.empty()) << program.output();
    const std::string result = program.waitForLine("[DavivEruZiv] result ");
    ASSERT_FALSE(result.empty()) << "the recorder did not finish its recording at the size limit ("
                                 << (program.waitForExit(), program.ending()) << "); it said:\n"
                                 << program.output();
    EXPECT_NE(result.find("status=failed training_ready=false"), std::string::npos) << program.output();
    ASSERT_TRUE(program.press("Return"));
    EXPECT_EQ(program.waitForExit(), 0) << program.ending() << "\n" << program.output();

    const fs::path session = sessionOfResult(result);
    ASSERT_TRUE(fs::exists(session / "config.partial.json")) << program.output();
    const nlohmann::json config = nlohmann::json::parse(readText(session / "config.partial.json"), nullptr, false);
    EXPECT_EQ(config.value("status", ""), "failed") << config.dump(2);
    EXPECT_NE(config.dump().find("File too large"), std::string::npos)
        << "the configuration does not name the size limit: " << config.dump(2);
    EXPECT_LE(fs::file_size(session / "video.mp4"), limit);
    const std::string labels = readText(session / "labels.csv");
    EXPECT_GT(labelRows(session / "labels.csv"), 0) << "the labels written before the limit were lost";
    EXPECT_TRUE(!labels.empty() && labels.back() == '\n') << "the labels end in a cut row";
}

TEST_F(StandaloneRecorderProgram, QDuringThePreflightEndsTheRunWithoutASession) {
    StandaloneProgram program(xvfb_.displayName(), gridRun(), {}, deadline_);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.preflightReady()) << program.output();
    ASSERT_TRUE(program.press("Escape"));
    EXPECT_EQ(program.waitForExit(), 0) << program.output();
    EXPECT_EQ(program.output().find("recording started"), std::string::npos) << program.output();
    EXPECT_EQ(program.output().find("[DavivEruZiv] result "), std::string::npos) << program.output();
    EXPECT_TRUE(fs::is_empty(data_.path)) << "nothing is written before recording begins";
}

TEST_F(StandaloneRecorderProgram, DevicesThatCannotBeHadEndWithTheFailurePageAndStatusOne) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"missing display", {"--monitor", "99"},
         "[DavivEruZiv] standalone capture could not start: Monitor 99 not found. Run with --list-monitors."},
        {"missing camera", {"--camera", "7"},
         "[DavivEruZiv] standalone capture could not start: Camera 7 not found. Run with --list-cameras."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = gridRun();
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        StandaloneProgram program(xvfb_.displayName(), arguments, {}, deadline_);
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.waitForLine("standalone capture could not start"), c.line) << program.output();
        ASSERT_TRUE(program.answerAlert("Cannot start collection"));
        EXPECT_EQ(program.waitForExit(), 1) << program.output();
        EXPECT_TRUE(fs::is_empty(data_.path));
    }
}

TEST_F(StandaloneRecorderProgram, ARecordingThatCannotStartEndsWithStatusOne) {
    // The sessions folder cannot be made: a file stands in its place.
    std::ofstream(data_.path / "sessions") << "not a folder";
    StandaloneProgram program(xvfb_.displayName(), gridRun(), {}, deadline_);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.preflightReady()) << program.output();
    ASSERT_TRUE(program.press("space"));
    ASSERT_FALSE(program.waitForLineBefore("[DavivEruZiv] recording could not start").empty()) << program.output();
    // Refused for its camera, the start never reached the folder.
    if (refusedForTheCameraRate(program, load_)) return;
    const std::string result = program.waitForLine("[DavivEruZiv] result ");
    EXPECT_NE(result.find("status=failed training_ready=false"), std::string::npos) << program.output();
    ASSERT_TRUE(program.press("Return"));
    EXPECT_EQ(program.waitForExit(), 1) << program.output();
    EXPECT_EQ(readText(data_.path / "sessions"), "not a folder");
}

// A second recorder on the same data folder took the session folder's name
// (its start second; here every second of the next ten minutes): the start
// fails naming that folder, which keeps what the other recorder put there,
// and the run ends with 1 once the page is closed.
TEST_F(StandaloneRecorderProgram, ASessionFolderTakenByASecondRecorderEndsTheRunNamingTheFolder) {
    const fs::path sessions = data_.path / "sessions";
    fs::create_directories(sessions);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    for (int second = -1; second <= 600; ++second) {
        const fs::path taken =
            sessions / CollectionSessionIdentity::sessionDirectoryName(std::nullopt, now + std::chrono::seconds(second));
        fs::create_directory(taken);
        std::ofstream(taken / "labels.csv") << "the other recorder's\n";
    }
    StandaloneProgram program(xvfb_.displayName(), gridRun(), {}, deadline_);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.preflightReady()) << program.output();
    ASSERT_TRUE(program.press("space"));
    const std::string failure = program.waitForLineBefore("[DavivEruZiv] failure at recording: ");
    if (refusedForTheCameraRate(program, load_)) return;
    const std::string prefix = "[DavivEruZiv] failure at recording: Session directory already exists: ";
    ASSERT_EQ(failure.rfind(prefix, 0), 0u) << program.output();
    const fs::path named(failure.substr(prefix.size()));
    EXPECT_EQ(named.parent_path(), sessions) << failure;
    EXPECT_EQ(readText(named / "labels.csv"), "the other recorder's\n") << "the other recorder's folder was touched";
    const std::string result = program.waitForLine("[DavivEruZiv] result ");
    EXPECT_NE(result.find("status=failed training_ready=false"), std::string::npos) << program.output();
    ASSERT_TRUE(program.press("Return"));
    EXPECT_EQ(program.waitForExit(), 1) << program.output();
}

TEST_F(StandaloneRecorderProgram, APlantedSessionsLinkIsRefusedAndNothingIsWrittenThrough) {
    TestFolder elsewhere;
    std::filesystem::create_symlink(elsewhere.path, data_.path / "sessions");
    StandaloneProgram program(xvfb_.displayName(), gridRun(), {}, deadline_);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.preflightReady()) << program.output();
    ASSERT_TRUE(program.press("space"));
    const std::string failure = program.waitForLineBefore("[DavivEruZiv] failure at recording: ");
    if (refusedForTheCameraRate(program, load_)) return;
    EXPECT_EQ(failure, "[DavivEruZiv] failure at recording: refusing folder " + (data_.path / "sessions").string() +
                           ": it is a link")
        << program.output();
    ASSERT_FALSE(program.waitForLine("[DavivEruZiv] result ").empty()) << program.output();
    ASSERT_TRUE(program.press("Return"));
    EXPECT_EQ(program.waitForExit(), 1) << program.output();
    EXPECT_TRUE(fs::is_empty(elsewhere.path)) << "the face video went through the link";
}

// With no session bus set, the bus library autolaunches one on the program's
// display (dbus-launch, which starts dbus-daemon) from a thread of the
// program, and both outlive it: they must not inherit termination signals
// held back, or SIGTERM stays pending and they never end.
TEST_F(StandaloneRecorderProgram, ItsAutolaunchedSessionBusStartsWithNoSignalBlockedAndEndsOnSigterm) {
    requireInstalledProgram("dbus-launch");
    constexpr std::uint64_t terminationBits =
        (std::uint64_t{1} << (SIGINT - 1)) | (std::uint64_t{1} << (SIGTERM - 1));
    AdoptedProcesses bus({"dbus-launch", "dbus-daemon"});
    // Empty and private, so the library finds no user bus there and autolaunches.
    TestFolder runtime;
    ::chmod(runtime.path.c_str(), 0700);
    StandaloneProgram program(xvfb_.displayName(), gridRun(),
                              {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", runtime.path.string()}},
                              deadline_);
    ASSERT_TRUE(program.started());
    // The recorder that keeps the display awake is made, and has its bus, before the preflight.
    ASSERT_TRUE(program.preflightReady()) << program.output();

    int threads = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program.pid()) + "/task")) {
        ++threads;
        EXPECT_EQ(AdoptedProcesses::blockedSignals((task.path() / "status").string()) & terminationBits, 0u)
            << "thread " << readText(task.path() / "comm");
    }
    EXPECT_GT(threads, 1);

    const std::map<pid_t, std::string> launched = bus.current();
    std::set<std::string> names;
    for (const auto& [pid, name] : launched) names.insert(name);
    ASSERT_EQ(names, (std::set<std::string>{"dbus-launch", "dbus-daemon"})) << "the program autolaunched its bus";
    for (const auto& [pid, name] : launched) {
        EXPECT_EQ(AdoptedProcesses::blockedSignals("/proc/" + std::to_string(pid) + "/status"), 0u) << name;
    }

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitForExit(), 0) << program.output();
    for (const auto& [pid, name] : launched) {
        EXPECT_TRUE(AdoptedProcesses::endsOn(pid, SIGTERM, std::chrono::seconds(60))) << name << " ignored SIGTERM";
    }
}
