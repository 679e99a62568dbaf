// The program takes SIGINT, SIGTERM, SIGPIPE, SIGHUP and SIGXFSZ with a
// handler and never holds them back, so a process started from it, however
// it is started, runs with them unblocked and at their default action: the
// bus daemon a library autolaunched once inherited a blocked mask and ignored
// SIGTERM for good, and an ignored SIGPIPE, SIGHUP or SIGXFSZ would outlive
// the exec where a handled one does not.
// Each child reports the signal lines of /proc/self/status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "InterceptedTerminationSignals.h"

extern char** environ;

namespace {

using SignalLines = std::map<std::string, std::uint64_t>;

// "SigBlk:\t0000000000004002" and its kin: bit n-1 stands for signal n.
SignalLines parseSignalLines(const std::string& text) {
    SignalLines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto tab = line.find(":\t");
        if (tab == std::string::npos || line.rfind("Sig", 0) != 0) continue;
        lines[line.substr(0, tab)] = std::stoull(line.substr(tab + 2), nullptr, 16);
    }
    return lines;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
        if (count < 0 && errno != EINTR) break;
    }
    return text;
}

const char* const grepArguments[] = {"grep", "^Sig", "/proc/self/status", nullptr};

// Forks; the child runs `beforeExec` (async-signal-safe calls only) and
// executes grep.
SignalLines forkedChild(const std::function<void()>& beforeExec) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        if (beforeExec) beforeExec();
        ::dup2(output[1], STDOUT_FILENO);
        ::execvp(grepArguments[0], const_cast<char* const*>(grepArguments));
        ::_exit(127);
    }
    ::close(output[1]);
    const std::string text = readAll(output[0]);
    ::close(output[0]);
    ::waitpid(child, nullptr, 0);
    return parseSignalLines(text);
}

SignalLines spawnedChild() {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, grepArguments[0], &actions, nullptr,
                                       const_cast<char* const*>(grepArguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    const std::string text = spawned == 0 ? readAll(output[0]) : std::string();
    ::close(output[0]);
    if (spawned == 0) ::waitpid(child, nullptr, 0);
    return parseSignalLines(text);
}

// As libdbus starts its daemon: SIGCHLD held back around the fork, and the
// mask saved before it put back in the child just before it executes, after
// anything the program's fork handlers did.
SignalLines forkedWithTheSavedMaskRestored() {
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &childSignal, &saved);
    const SignalLines lines = forkedChild([&saved] { ::sigprocmask(SIG_SETMASK, &saved, nullptr); });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return lines;
}

SignalLines onALaterThread(SignalLines (*start)()) {
    SignalLines lines;
    std::thread later([&lines, start] { lines = start(); });
    later.join();
    return lines;
}

constexpr std::uint64_t bit(int number) { return std::uint64_t{1} << (number - 1); }

constexpr std::uint64_t terminationBits =
    bit(SIGINT) | bit(SIGTERM) | bit(SIGPIPE) | bit(SIGHUP) | bit(SIGXFSZ);

bool holdsTerminationSignalsBack() {
    sigset_t own;
    pthread_sigmask(SIG_SETMASK, nullptr, &own);
    return sigismember(&own, SIGINT) || sigismember(&own, SIGTERM);
}

struct ChildStart {
    std::string name;
    std::function<SignalLines()> signalLines;
};

void PrintTo(const ChildStart& start, std::ostream* out) { *out << start.name; }

class ChildOfTheProgram : public testing::TestWithParam<ChildStart> {
protected:
    InterceptedTerminationSignals intercepted;
};

}  // namespace

TEST_P(ChildOfTheProgram, StartsWithTheTerminationSignalsUnblockedAndAtTheirDefaultAction) {
    const SignalLines lines = GetParam().signalLines();
    ASSERT_EQ(lines.count("SigBlk") + lines.count("SigIgn") + lines.count("SigCgt"), 3u) << "the child reported";
    EXPECT_EQ(lines.at("SigBlk") & terminationBits, 0u) << "blocked";
    // A hangup or size limit the test program was started ignoring (`nohup`)
    // stays ignored for the program's children as for the program.
    std::uint64_t ignoredAtStart = 0;
    for (const int number : {SIGHUP, SIGXFSZ}) {
        if (intercepted.ignoredBefore(number)) ignoredAtStart |= bit(number);
    }
    EXPECT_EQ(lines.at("SigIgn") & terminationBits, ignoredAtStart) << "ignored";
    EXPECT_EQ(lines.at("SigCgt") & terminationBits, 0u) << "caught: the program's handler outlived the exec";
}

INSTANTIATE_TEST_SUITE_P(
    TerminationSignals, ChildOfTheProgram,
    testing::Values(ChildStart{"ForkedOnTheMainThread", [] { return forkedChild(nullptr); }},
                    ChildStart{"ForkedOnALaterThread", [] { return onALaterThread([] { return forkedChild(nullptr); }); }},
                    ChildStart{"ForkedWithTheMaskSavedBeforeTheForkRestored", forkedWithTheSavedMaskRestored},
                    // As the bus library's own thread autolaunches its daemon.
                    ChildStart{"ForkedOnALaterThreadWithTheSavedMaskRestored",
                               [] { return onALaterThread(forkedWithTheSavedMaskRestored); }},
                    ChildStart{"Spawned", spawnedChild}),
    [](const testing::TestParamInfo<ChildStart>& start) { return start.param.name; });

TEST(TerminationSignals, NoThreadOfTheProgramHoldsThemBack) {
    InterceptedTerminationSignals intercepted;
    EXPECT_FALSE(holdsTerminationSignalsBack()) << "the thread that intercepts them";
    bool laterThreadHolds = true;
    std::thread later([&laterThreadHolds] { laterThreadHolds = holdsTerminationSignalsBack(); });
    later.join();
    EXPECT_FALSE(laterThreadHolds) << "a thread started afterwards";
}
