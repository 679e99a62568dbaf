// The participant application, the built program on an Xvfb of the test's
// own, with its standard output a pipe the test holds, as a terminal that
// closed or a `tee` that ended or stopped leaves it. A reader that went away
// loses the program's lines, never its run: it still quits on SIGTERM with 0.
// A reader that stopped holds only the end's wait for the lines still to go
// out, for longer than the grace after a second signal: the second signal
// ends the program within its grace, with 128 + that signal's number. Nothing waits on time: the window through the X
// server (xdotool's --sync), the signals through /proc, the end through a
// pidfd; each bound only turns a program that never gets there into a
// failure that says what it saw.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CapturedProgram.h"
#include "DavivEruZiv/Onboarding/IdentityPageCopy.h"
#include "DavivEruZiv/tests/LoopbackControlPlaneProcess.h"
#include "DavivEruZiv/tests/LoopbackServerProgram.h"
#include "DivorCaptureEngine/tests/BusyMachineEvidence.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UploadPlan.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "LanguageScope.h"
#include "ProgramProgress.h"
#include "ProgramUntilWindow.h"
#include "SignalDelivery.h"
#include "StandaloneProgram.h"
#include "XClientCommand.h"
#include "SpawnedWithOutput.h"
#include "DivorMacCore/tests/ProcessFile.h"


namespace {

namespace fs = std::filesystem;
using OutputClock = std::chrono::steady_clock;

enum class OutputReader { wentAway, stopped };

struct UnreadOutput {
    std::string name;
    OutputReader reader;
    // Sent once the window shows and the reader is gone or stopped, each
    // after the one before was taken (of one kind, so that the status does
    // not hang on which of two handlers counted first).
    std::vector<int> sent;
    int exitStatus;
};

void PrintTo(const UnreadOutput& c, std::ostream* out) { *out << c.name; }

std::vector<char*> argumentPointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Started with SIGPIPE, SIGINT and SIGTERM at their default action whatever
// this test program does with them, so that only the program's own handling
// counts, and its descriptors as `actions` say; it takes and ends `actions`.
// -1 when it could not be started.
pid_t spawnAtDefaultSignals(std::vector<std::string>& arguments, std::vector<std::string>& environment,
                             posix_spawn_file_actions_t& actions) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int number : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const std::vector<char*> argv = argumentPointers(arguments);
    const std::vector<char*> envp = argumentPointers(environment);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : -1;
}

// The program, its signals at their defaults, with standard input and error
// /dev/null and standard output `output`. As `output`: the program started
// with standard output and error closed.
constexpr int closedOutput = -2;

pid_t spawnWithDefaultSignals(std::vector<std::string> arguments, std::vector<std::string> environment, int output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    } else if (output == closedOutput) {
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (output == closedOutput) {
        posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    return spawnAtDefaultSignals(arguments, environment, actions);
}

// A started program: its pidfd answers once it has ended.
class WatchedProcess {
public:
    explicit WatchedProcess(pid_t pid)
        : pid_(pid), ended_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}
    ~WatchedProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    pid_t pid() const { return pid_; }
    int endedDescriptor() const { return ended_.get(); }

    // Waits for the end until `limit`; false when it still runs then.
    bool endsBefore(OutputClock::time_point limit) const {
        pollfd ended{ended_.get(), POLLIN, 0};
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - OutputClock::now()).count();
            const int polled = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
            if (polled >= 0 || errno != EINTR) return polled == 1;
        }
    }

    // The status waitpid gives, once it has ended.
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_;
    FileDescriptor ended_;
    bool reaped_ = false;
};

std::string describedEnd(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Reads what is there from a descriptor that does not block: the count read,
// 0 once every writer is gone, -1 when nothing is there now.
ssize_t readWithoutWaiting(int fd, std::string& into) {
    char buffer[4096];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) into.append(buffer, static_cast<std::size_t>(count));
    return count;
}

// Reads the program's output until xdotool finds the window, the program ends
// or `limit` passes, whichever comes first; true for the window.
bool windowShownWhileReading(WatchedProcess& program, WatchedProcess& search, int output, std::string& seen,
                             OutputClock::time_point limit) {
    pollfd watched[3] = {{program.endedDescriptor(), POLLIN, 0}, {search.endedDescriptor(), POLLIN, 0},
                         {output, POLLIN, 0}};
    while (OutputClock::now() < limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - OutputClock::now()).count();
        if (::poll(watched, 3, static_cast<int>(std::max<std::int64_t>(left, 0))) < 0) continue;
        if (watched[2].revents != 0 && readWithoutWaiting(output, seen) == 0) watched[2].fd = -1;
        if (watched[1].revents != 0) {
            const int status = search.reap();
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (watched[0].revents != 0) {
            while (watched[2].fd >= 0 && readWithoutWaiting(output, seen) > 0) {
            }
            return false;
        }
    }
    return false;
}

// Fills the pipe through a write end that does not block, until it takes not
// one byte more: every write of the program's then waits for a reader.
void fillPipe(int writeEnd) {
    const std::string page(4096, 'x');
    while (::write(writeEnd, page.data(), page.size()) > 0) {
    }
    while (::write(writeEnd, "x", 1) == 1) {
    }
}

class ProgramWithUnreadOutput : public testing::TestWithParam<UnreadOutput> {};

}  // namespace

