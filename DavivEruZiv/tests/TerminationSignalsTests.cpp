// SIGINT and SIGTERM reach the GUI thread's watcher once each, wherever and
// whenever they arrive after the program intercepted them, and never through
// their default action: a signal before the window system is up waits for
// the watcher, and one sent to a child forked from the program is the
// child's own. Once asked, the second of them ends the process even when
// nothing of it answers any more.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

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
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DavivEruZiv/Coordination/TerminationSignals.h"
#include "GuiTestApplication.h"
#include "InterceptedTerminationSignals.h"
#include "SignalDelivery.h"

extern char** environ;

namespace {

// Runs the event loop until the watcher has answered `expected` signals. The
// signals under test were all counted before the loop starts, and a watcher
// reads everything counted in one go, so a signal counted twice shows as an
// answer too many. The bound only turns a broken handshake into a failure.
int answersOnceWatched(int expected, const std::function<void()>& sendWhileWatching = nullptr) {
    QEventLoop loop;
    int answers = 0;
    TerminationSignals watcher([&] {
        if (++answers == expected) loop.quit();
    });
    if (sendWhileWatching) sendWhileWatching();
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, [&loop] { loop.exit(-100); });
    bound.start(20000);
    EXPECT_EQ(loop.exec(), 0) << "the watcher answered " << answers << " of " << expected;
    return answers;
}

void raiseAll(const std::vector<int>& numbers) {
    for (const int number : numbers) ASSERT_EQ(::raise(number), 0) << number;
}

struct Arrival {
    std::string name;
    std::function<void()> beforeWatching;
    std::function<void()> whileWatching;
    int expected;
};

void PrintTo(const Arrival& arrival, std::ostream* out) { *out << arrival.name; }

class InterceptedSignal : public testing::TestWithParam<Arrival> {
protected:
    InterceptedSignal() { guiTestApplication(); }

    InterceptedTerminationSignals intercepted;
};

}  // namespace

TEST_P(InterceptedSignal, IsAnsweredOnceOnTheGuiThread) {
    const Arrival& arrival = GetParam();
    if (arrival.beforeWatching) arrival.beforeWatching();
    EXPECT_EQ(answersOnceWatched(arrival.expected, arrival.whileWatching), arrival.expected);
}

INSTANTIATE_TEST_SUITE_P(
    TerminationSignals, InterceptedSignal,
    testing::Values(Arrival{"BeforeTheWatcherExists", [] { raiseAll({SIGTERM}); }, nullptr, 1},
                    Arrival{"BothKindsBeforeAndWhileWatching", [] { raiseAll({SIGINT}); },
                            [] { raiseAll({SIGTERM, SIGINT}); }, 3},
                    Arrival{"SeveralOfOneKindInARow", nullptr, [] { raiseAll({SIGTERM, SIGTERM, SIGTERM}); }, 3},
                    // A signal sent to the process may be taken by any thread.
                    Arrival{"OnAnotherThread", nullptr,
                            [] {
                                std::thread other([] { raiseAll({SIGINT}); });
                                other.join();
                            },
                            1}),
    [](const testing::TestParamInfo<Arrival>& arrival) { return arrival.param.name; });

