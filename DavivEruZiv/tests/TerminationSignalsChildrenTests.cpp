// SIGINT and SIGTERM are held back in every thread of the program so that a
// signalfd reads them; a process started from it must not inherit that: the
// bus daemon a library autolaunched ignored SIGTERM for good. Each child
// here reports the mask it runs with, from /proc/self/status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DavivEruZiv/Coordination/TerminationSignals.h"

namespace {

// grep prints the "SigBlk:" line of its own status.
std::string blockedLineOfAForkedChild() {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::execlp("grep", "grep", "SigBlk", "/proc/self/status", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    std::string text;
    char buffer[256];
    for (ssize_t count; (count = ::read(output[0], buffer, sizeof buffer)) != 0;) {
        if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
        if (count < 0 && errno != EINTR) break;
    }
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

// "SigBlk:\t0000000000004002\n": bit n-1 stands for signal n.
std::uint64_t blockedMask(const std::string& line) {
    const auto tab = line.find('\t');
    return tab == std::string::npos ? ~std::uint64_t{0} : std::stoull(line.substr(tab + 1), nullptr, 16);
}

constexpr std::uint64_t terminationBits = (std::uint64_t{1} << (SIGINT - 1)) | (std::uint64_t{1} << (SIGTERM - 1));

struct ChildStart {
    std::string name;
    std::function<std::string()> blockedLine;
};

void PrintTo(const ChildStart& start, std::ostream* out) { *out << start.name; }

class ChildOfABlockingProgram : public testing::TestWithParam<ChildStart> {
protected:
    ChildOfABlockingProgram() { pthread_sigmask(SIG_SETMASK, nullptr, &previous); }
    ~ChildOfABlockingProgram() override { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

    sigset_t previous;
};

}  // namespace

TEST_P(ChildOfABlockingProgram, StartsWithTheTerminationSignalsUnblocked) {
    TerminationSignals::block();
    sigset_t own;
    pthread_sigmask(SIG_SETMASK, nullptr, &own);
    ASSERT_TRUE(sigismember(&own, SIGINT) && sigismember(&own, SIGTERM)) << "the program holds them back";

    const std::string line = GetParam().blockedLine();
    ASSERT_EQ(line.rfind("SigBlk:", 0), 0u) << line;
    EXPECT_EQ(blockedMask(line) & terminationBits, 0u) << line;
}

INSTANTIATE_TEST_SUITE_P(
    TerminationSignals, ChildOfABlockingProgram,
    testing::Values(ChildStart{"ForkedAndExecutedOnTheMainThread", blockedLineOfAForkedChild},
                    // As the bus library's own thread starts its daemon.
                    ChildStart{"ForkedAndExecutedOnALaterThread",
                               [] {
                                   std::string line;
                                   std::thread later([&line] { line = blockedLineOfAForkedChild(); });
                                   later.join();
                                   return line;
                               }}),
    [](const testing::TestParamInfo<ChildStart>& start) { return start.param.name; });