TEST_P(ProgramWithUnreadOutput, EndsOnlyAsItsSignalsSayWithItsUsualStatus) {
    const UnreadOutput& c = GetParam();
    const LanguageScope english(AppLanguage::english);
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    const TestFolder prefix;
    fs::create_directories(prefix.path / "runtime");
    fs::permissions(prefix.path / "runtime", fs::perms::owner_all);

    int ends[2];
    // The test's end alone does not block; the program's end is as a pipe's is.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    FileDescriptor readEnd(ends[0]);
    FileDescriptor programEnd(ends[1]);
    // A write end of the test's own that never blocks: O_NONBLOCK set on the
    // program's would reach the program, as they share one description.
    const FileDescriptor filler(
        ::open(("/proc/self/fd/" + std::to_string(programEnd.get())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(filler);

    // Nothing listens at the control plane; the first page asks nothing of it.
    WatchedProcess program(spawnWithDefaultSignals({DIVOR_PROGRAM, "--control-plane", "http://127.0.0.1:9", "--data-dir",
                                                    (prefix.path / "dataset").string()},
                                 environmentChangedBy(participantEnvironment(prefix.path, xvfb.displayName())),
                                 programEnd.get()));
    ASSERT_GT(program.pid(), 0);
    programEnd.reset();

    // The program's first window, whatever it is: another one than the
    // identity page is a wrong answer that ends the wait at once.
    int names[2];
    ASSERT_EQ(::pipe2(names, O_CLOEXEC), 0);
    FileDescriptor namesRead(names[0]);
    FileDescriptor namesWrite(names[1]);
    WatchedProcess search(spawnWithDefaultSignals({"xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                                   std::to_string(program.pid())},
                                                  environmentChangedBy({{"DISPLAY", xvfb.displayName()}}),
                                                  namesWrite.get()));
    namesWrite.reset();
    ASSERT_GT(search.pid(), 0);
    std::string seen;
    ASSERT_TRUE(windowShownWhileReading(program, search, readEnd.get(), seen, OutputClock::now() + std::chrono::seconds(30)))
        << "no window showed; the program printed:\n"
        << seen;
    std::string firstWindow;
    while (readWithoutWaiting(namesRead.get(), firstWindow) > 0) {
    }
    std::string title;
    if (const auto end = firstWindow.find('\n'); end != std::string::npos) {
        XClientCommand name(xvfb.displayName(), {"xdotool", "getwindowname", firstWindow.substr(0, end)});
        for (const std::string& line : name.lines()) title += line;
    }
    ASSERT_EQ(title, Copy::IdentityPage::windowTitle()) << "the program printed:\n" << seen;

    if (c.reader == OutputReader::wentAway) {
        readEnd.reset();
    } else {
        fillPipe(filler.get());
    }
    // Generous: the bound only turns a program that never ends into a
    // failure; the grace after a second signal is five seconds.
    const auto limit = OutputClock::now() + std::chrono::seconds(30);
    for (const int number : c.sent) {
        ASSERT_EQ(::kill(program.pid(), number), 0);
        ASSERT_TRUE(deliveredBefore(program.pid(), number, limit)) << "signal " << number << " was never taken";
    }
    ASSERT_TRUE(program.endsBefore(limit)) << "still running 30 s after its last signal; before that it printed:\n"
                                           << seen;
    const int status = program.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitStatus)
        << describedEnd(status) << "; before its end it printed:\n"
        << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Participant, ProgramWithUnreadOutput,
    testing::Values(
        // Its line saying it quits meets a pipe nobody reads: once SIGPIPE.
        UnreadOutput{"ReaderWentAwayThenSigterm", OutputReader::wentAway, {SIGTERM}, 0},
        UnreadOutput{"ReaderStoppedThenTwoSigterms", OutputReader::stopped, {SIGTERM, SIGTERM}, 128 + SIGTERM},
        UnreadOutput{"ReaderStoppedThenTwoSigints", OutputReader::stopped, {SIGINT, SIGINT}, 128 + SIGINT}),
    [](const testing::TestParamInfo<UnreadOutput>& c) { return c.param.name; });

// The program with its standard output a pipe that is full before it starts
// and that the test reads only when it says so: no thread of the program
// waits on it. The recorder records, finishes and writes its session; a
// second signal ends it with 128 + that signal's number; a command's result
// waits for its reader, and a signal ends the command all the same; lines
// the pipe could not take are left out, counted, and told once it reads
// again, no line glued to another. Every wait is for a window, a file, a
// signal taken, a held request or the program's end.
namespace {

// The pipe, full: every write of the program's blocks until the test reads.
class StuckOutput {
public:
    StuckOutput() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        readEnd_.reset(ends[0]);
        programEnd_.reset(ends[1]);
        ::fcntl(readEnd_.get(), F_SETFL, O_NONBLOCK);
        const FileDescriptor filler(
            ::open(("/proc/self/fd/" + std::to_string(programEnd_.get())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!filler) return;
        fillPipe(filler.get());
        filled_ = true;
    }

    bool made() const { return filled_ && readEnd_ && programEnd_; }
    int programEnd() const { return programEnd_.get(); }
    // As /proc shows the pipe: "pipe:[inode]".
    fs::path name() const {
        std::error_code error;
        return fs::read_symlink("/proc/self/fd/" + std::to_string(readEnd_.get()), error);
    }
    // The program holds its own copy: the pipe ends once the program does.
    void started() { programEnd_.reset(); }

    // Reads until every writer is gone, or until `limit`; the filling first.
    std::string readToTheEnd(OutputClock::time_point limit) {
        std::string text;
        pollfd readable{readEnd_.get(), POLLIN, 0};
        while (OutputClock::now() < limit) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - OutputClock::now()).count();
            if (::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) <= 0) continue;
            if (readWithoutWaiting(readEnd_.get(), text) == 0) break;
        }
        return text;
    }

    // Reads what is there now.
    std::string readNow() {
        std::string text;
        while (readWithoutWaiting(readEnd_.get(), text) > 0) {
        }
        return text;
    }

private:
    FileDescriptor readEnd_;
    FileDescriptor programEnd_;
    bool filled_ = false;
};

// Runs an X client of the test's to its end; true for status 0.
bool xClientSucceeds(const std::string& display, std::vector<std::string> arguments) {
    WatchedProcess client(spawnWithDefaultSignals(std::move(arguments),
                                                  environmentChangedBy({{"DISPLAY", display}}), -1));
    if (client.pid() <= 0) return false;
    const int status = client.reap();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits until a window of `program` shows, without reading its output; a
// failure when the program ends first, `limit` passes, or the program is held
// by its output (ProgramProgress.h), naming what its threads sleep in.
testing::AssertionResult windowShows(WatchedProcess& program, const std::string& display,
                                     OutputClock::time_point limit) {
    WatchedProcess search(spawnWithDefaultSignals(
        {"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(program.pid())},
        environmentChangedBy({{"DISPLAY", display}}), -1));
    if (search.pid() <= 0) return testing::AssertionFailure() << "xdotool could not be started";
    pollfd watched[2] = {{program.endedDescriptor(), POLLIN, 0}, {search.endedDescriptor(), POLLIN, 0}};
    ProgramProgress::Watch progress(program.pid());
    while (OutputClock::now() < limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - OutputClock::now());
        const auto slice = std::min<std::chrono::milliseconds>(left, ProgramProgress::Watch::checkEvery);
        if (::poll(watched, 2, static_cast<int>(std::max<std::int64_t>(slice.count(), 0))) <= 0) {
            if (const auto held = progress.stalled()) return testing::AssertionFailure() << *held;
            continue;
        }
        if (watched[1].revents != 0) {
            const int status = search.reap();
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return testing::AssertionSuccess();
            return testing::AssertionFailure() << "xdotool's search ended with " << describedEnd(status);
        }
        if (watched[0].revents != 0) return testing::AssertionFailure() << "the program ended first";
    }
    return testing::AssertionFailure() << "no window by the limit; the program's threads: "
                                       << ProgramProgress::describedThreads(program.pid());
}

// The standalone recorder's environment as a participant's terminal has it,
// with the synthetic camera and a settings folder of the test's.
std::vector<std::string> recorderEnvironment(const std::string& display, const fs::path& settings) {
    std::map<std::string, std::optional<std::string>> changes = {{"DISPLAY", display},
                                                                 {"QT_QPA_PLATFORM", "xcb"},
                                                                 {"ZORUZO_DIVOR_SYNTHETIC_CAMERA", "1"},
                                                                 {"LC_ALL", "C.UTF-8"},
                                                                 {"LANG", "C.UTF-8"},
                                                                 {"XDG_CONFIG_HOME", settings.string()}};
    return environmentChangedBy(changes);
}

// Whether a thread of `process` is in write(2) on a descriptor that leads to
// the pipe named `pipe` now (the log's writer holds its own copy of the
// program's standard output).
bool writingTo(pid_t process, const fs::path& pipe) {
    std::error_code error;
    const std::string folder = "/proc/" + std::to_string(process);
    for (const auto& task : fs::directory_iterator(folder + "/task", error)) {
        std::istringstream syscall(processFileText(task.path() / "syscall"));
        std::string number;
        std::string descriptor;
        syscall >> number >> descriptor;
        if (number != std::to_string(SYS_write) || descriptor.rfind("0x", 0) != 0) continue;
        const auto fd = std::stoul(descriptor.substr(2), nullptr, 16);
        if (fs::read_symlink(folder + "/fd/" + std::to_string(fd), error) == pipe) return true;
    }
    return false;
}

struct SignalSentTwice {
    std::string name;
    int number;
};

void PrintTo(const SignalSentTwice& c, std::ostream* out) { *out << c.name; }

class StandaloneRecorderWithStuckOutput : public testing::TestWithParam<SignalSentTwice> {};

}  // namespace

TEST_P(StandaloneRecorderWithStuckOutput, EndsOnTheSecondSignalDuringItsPreflight) {
    const SignalSentTwice& c = GetParam();
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    const TestFolder data;
    const TestFolder settings;
    StuckOutput output;
    ASSERT_TRUE(output.made());
    // The synthetic camera's short grid (~13 s against the whole grid's
    // 131 s): what is shown is that nothing of the recording and its finish
    // waits on the reader, and every line a recording writes (countdown,
    // points, the gate, the result) comes in a short plan as in a long one.
    WatchedProcess program(spawnWithDefaultSignals(
        {DIVOR_PROGRAM, "--mode", "grid", "--fps", "30", "--seed", "3", "--data-dir", data.path.string()},
        recorderEnvironment(xvfb.displayName(), settings.path), output.programEnd()));
    ASSERT_GT(program.pid(), 0);
    output.started();
    ASSERT_TRUE(windowShows(program, xvfb.displayName(), OutputClock::now() + std::chrono::seconds(30)))
        << "no window showed";

    // The orderly end after the first waits for the reader a while, twice
    // the grace after the second: the second signal is what ends it.
    const auto limit = OutputClock::now() + std::chrono::seconds(60);
    for (int sent = 0; sent < 2; ++sent) {
        ASSERT_EQ(::kill(program.pid(), c.number), 0);
        ASSERT_TRUE(deliveredBefore(program.pid(), c.number, limit)) << "signal " << sent + 1 << " was never taken";
    }
    ASSERT_TRUE(program.endsBefore(limit)) << "still running 60 s after its second signal";
    const int status = program.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.number) << describedEnd(status);
}

// Started with its output closed, the program's first opened file would take
// standard output's number and its log lines would go into it (the X
// connection: the recorder lost its display and ended at once).
TEST(StandaloneRecorderWithClosedOutput, ShowsItsWindowAndEndsOnASignalAsUsual) {
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    const TestFolder data;
    const TestFolder settings;
    // It is ended in its preflight, so no plan is recorded: what is shown is
    // that nothing of the finish waits on the reader.
    WatchedProcess program(spawnWithDefaultSignals(
        {DIVOR_PROGRAM, "--mode", "pursuit", "--fps", "30", "--seed", "3", "--data-dir", data.path.string()},
        recorderEnvironment(xvfb.displayName(), settings.path), closedOutput));
    ASSERT_GT(program.pid(), 0);
    ASSERT_TRUE(windowShows(program, xvfb.displayName(), OutputClock::now() + std::chrono::seconds(30)))
        << "no window showed: " << (program.endsBefore(OutputClock::now()) ? describedEnd(program.reap()) : "");
    // Whatever it opened since (its display, camera, settings) lies beyond
    // the three standard numbers, which lead nowhere: to /dev/null, or to
    // the log's own pipe that holds what libraries write there.
    for (const int descriptor : {STDOUT_FILENO, STDERR_FILENO}) {
        std::error_code error;
        const fs::path target = fs::read_symlink(
            "/proc/" + std::to_string(program.pid()) + "/fd/" + std::to_string(descriptor), error);
        EXPECT_TRUE(target == fs::path("/dev/null") || target.string().rfind("pipe:", 0) == 0)
            << "descriptor " << descriptor << " leads to " << target;
    }
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    ASSERT_TRUE(program.endsBefore(OutputClock::now() + std::chrono::seconds(60))) << "still running after SIGTERM";
    const int status = program.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describedEnd(status);
}

INSTANTIATE_TEST_SUITE_P(Standalone, StandaloneRecorderWithStuckOutput,
                         testing::Values(SignalSentTwice{"Sigterm", SIGTERM}, SignalSentTwice{"Sigint", SIGINT}),
                         [](const testing::TestParamInfo<SignalSentTwice>& c) { return c.param.name; });

TEST(CommandWithStuckOutput, WaitsForItsReaderWithItsWholeResultAndEndsOnASignal) {
    for (const bool read : {true, false}) {
        SCOPED_TRACE(read ? "read at last" : "signalled");
        const TestFolder settings;
        StuckOutput output;
        ASSERT_TRUE(output.made());
        WatchedProcess program(spawnWithDefaultSignals(
            {DIVOR_PROGRAM, "--describe-plan", "--mode", "grid", "--seed", "3"},
            environmentChangedBy({{"XDG_CONFIG_HOME", settings.path.string()}, {"LC_ALL", "C.UTF-8"}}),
            output.programEnd()));
        ASSERT_GT(program.pid(), 0);
        output.started();
        // The plan is the command's result: it waits for the reader.
        const auto limit = OutputClock::now() + std::chrono::seconds(60);
        bool writing = false;
        while (!(writing = writingTo(program.pid(), output.name())) && OutputClock::now() < limit &&
               !program.endsBefore(OutputClock::now())) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(writing) << "the command never got to writing its result";
        if (!read) {
            ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
            ASSERT_TRUE(program.endsBefore(limit)) << "still running after SIGTERM";
            const int status = program.reap();
            EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ||
                        (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM))
                << describedEnd(status);
            continue;
        }
        const std::string text = output.readToTheEnd(limit);
        ASSERT_TRUE(program.endsBefore(limit));
        const int status = program.reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describedEnd(status);
        // What the program wrote begins with the plan, whole.
        const auto start = text.find_first_not_of('x');
        ASSERT_NE(start, std::string::npos) << "nothing came after the filling";
        const nlohmann::json plan = nlohmann::json::parse(text.substr(start), nullptr, false);
        ASSERT_FALSE(plan.is_discarded()) << text.substr(start, 400);
        EXPECT_EQ(plan.value("mode", ""), "grid");
    }
}

