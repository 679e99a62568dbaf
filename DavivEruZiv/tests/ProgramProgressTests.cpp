// The watch the program tests wait with: a child of the test's own, held in a
// write to a full pipe or idle in poll, as /proc shows it. The watch's clock
// is handed in, so that the bound passes without the test waiting for it;
// the child is only waited for until /proc shows it where the case puts it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "ProgramProgress.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class ChildDoes {
    // write(2) to standard output, a pipe full and unread.
    writesToItsOutput,
    // write(2) to a copy of standard output on another number, as a
    // program whose standard output leads into its own writer does.
    writesToACopyOfItsOutput,
    // write(2) to its real output, a copy on another number, while fds 1
    // and 2 lead to a pipe of its own, as the program's are once its log
    // holds them.
    writesToItsOutputBehindItsLog,
    // poll(2) with nothing to wait for, as an event loop waiting for the test.
    waitsInPoll,
};

struct HeldCase {
    std::string name;
    const char* threadName;
    ChildDoes does;
    bool stalled;
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

// A child of this process doing what the case says, until it is killed.
class HeldChild {
public:
    HeldChild(const char* threadName, ChildDoes does) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        readEnd_.reset(ends[0]);
        FileDescriptor writeEnd(ends[1]);
        // Filled through the test's end, which may not block; the child's
        // writes then wait for a reader that never comes.
        ::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);
        const std::string page(4096, 'x');
        while (::write(writeEnd.get(), page.data(), page.size()) > 0) {
        }
        while (::write(writeEnd.get(), "x", 1) == 1) {
        }
        ::fcntl(writeEnd.get(), F_SETFL, 0);
        pid_ = ::fork();
        if (pid_ != 0) return;
        // Only calls a copy of a threaded process may make.
        ::prctl(PR_SET_NAME, threadName);
        ::dup2(writeEnd.get(), STDOUT_FILENO);
        // Idle as an event loop is, for longer than any test looks at it; the
        // test ends it.
        if (does == ChildDoes::waitsInPoll) {
            ::poll(nullptr, 0, 60000);
            ::_exit(0);
        }
        int descriptor = does == ChildDoes::writesToACopyOfItsOutput ? ::dup(STDOUT_FILENO) : STDOUT_FILENO;
        if (does == ChildDoes::writesToItsOutputBehindItsLog) {
            descriptor = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            int log[2];
            if (::pipe2(log, O_CLOEXEC) != 0) ::_exit(1);
            ::dup2(log[1], STDOUT_FILENO);
            ::dup2(log[1], STDERR_FILENO);
        }
        while (true) (void)::write(descriptor, "line\n", 5);
    }
    ~HeldChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;

    pid_t pid() const { return pid_; }
    // As /proc shows the full pipe: "pipe:[inode]".
    std::string outputName() const {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(readEnd_.get()), error).string();
    }

    // Waits until /proc shows the child asleep in `call` (or `other`); false
    // when it does not get there in a minute, however busy the machine.
    bool asleepIn(long call, long other = -1) const {
        const auto limit = Clock::now() + std::chrono::minutes(1);
        while (Clock::now() < limit) {
            for (const ProgramProgress::ThreadState& thread : ProgramProgress::threadsOf(pid_)) {
                if (thread.state == 'S' && (thread.systemCall == call || thread.systemCall == other)) return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

private:
    FileDescriptor readEnd_;
    pid_t pid_ = -1;
};

class ProgramHeldOrWaiting : public testing::TestWithParam<HeldCase> {};

}  // namespace

TEST_P(ProgramHeldOrWaiting, IsTakenForStalledOnlyWhenAThreadOtherThanTheWriterWaitsOnItsOutput) {
    const HeldCase& c = GetParam();
    HeldChild child(c.threadName, c.does);
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(c.does == ChildDoes::waitsInPoll ? child.asleepIn(SYS_poll, SYS_ppoll) : child.asleepIn(SYS_write))
        << ProgramProgress::describedThreads(child.pid());

    const std::chrono::milliseconds bound{3000};
    ProgramProgress::Watch watch(child.pid(), bound);
    const auto start = Clock::now();
    EXPECT_FALSE(watch.stalled(0, start)) << "stalled at its first look";
    EXPECT_FALSE(watch.stalled(0, start + bound / 2)) << "stalled before the bound";
    const auto held = watch.stalled(0, start + bound);
    ASSERT_EQ(held.has_value(), c.stalled) << held.value_or(ProgramProgress::describedThreads(child.pid()));
    if (c.stalled) {
        EXPECT_NE(held->find("'" + std::string(c.threadName) + "' asleep in write("), std::string::npos) << *held;
        EXPECT_NE(held->find(") leading to " + child.outputName()), std::string::npos) << *held;
        EXPECT_NE(held->find("for 3.0 s"), std::string::npos) << *held;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Watch, ProgramHeldOrWaiting,
    testing::Values(HeldCase{"MainThreadWritingToItsOutput", "DavivEruZiv", ChildDoes::writesToItsOutput, true},
                    HeldCase{"ThreadWritingToACopyOfItsOutput", "encoder", ChildDoes::writesToACopyOfItsOutput, true},
                    HeldCase{"MainThreadWritingToItsOutputBehindItsLog", "DavivEruZiv",
                             ChildDoes::writesToItsOutputBehindItsLog, true},
                    HeldCase{"LogWriterWritingToItsOutputBehindItsLog", "log writer",
                             ChildDoes::writesToItsOutputBehindItsLog, false},
                    HeldCase{"LogWriterWritingToItsOutput", "log writer", ChildDoes::writesToItsOutput, false},
                    HeldCase{"MainThreadIdleInPoll", "DavivEruZiv", ChildDoes::waitsInPoll, false}),
    [](const testing::TestParamInfo<HeldCase>& c) { return c.param.name; });

// Output the test read in the meantime is progress: the bound starts again.
TEST(ProgramProgressWatch, OutputReadStartsTheBoundAgain) {
    HeldChild child("DavivEruZiv", ChildDoes::writesToItsOutput);
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.asleepIn(SYS_write)) << ProgramProgress::describedThreads(child.pid());
    const std::chrono::milliseconds bound{3000};
    ProgramProgress::Watch watch(child.pid(), bound);
    const auto start = Clock::now();
    EXPECT_FALSE(watch.stalled(10, start));
    EXPECT_FALSE(watch.stalled(20, start + bound)) << "stalled although output came";
    EXPECT_FALSE(watch.stalled(20, start + bound + bound / 2));
    EXPECT_TRUE(watch.stalled(20, start + 2 * bound)) << "not stalled a whole bound after the last output";
}

// The end's watch: a program that does nothing while a write to its output
// waits, as an end waiting for a reader without a limit does, is taken for
// held once the bound has passed; one idle in poll is not, as nothing of it
// waits on the reader.
namespace {

struct EndCase {
    std::string name;
    ChildDoes does;
    bool held;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class ProgramAskedToEnd : public testing::TestWithParam<EndCase> {};

}  // namespace

TEST_P(ProgramAskedToEnd, IsTakenForHeldPastItsWaitOnlyWhenIdleWhileAWriteToItsOutputWaits) {
    const EndCase& c = GetParam();
    HeldChild child("log writer", c.does);
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(c.does == ChildDoes::waitsInPoll ? child.asleepIn(SYS_poll, SYS_ppoll) : child.asleepIn(SYS_write))
        << ProgramProgress::describedThreads(child.pid());

    const std::chrono::milliseconds bound{25000};
    ProgramProgress::EndWatch watch(child.pid(), bound);
    const auto start = Clock::now();
    EXPECT_FALSE(watch.heldPastItsWait(start)) << "held at its first look";
    EXPECT_FALSE(watch.heldPastItsWait(start + bound / 2)) << "held before the bound";
    const auto held = watch.heldPastItsWait(start + bound);
    ASSERT_EQ(held.has_value(), c.held) << held.value_or(ProgramProgress::describedThreads(child.pid()));
    if (c.held) {
        EXPECT_NE(held->find("did nothing for 25.0 s while 'log writer' waited in write("), std::string::npos)
            << *held;
        EXPECT_NE(held->find(") leading to " + child.outputName()), std::string::npos) << *held;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EndWatch, ProgramAskedToEnd,
    testing::Values(EndCase{"WaitingOnlyOnItsOutput", ChildDoes::writesToItsOutputBehindItsLog, true},
                    EndCase{"IdleInPoll", ChildDoes::waitsInPoll, false}),
    [](const testing::TestParamInfo<EndCase>& c) { return c.param.name; });