TEST(TerminationSignals, OneSentToAForkedChildEndsTheChildAndNeverReachesTheProgram) {
    guiTestApplication();
    InterceptedTerminationSignals intercepted;
    // The child has the program's handler until it executes something.
    const pid_t child = ::fork();
    if (child == 0) {
        ::raise(SIGTERM);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the child ended by its default action";

    // The program's own signal after it: counted with the child's, it would
    // be answered twice.
    raiseAll({SIGINT});
    EXPECT_EQ(answersOnceWatched(1), 1);
}

// The second signal ends the process by itself, with a failing status that
// names that signal, while every thread of it is blocked where no quit reaches: the test's child, this
// test program run again, blocks on a pipe only the test writes to.
namespace {

constexpr const char* secondSignalChildVariable = "DIVOR_SECOND_SIGNAL_CHILD";
// Where the child finds its ends of the two pipes: far above what a test
// program has open, so that the spawn's dup2 always makes a new descriptor.
constexpr int childHoldDescriptor = 100;
constexpr int childReadyDescriptor = 101;
// What the child exits with when the test gives up and lets its read end.
constexpr int heldToTheEndStatus = 99;

struct SecondSignal {
    std::string name;
    // Raised by the child itself before it asks for the end.
    std::vector<int> raisedBeforeArming;
    // Sent by the test once the child is blocked, each after the last arrived.
    std::vector<int> sent;
    int status;
};

void PrintTo(const SecondSignal& second, std::ostream* out) { *out << second.name; }

class SecondTerminationSignal : public testing::TestWithParam<SecondSignal> {};

[[noreturn]] void blockUntilTheSecondSignalEndsTheProcess(const SecondSignal& second) {
    TerminationSignals::intercept();
    for (const int number : second.raisedBeforeArming) ::raise(number);
    TerminationSignals::endProcessAfterSecondSignal(std::chrono::milliseconds(200));
    const char ready = 'r';
    [[maybe_unused]] const ssize_t written = ::write(childReadyDescriptor, &ready, 1);
    for (char any = 0;;) {
        const ssize_t count = ::read(childHoldDescriptor, &any, 1);
        if (count == 0 || (count < 0 && errno != EINTR)) break;
    }
    ::_exit(heldToTheEndStatus);
}

}  // namespace

TEST_P(SecondTerminationSignal, EndsAProcessBlockedWhereNoQuitReachesWithItsOwnFailingStatus) {
    const SecondSignal& second = GetParam();
    if (std::getenv(secondSignalChildVariable) != nullptr) blockUntilTheSecondSignalEndsTheProcess(second);

    int hold[2];
    int ready[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_LT(std::max({hold[0], hold[1], ready[0], ready[1]}), childHoldDescriptor);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, hold[0], childHoldDescriptor);
    posix_spawn_file_actions_adddup2(&actions, ready[1], childReadyDescriptor);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char* const argv[] = {program.data(), filter.data(), nullptr};
    std::vector<std::string> environment{std::string(secondSignalChildVariable) + "=1"};
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(hold[0]);
    ::close(ready[1]);
    ASSERT_EQ(spawned, 0);

    // Generous: the bound only turns a process that never ends into a
    // failure; nothing here measures how long the end took.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char readyByte = 0;
    ssize_t readyCount = -1;
    do {
        readyCount = ::read(ready[0], &readyByte, 1);
    } while (readyCount < 0 && errno == EINTR);
    ::close(ready[0]);
    EXPECT_EQ(readyCount, 1) << "the child never got to blocking";
    for (const int number : second.sent) {
        ASSERT_EQ(::kill(child, number), 0);
        EXPECT_TRUE(deliveredBefore(child, number, limit)) << "signal " << number;
    }

    const int watched = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(watched, 0);
    pollfd ended{watched, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    const int polled = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    ::close(watched);
    EXPECT_EQ(polled, 1) << "the process still ran 60 s after the second signal";
    // Lets a child that never ended go, and ends it if even that fails.
    ::close(hold[1]);
    if (polled != 1) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), second.status);
}

INSTANTIATE_TEST_SUITE_P(
    TerminationSignals, SecondTerminationSignal,
    testing::Values(SecondSignal{"TwoSigtermsEndItWith143", {}, {SIGTERM, SIGTERM}, 128 + SIGTERM},
                    SecondSignal{"TwoSigintsEndItWith130", {}, {SIGINT, SIGINT}, 128 + SIGINT},
                    // Both came while the program was still starting; raised
                    // by the child itself, each is counted before the next,
                    // so which came second is known.
                    SecondSignal{"SigintThenSigtermBeforeTheEndWasAskedForEndItOnceAskedWith143", {SIGINT, SIGTERM},
                                 {}, 128 + SIGTERM},
                    SecondSignal{"SigtermThenSigintBeforeTheEndWasAskedForEndItOnceAskedWith130", {SIGTERM, SIGINT},
                                 {}, 128 + SIGINT}),
    [](const testing::TestParamInfo<SecondSignal>& second) { return second.param.name; });