namespace {

// How long the program's end waits for a reader once no byte goes out.
constexpr std::chrono::seconds programEndWait{10};

}  // namespace

TEST(StuckOutputRecording, TheStandaloneRecorderRecordsFinishesAndWritesItsSessionWhileNobodyReads) {
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    const TestFolder data;
    const TestFolder settings;
    const BusyMachineEvidence::ForeignLoad load;
    StuckOutput output;
    ASSERT_TRUE(output.made());
    // The synthetic camera's short grid (~13 s against the whole grid's
    // 131 s): what is shown is that nothing of the recording and its finish
    // waits on the reader, and every line a recording writes (countdown,
    // points, the gate, the result) comes in a short plan as in a long one.
    WatchedProcess program(spawnWithDefaultSignals(
        {DIVOR_PROGRAM, "--mode", "grid", "--fps", "30", "--seed", "3", "--data-dir", data.path.string()},
        recorderEnvironment(xvfb.displayName(), settings.path), output.programEnd()));
    ASSERT_GT(program.pid(), 0);
    output.started();
    const auto limit = OutputClock::now() + StandaloneProgram::recordingTestWaits;
    ASSERT_TRUE(windowShows(program, xvfb.displayName(), limit)) << "no window showed";
    // Every wait below ends as soon as a thread other than the log writer is
    // held by the unread output.
    ProgramProgress::Watch progress(program.pid());
    std::optional<std::string> held;

    // Space until the recording has its folder: before the preflight is
    // ready each press is only answered with a line nobody reads.
    const fs::path sessions = data.path / "sessions";
    const auto sessionFolder = [&sessions] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(sessions, error)) return entry.path();
        return fs::path();
    };
    while (sessionFolder().empty() && OutputClock::now() < limit && !program.endsBefore(OutputClock::now()) &&
           !(held = progress.stalled())) {
        ASSERT_TRUE(xClientSucceeds(xvfb.displayName(), {"xdotool", "key", "space"}));
    }
    ASSERT_FALSE(held) << *held;
    const fs::path session = sessionFolder();
    ASSERT_FALSE(session.empty()) << "no recording began; the program's threads: "
                                  << ProgramProgress::describedThreads(program.pid());

    // Finished: the session's configuration is published, or kept as the
    // partial one with the verdict of a recording that is not training-ready
    // (a failed gate publishes nothing).
    const auto finished = [&session] {
        if (fs::exists(session / "config.json")) return true;
        const nlohmann::json partial =
            nlohmann::json::parse(std::ifstream(session / "config.partial.json"), nullptr, false);
        return partial.is_object() && partial.value("status", "recording") != "recording";
    };
    while (!finished() && OutputClock::now() < limit &&
           !program.endsBefore(OutputClock::now() + ProgramProgress::Watch::checkEvery) &&
           !(held = progress.stalled())) {
    }
    ASSERT_FALSE(held) << *held;
    ASSERT_TRUE(finished()) << "the recording never finished; in its folder: "
                            << (fs::exists(session / "config.partial.json") ? "config.partial.json" : "no configuration")
                            << "; the program's threads: " << ProgramProgress::describedThreads(program.pid());
    const BusyMachineEvidence::Refusal refusal = BusyMachineEvidence::gateRefusal(session);
    if (!refusal.causes.empty()) {
        ADD_FAILURE() << BusyMachineEvidence::refused("the recording failed its quality gate", refusal, load.read());
    } else {
        EXPECT_TRUE(fs::exists(session / "config.json")) << "the recording was not published";
        EXPECT_FALSE(fs::exists(session / "config.partial.json"));
    }
    const nlohmann::json config = nlohmann::json::parse(
        std::ifstream(session / (fs::exists(session / "config.json") ? "config.json" : "config.partial.json")), nullptr,
        false);
    if (refusal.causes.empty()) {
        EXPECT_EQ(config.value("status", ""), "complete");
    }
    EXPECT_EQ(config.value("planned_frames", 0), 30 * (3 + 4 * 5 / 2)) << "not the synthetic camera's own plan";

    // Its result page waits for a key; a signal ends the run as one does.
    // The end then waits for the lines still to go out, ten seconds once
    // none goes out: from the moment the program does nothing but wait on
    // its unread output, that wait and room for a busy machine bound its end.
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    ProgramProgress::EndWatch ending(program.pid(), programEndWait + std::chrono::seconds(15));
    while (OutputClock::now() < limit &&
           !program.endsBefore(OutputClock::now() + ProgramProgress::Watch::checkEvery) &&
           !(held = progress.stalled()) && !(held = ending.heldPastItsWait())) {
    }
    ASSERT_FALSE(held) << *held;
    ASSERT_TRUE(program.endsBefore(limit)) << "still running after SIGTERM; its threads: "
                                           << ProgramProgress::describedThreads(program.pid());
    const int status = program.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describedEnd(status);
}

