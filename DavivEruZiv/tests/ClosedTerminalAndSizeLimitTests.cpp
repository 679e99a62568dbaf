// A closed terminal and a file at its size limit end nothing: the kernel's
// SIGHUP and SIGXFSZ, whose default action ends the process, are handled as
// the program handles them, and what is left is a write that fails (EIO, EFBIG)
// as the program's writers already expect of an output. Each case runs in a
// child of its own, so that the terminal, the session and the limit touch
// nothing else of the test program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "DavivEruZiv/Coordination/TerminationSignals.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

// How a child ended, in words for a failure.
std::string ending(int status) {
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        return "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    }
    return "ended with status " + std::to_string(status);
}

// The child starts from the default actions, as a program started from a
// shell does, whatever the test program was started with.
void fromDefaultAction(int number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
}

}  // namespace

// The child leads a session whose controlling terminal is a pseudo-terminal,
// as a program started in a terminal window does; closing the master is the
// window closing. The kernel then sends the child SIGHUP, its reads of the
// terminal end and its writes fail with EIO.
TEST(ClosedTerminal, LeavesTheProcessRunningWithWritesToItThatFail) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    char slave[128];
    ASSERT_EQ(::ptsname_r(master, slave, sizeof slave), 0);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);

    // What the child exits with: 0 when it outlived the hangup and its write
    // failed as a closed terminal's does.
    enum : int { outlived = 0, noTerminal = 10, readDidNotEnd = 11, wroteToAClosedTerminal = 12, otherError = 13 };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The master's last copy must be the test's, or closing it hangs nothing up.
        ::close(master);
        ::close(ready[0]);
        fromDefaultAction(SIGHUP);
        TerminationSignals::outliveClosedTerminal();
        const int terminal = ::setsid() < 0 ? -1 : ::open(slave, O_RDWR | O_CLOEXEC);
        if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(noTerminal);
        const char one = 'r';
        if (::write(ready[1], &one, 1) != 1) ::_exit(noTerminal);
        char any = 0;
        ssize_t count = 0;
        while ((count = ::read(terminal, &any, 1)) < 0 && errno == EINTR) {
        }
        // A read under way when the master closed fails (EIO); one begun
        // after the hangup finds the end of the terminal.
        if (count != 0 && !(count < 0 && errno == EIO)) ::_exit(readDidNotEnd);
        const ssize_t written = ::write(terminal, "after\n", 6);
        if (written >= 0) ::_exit(wroteToAClosedTerminal);
        ::_exit(errno == EIO ? outlived : otherError);
    }
    ::close(ready[1]);
    char answer = 0;
    const ssize_t answered = ::read(ready[0], &answer, 1);
    ::close(ready[0]);
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(answered, 1) << "the child did not get its terminal: it " << ending(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == outlived)
        << "after its terminal closed the child " << ending(status) << " (10: no terminal, 11: its read did not "
        << "end, 12: a write to the closed terminal succeeded, 13: that write failed otherwise than with EIO)";
}

// A file that takes ten bytes: the write that reaches the limit writes what
// fits, and the next fails with EFBIG, as a full disk fails with ENOSPC.
TEST(FileAtItsSizeLimit, FailsTheWriteWithEFBIGAndTheProcessGoesOn) {
    const TestFolder folder;
    const std::filesystem::path file = folder.path / "limited";
    enum : int { outlived = 0, notOpened = 10, firstWriteNotCut = 11, secondWriteNotRefused = 12, otherError = 13 };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fromDefaultAction(SIGXFSZ);
        TerminationSignals::outliveFileSizeLimit();
        rlimit current{};
        ::getrlimit(RLIMIT_FSIZE, &current);
        const rlimit tight{10, current.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &tight);
        const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (descriptor < 0) ::_exit(notOpened);
        if (::write(descriptor, "0123456789abcdef", 16) != 10) ::_exit(firstWriteNotCut);
        if (::write(descriptor, "ghij", 4) >= 0) ::_exit(secondWriteNotRefused);
        ::_exit(errno == EFBIG ? outlived : otherError);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == outlived)
        << "at its size limit the child " << ending(status) << " (10: the file was not opened, 11: the first write "
        << "did not stop at the limit, 12: the write past it succeeded, 13: it failed otherwise than with EFBIG)";
    EXPECT_EQ(std::filesystem::file_size(file), 10u);
}

// Started with the signal ignored (`nohup`), the process keeps it ignored, so
// that the programs it executes ignore it too, as whoever started it wanted.
namespace {

struct IgnoredAtTheStart {
    std::string name;
    int number;
    std::function<void()> outlive;
};

void PrintTo(const IgnoredAtTheStart& c, std::ostream* out) { *out << c.name; }

class SignalIgnoredAtTheStart : public testing::TestWithParam<IgnoredAtTheStart> {};

}  // namespace

TEST_P(SignalIgnoredAtTheStart, StaysIgnored) {
    const IgnoredAtTheStart& c = GetParam();
    struct sigaction before {};
    ASSERT_EQ(::sigaction(c.number, nullptr, &before), 0);
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    ASSERT_EQ(::sigaction(c.number, &ignored, nullptr), 0);
    c.outlive();
    struct sigaction after {};
    ::sigaction(c.number, nullptr, &after);
    ::sigaction(c.number, &before, nullptr);
    EXPECT_TRUE((after.sa_flags & SA_SIGINFO) == 0 && after.sa_handler == SIG_IGN)
        << "an ignored " << ::strsignal(c.number) << " was handled instead, and a program the process executes "
        << "would take it by its default action";
}

INSTANTIATE_TEST_SUITE_P(
    TerminationSignals, SignalIgnoredAtTheStart,
    testing::Values(IgnoredAtTheStart{"Hangup", SIGHUP, TerminationSignals::outliveClosedTerminal},
                    IgnoredAtTheStart{"FileSizeLimit", SIGXFSZ, TerminationSignals::outliveFileSizeLimit}),
    [](const testing::TestParamInfo<IgnoredAtTheStart>& c) { return c.param.name; });
