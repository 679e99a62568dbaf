// The participant application, the built program on an Xvfb of the test's
// own, with its standard output a pipe the test holds, as a terminal that
// closed or a `tee` that ended or stopped leaves it. A reader that went away
// loses the program's lines, never its run: it still quits on SIGTERM with 0.
// A reader that stopped holds the line that says the program quits, and the
// quit with it; a second signal still ends the program within its grace, with
// 128 + that signal's number. Nothing waits on time: the window through the X
// server (xdotool's --sync), the signals through /proc, the end through a
// pidfd; each bound only turns a program that never gets there into a
// failure that says what it saw.
#include <gtest/gtest.h>

#include <fcntl.h>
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
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "DavivEruZiv/Onboarding/IdentityPageCopy.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "LanguageScope.h"
#include "ProgramUntilWindow.h"
#include "SignalDelivery.h"
#include "XClientCommand.h"
#include "SpawnedWithOutput.h"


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
// counts. Standard input and error are /dev/null; standard output `output`.
pid_t spawnWithDefaultSignals(std::vector<std::string> arguments, std::vector<std::string> environment, int output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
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
    WatchedProcess program(spawnWithDefaultSignals({DIVOR_PROGRAM, "--control-plane", "http://127.0.0.1:9"},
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
    ASSERT_TRUE(windowShownWhileReading(program, search, readEnd.get(), seen, OutputClock::now() + std::chrono::seconds(120)))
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