TEST(StuckOutputUpload, LinesLeftOutAreToldOnceTheReaderReadsAgainAndNoLineIsGlued) {
    LoopbackControlPlaneProcess server(serverProgram());
    const TestFolder folder;
    const std::map<std::string, std::optional<std::string>> environment = {
        {"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"},
        {"ZORUZO_DIVOR_TOKEN_FILE", (folder.path / "token.json").string()},
        {"XDG_CONFIG_HOME", (folder.path / "config").string()},
        {"XDG_RUNTIME_DIR", (folder.path / "runtime").string()},
        {"LANG", "C.UTF-8"},
        {"LC_ALL", "C.UTF-8"}};
    ASSERT_EQ(server.post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
    const CapturedRun onboard = runCaptured(
        {.arguments = {"--onboard", "--email", LoopbackControlPlaneProcess::invitedEmail, "--control-plane",
                       server.baseURL},
         .environment = environment});
    ASSERT_EQ(onboard.exitCode, 0) << onboard.output;
    const std::string idLine = "[onboard] collection_id=";
    const auto idAt = onboard.output.find(idLine);
    ASSERT_NE(idAt, std::string::npos) << onboard.output;
    const std::string collectionID =
        onboard.output.substr(idAt + idLine.size(), onboard.output.find('\n', idAt) - idAt - idLine.size());
    const fs::path session = folder.path / "data" / "sessions" / collectionID;
    const CapturedRun fixture = runCaptured(
        {.arguments = {"--make-fixture-session", session.string(), "--fixture-frames", "90"}, .environment = environment});
    ASSERT_EQ(fixture.exitCode, 0) << fixture.output;
    // As many parts as an upload may have: a line each, far more than the
    // pipe and the program's queue hold together.
    const std::vector<std::uint64_t> sizes = UploadPlanner::dataFileSizes(session);
    const std::int64_t partSize = UploadPlanner::partSizeWithinPartCount(sizes, 1);
    const std::int64_t parts = UploadPlanner::partCount(sizes, partSize);
    ASSERT_GT(parts, 9000);
    // Its last request waits until the test has begun to read.
    ASSERT_EQ(server.post("/_test/hold", {{"route", "complete"}, {"count", 1}}), 200);

    StuckOutput output;
    ASSERT_TRUE(output.made());
    WatchedProcess program(spawnWithDefaultSignals({DIVOR_PROGRAM, "--upload-session", session.string(),
                                                    "--control-plane", server.baseURL, "--accept-consent",
                                                    "--part-size-bytes", std::to_string(partSize)},
                                                   environmentChangedBy(environment), output.programEnd()));
    ASSERT_GT(program.pid(), 0);
    output.started();
    const auto started = OutputClock::now();
    const auto limit = started + std::chrono::seconds(240);
    const auto confirmed = [&session] {
        try {
            const auto record = PersistedUploadState::load(session);
            return record ? record->confirmedPartCount() : 0;
        } catch (const std::exception&) {
            return 0;
        }
    };
    ProgramProgress::Watch progress(program.pid());
    std::optional<std::string> held;
    std::int64_t sent = 0;
    while ((sent = confirmed()) < parts && OutputClock::now() < limit &&
           !program.endsBefore(OutputClock::now() + std::chrono::milliseconds(100)) &&
           !(held = progress.stalled(static_cast<std::uint64_t>(sent)))) {
    }
    if (sent < parts) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(OutputClock::now() - started).count();
        ASSERT_FALSE(held) << "the upload confirmed " << sent << " of " << parts << " parts in " << seconds
                           << " s, and then: " << *held;
        // Ended early, what it printed is all there is to read, and says why.
        if (program.endsBefore(OutputClock::now())) {
            const std::string printed = output.readToTheEnd(OutputClock::now() + std::chrono::seconds(5));
            const int status = program.reap();
            FAIL() << "the upload confirmed " << sent << " of " << parts << " parts in " << seconds
                   << " s and the program ended, " << describedEnd(status) << "; past the filling it printed:\n"
                   << printed.substr(std::min(printed.size(), printed.find_first_not_of('x')));
        }
        FAIL() << "the upload confirmed " << sent << " of " << parts << " parts in " << seconds
               << " s and still runs; its threads: " << ProgramProgress::describedThreads(program.pid());
    }

    std::string text = output.readNow();
    ASSERT_EQ(server.post("/_test/release", nlohmann::json::object()), 200);
    text += output.readToTheEnd(limit);
    ASSERT_TRUE(program.endsBefore(limit)) << "still running after its output ended";
    const int status = program.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describedEnd(status);

    const std::string told = "[DavivEruZiv] standard output was not read: ";
    std::vector<std::string> lines;
    std::size_t start = text.find_first_not_of('x');
    ASSERT_NE(start, std::string::npos) << "nothing came after the filling";
    for (auto end = text.find('\n', start); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "the output ends inside a line: " << text.substr(start, 200);
    int toldLines = 0;
    std::int64_t partLines = 0;
    for (const std::string& line : lines) {
        if (line.starts_with(told)) {
            ++toldLines;
            EXPECT_TRUE(std::regex_match(line.substr(told.size()), std::regex(R"([1-9][0-9]* lines left out)")))
                << line;
            continue;
        }
        // A line glued to another holds a second prefix.
        EXPECT_TRUE(line.starts_with("[upload] ") && line.find("[upload]", 1) == std::string::npos &&
                    line.find("[DavivEruZiv]") == std::string::npos)
            << line;
        if (line.find(" part ") != std::string::npos && line.starts_with("[upload] uploaded ")) ++partLines;
    }
    EXPECT_EQ(toldLines, 1) << "the count of the lines left out, once";
    EXPECT_LT(partLines, parts) << "lines were left out";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[upload] This session has been uploaded.");
}

// The program's output set-up in a short program of the tests' own
// (divor-test-output-child), with the end's wait for a reader that stopped
// cut to a second, so that neither test waits out the program's own ten.
// Each waits for the child's word on descriptor 3 and for its end; each
// bound only turns a child that never gets there into a failure.
namespace {

constexpr int endWaitMilliseconds = 1000;

// Started as spawnWithDefaultSignals starts the program, with standard
// output `output`, standard error `error` and descriptor 3 `status`.
pid_t spawnOutputChild(const std::string& mode, int lines, int output, int error, int status) {
    std::vector<std::string> arguments{DIVOR_OUTPUT_CHILD, std::to_string(endWaitMilliseconds), mode,
                                       std::to_string(lines)};
    std::vector<std::string> environment = environmentChangedBy({{"LC_ALL", "C.UTF-8"}});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, status, 3);
    return spawnAtDefaultSignals(arguments, environment, actions);
}

// The child's word and its end, with a stopped reader on fds 1 and 2.
class ChildWithStuckOutput {
public:
    ChildWithStuckOutput(const std::string& mode, int lines) {
        int ends[2];
        if (!output_.made() || ::pipe2(ends, O_CLOEXEC) != 0) return;
        statusRead_.reset(ends[0]);
        const FileDescriptor statusWrite(ends[1]);
        child_ = std::make_unique<WatchedProcess>(
            spawnOutputChild(mode, lines, output_.programEnd(), output_.programEnd(), statusWrite.get()));
        output_.started();
    }

    bool started() const { return child_ && child_->pid() > 0; }
    WatchedProcess& child() { return *child_; }

    // True once the child said it was done, false when it ended or `limit`
    // passed first.
    bool says(OutputClock::time_point limit) {
        std::string word;
        pollfd readable{statusRead_.get(), POLLIN, 0};
        while (OutputClock::now() < limit) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(limit - OutputClock::now()).count();
            if (::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) <= 0) continue;
            char buffer[64];
            const ssize_t count = ::read(statusRead_.get(), buffer, sizeof buffer);
            if (count <= 0) return false;
            word.append(buffer, static_cast<std::size_t>(count));
            if (word == "written\n") return true;
        }
        return false;
    }

    // What a thread of the child waits on, for a failure to say.
    std::string blockedOn() {
        if (writingTo(child_->pid(), output_.name())) return "a thread is in write(2) on the stopped reader's pipe";
        return "no thread is writing to the stopped reader's pipe";
    }

