// SIGINT and SIGTERM reach the GUI thread's watcher once each, wherever and
// whenever they arrive after the program intercepted them, and never through
// their default action: a signal before the window system is up waits for
// the watcher, and one sent to a child forked from the program is the
// child's own.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DavivEruZiv/Coordination/TerminationSignals.h"
#include "GuiTestApplication.h"
#include "InterceptedTerminationSignals.h"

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