private:
    StuckOutput output_;
    FileDescriptor statusRead_;
    std::unique_ptr<WatchedProcess> child_;
};

}  // namespace

TEST(ProgramEndWithStuckOutput, EndsNormallyWithinItsWaitForAReaderThatStopped) {
    ChildWithStuckOutput run("log", 3000);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.says(OutputClock::now() + std::chrono::seconds(30))) << "the child never logged its lines";
    // Nothing more goes out: only the end's wait is left, a second of it.
    ASSERT_TRUE(run.child().endsBefore(OutputClock::now() + std::chrono::seconds(10)))
        << "still running 10 s after its last line, with an end's wait of " << endWaitMilliseconds
        << " ms: the end waits for a reader that stopped without its limit; " << run.blockedOn();
    const int status = run.child().reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describedEnd(status);
}

// The program's own end, not the test child's: a command that finished its
// work with its last line unread ends by itself once its wait for the
// reader has passed (ten seconds with nothing going out), with its own status.
TEST(ProgramEndWithStuckOutput, TheProgramEndsWithinItsOwnWaitForAReaderThatStopped) {
    const TestFolder folder;
    const fs::path session = folder.path / "fixture";
    StuckOutput output;
    ASSERT_TRUE(output.made());
    WatchedProcess program(spawnWithDefaultSignals(
        {DIVOR_PROGRAM, "--make-fixture-session", session.string(), "--fixture-frames", "30"},
        environmentChangedBy({{"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}}), output.programEnd()));
    ASSERT_GT(program.pid(), 0);
    output.started();
    // Its work is done once the session's configuration is published; only
    // the line saying so and the end are left.
    ProgramProgress::Watch progress(program.pid());
    std::optional<std::string> held;
    const auto workLimit = OutputClock::now() + std::chrono::seconds(120);
    while (!fs::exists(session / "config.json") && OutputClock::now() < workLimit &&
           !program.endsBefore(OutputClock::now() + ProgramProgress::Watch::checkEvery) &&
           !(held = progress.stalled())) {
    }
    ASSERT_FALSE(held) << *held;
    ASSERT_TRUE(fs::exists(session / "config.json"))
        << "the fixture was never written; the program's threads: " << ProgramProgress::describedThreads(program.pid());
    // The program waits ten seconds for a reader at its end; the rest is
    // room for a busy machine.
    const auto written = OutputClock::now();
    ASSERT_TRUE(program.endsBefore(written + std::chrono::seconds(25)))
        << "still running 25 s after its work was done, with an end's wait of 10 s: the end waits for a reader "
           "that stopped without its limit; its threads: "
        << ProgramProgress::describedThreads(program.pid());
    const int status = program.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describedEnd(status);
}

TEST(LibraryWritesWithStuckOutput, NoWriteOfALibraryToStandardOutputOrErrorWaits) {
    ChildWithStuckOutput run("library", 3000);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.says(OutputClock::now() + std::chrono::seconds(30)))
        << "the child's library writes never finished: " << run.blockedOn();
    ASSERT_TRUE(run.child().endsBefore(OutputClock::now() + std::chrono::seconds(10)))
        << "still running 10 s after its library writes: " << run.blockedOn();
    const int status = run.child().reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describedEnd(status);
}

// With a reader that reads, what libraries wrote to fds 1 and 2 comes out
// as log lines on standard output, each source in its order, every line by
// the end; standard error stays silent.
TEST(LibraryWritesWithAReader, ComeOutAsLogLinesOnStandardOutputAndStandardErrorStaysSilent) {
    constexpr int lines = 200;
    int outputEnds[2];
    int errorEnds[2];
    int statusEnds[2];
    ASSERT_EQ(::pipe2(outputEnds, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(errorEnds, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(statusEnds, O_CLOEXEC), 0);
    FileDescriptor output(outputEnds[0]);
    FileDescriptor error(errorEnds[0]);
    const FileDescriptor status(statusEnds[0]);
    WatchedProcess child(spawnOutputChild("library", lines, outputEnds[1], errorEnds[1], statusEnds[1]));
    for (const int end : {outputEnds[1], errorEnds[1], statusEnds[1]}) ::close(end);
    ASSERT_GT(child.pid(), 0);
    ::fcntl(output.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(error.get(), F_SETFL, O_NONBLOCK);
    std::string written;
    std::string errorWritten;
    const auto limit = OutputClock::now() + std::chrono::seconds(30);
    pollfd readable[2] = {{output.get(), POLLIN, 0}, {error.get(), POLLIN, 0}};
    while ((readable[0].fd >= 0 || readable[1].fd >= 0) && OutputClock::now() < limit) {
        if (::poll(readable, 2, 100) <= 0) continue;
        if (readable[0].revents != 0 && readWithoutWaiting(output.get(), written) == 0) readable[0].fd = -1;
        if (readable[1].revents != 0 && readWithoutWaiting(error.get(), errorWritten) == 0) readable[1].fd = -1;
    }
    ASSERT_TRUE(child.endsBefore(limit)) << "still running; it wrote:\n" << written.substr(0, 400);
    const int ended = child.reap();
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << describedEnd(ended);
    EXPECT_EQ(errorWritten, "") << "standard error was written to";
    for (const std::string source : {"printerr", "error", "output"}) {
        std::size_t from = 0;
        for (int line = 0; line < lines; ++line) {
            const std::string expected = "[DavivEruZiv] " + source + " line " + std::to_string(line) + "\n";
            const auto at = written.find(expected, from);
            ASSERT_NE(at, std::string::npos) << "missing or out of order: " << expected << "in:\n"
                                             << written.substr(0, 2000);
            from = at + expected.size();
        }
    }
}

// The forced end after a second signal, on its own: the recorder's display
// server stops answering (a hung X server), which holds its quit; its output
// is /dev/null, so no wait for a reader takes part. Two SIGTERMs end it with
// 143 once the grace has passed.
namespace {

// The X server serving `display`, stopped until this goes.
class StoppedXServer {
public:
    explicit StoppedXServer(const std::string& display) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            std::ifstream file(entry.path() / "cmdline");
            std::string program;
            std::string first;
            if (!std::getline(file, program, '\0') || !std::getline(file, first, '\0')) continue;
            if (fs::path(program).filename() != "Xvfb" || first != display) continue;
            pid_ = static_cast<pid_t>(std::stol(entry.path().filename().string()));
            if (::kill(pid_, SIGSTOP) != 0) pid_ = -1;
            return;
        }
    }
    ~StoppedXServer() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    StoppedXServer(const StoppedXServer&) = delete;
    StoppedXServer& operator=(const StoppedXServer&) = delete;

    bool stopped() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace

TEST(StandaloneRecorderWithAHungDisplay, EndsWith143OnceTheGraceAfterItsSecondSigtermHasPassed) {
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    const TestFolder data;
    const TestFolder settings;
    WatchedProcess program(spawnWithDefaultSignals(
        {DIVOR_PROGRAM, "--mode", "grid", "--fps", "30", "--seed", "3", "--data-dir", data.path.string()},
        recorderEnvironment(xvfb.displayName(), settings.path), -1));
    ASSERT_GT(program.pid(), 0);
    ASSERT_TRUE(windowShows(program, xvfb.displayName(), OutputClock::now() + std::chrono::seconds(30)))
        << "no window showed";
    const StoppedXServer hung(xvfb.displayName());
    ASSERT_TRUE(hung.stopped()) << "the X server of " << xvfb.displayName() << " could not be stopped";
    // The grace is five seconds; the bound only turns a forced end that never
    // comes into a failure.
    const auto limit = OutputClock::now() + std::chrono::seconds(30);
    for (int sent = 0; sent < 2; ++sent) {
        ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
        ASSERT_TRUE(deliveredBefore(program.pid(), SIGTERM, limit)) << "SIGTERM " << sent + 1 << " was never taken";
    }
    ASSERT_TRUE(program.endsBefore(limit)) << "still running 30 s after its second SIGTERM: no forced end came";
    const int status = program.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM)
        << describedEnd(status) << " (0: the quit was not held by the hung display)";
}
