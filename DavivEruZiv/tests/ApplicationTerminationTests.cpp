// The application's one quit path in the offscreen application: requests on
// a later turn, the exit status, real termination signals sent to this very
// thread, the session manager's end of the session, and Ctrl+Q on the
// participant window.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAction>
#include <QCoreApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QTimer>
#include <QWidget>

#include <signal.h>

#include "DavivEruZiv/Coordination/ApplicationTermination.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "GuiTestApplication.h"
#include "InterceptedTerminationSignals.h"
#include "LanguageScope.h"

namespace {

using TerminationReply = ApplicationTermination::Reply;
using Calls = std::vector<std::string>;

// Runs the event loop until `loop` is quit or exited by the code under test;
// the bound only turns a broken handshake into a failure instead of a hang.
int runUntilHandshake(QEventLoop& loop) {
    // The return value tells how the wait ended: quit() gives 0, exit(status) gives that status,
    // and the bound of 20 seconds gives -100, which no test here expects.
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, [&] { loop.exit(-100); });
    bound.start(20000);
    return loop.exec();
}

// Stands in for the application's event loop.
std::function<void(int)> exitLoop(QEventLoop& loop) {
    // The loop is held by reference, so a test declares it before the ApplicationTermination that
    // keeps this function; locals are destroyed in reverse order.
    return [&loop](int status) { loop.exit(status); };
}

// Gives the code under test handlers that write their names into one list, so that a test can
// compare the exact sequence across all of them. The handlers hold `this` and read `reply` when
// they are called, so a test may change the reply after building them.
class ApplicationTerminationTest : public testing::Test {
protected:
    ApplicationTerminationTest() { guiTestApplication(); }

    ApplicationTermination::Handlers handlers() {
        // Filled by position: the policy that answers a request, the cleanup, the start of a
        // forced quit, and the end of waiting for it.
        return {
            [this] {
                calls.emplace_back("shouldTerminate");
                return reply;
            },
            [this] { calls.emplace_back("willTerminate"); },
            [this] {
                calls.emplace_back("forcedQuit");
                // Wakes the test that waits in runUntilHandshake. The pointer is null in tests
                // that turn the loop with processEvents or do not wait at all.
                if (handshake) handshake->quit();
            },
            [this] {
                calls.emplace_back("endWait");
                if (handshake) handshake->quit();
            },
        };
    }

    // Writes an end of the event loop into the calls, where none is expected.
    std::function<void(int)> recordExit() {
        return [this](int status) { calls.push_back("exit(" + std::to_string(status) + ")"); };
    }

    // With cancel as the default, nothing terminates unless a test asks for it.
    TerminationReply reply = TerminationReply::cancel;
    Calls calls;
    // Not owned: it points to a loop on the test's stack and has to be reset before that loop is
    // destroyed.
    QEventLoop* handshake = nullptr;
};

}  // namespace

TEST_F(ApplicationTerminationTest, RequestsAreAnsweredOnALaterTurnOneAtATime) {
    ApplicationTermination termination(handlers(), recordExit());
    // Two requests made before the loop turns become one question, so a single shouldTerminate
    // follows.
    termination.request();
    termination.request();
    EXPECT_TRUE(calls.empty()) << "never inside request()";
    EXPECT_TRUE(termination.requestQueued());

    QCoreApplication::processEvents();
    EXPECT_EQ(calls, Calls{"shouldTerminate"});
    // The mark is cleared once the request has been answered, which is what allows the third
    // request below to be queued.
    EXPECT_FALSE(termination.requestQueued());
    EXPECT_FALSE(termination.terminated());

    // A cancelled request leaves the way open for the next one.
    termination.request();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, (Calls{"shouldTerminate", "shouldTerminate"}));
}

TEST_F(ApplicationTerminationTest, NowCleansUpAndEndsTheLoopWithTheOwnersStatus) {
    for (const int status : {0, 1}) {
        SCOPED_TRACE(status);
        // `calls` belongs to the fixture and would otherwise carry the first pass into the second.
        calls.clear();
        reply = TerminationReply::now;
        QEventLoop loop;
        ApplicationTermination termination(handlers(), exitLoop(loop));
        // For 0 the setter is left out, so that pass checks the default status.
        if (status != 0) termination.setExitStatus(status);
        termination.request();
        EXPECT_EQ(runUntilHandshake(loop), status);
        EXPECT_EQ(calls, (Calls{"shouldTerminate", "willTerminate"}));
        EXPECT_TRUE(termination.terminated());

        // Nothing more once terminated.
        termination.request();
        // Neither a request nor a forced quit may call a handler after termination, so the list
        // stays at its two entries.
        termination.force();
        QCoreApplication::processEvents();
        EXPECT_EQ(calls.size(), 2u);
    }
}

TEST_F(ApplicationTerminationTest, WithoutAPolicyTheAnswerIsNow) {
    QEventLoop loop;
    // A null policy counts as the reply `now`: cleanup is the only call recorded, and the loop
    // ends with status 0.
    ApplicationTermination termination({nullptr, [this] { calls.emplace_back("willTerminate"); }, nullptr, nullptr},
                                       exitLoop(loop));
    termination.request();
    EXPECT_EQ(runUntilHandshake(loop), 0);
    EXPECT_EQ(calls, Calls{"willTerminate"});
}

TEST_F(ApplicationTerminationTest, ForcedQuitTakesThePlaceOfAWaitingRequest) {
    ApplicationTermination termination(handlers(), recordExit());
    // The first force() drops the queued request, so no shouldTerminate appears even after the
    // loop has turned. The three calls then give forcedQuit once and endWait for each repeat.
    termination.request();
    termination.force();
    termination.force();
    termination.force();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, (Calls{"forcedQuit", "endWait", "endWait"}));
}

TEST_F(ApplicationTerminationTest, TerminationSignalsReachTheOwner) {
    // Intercepted as the program does: the default action cannot end the test.
    InterceptedTerminationSignals intercepted;
    ApplicationTermination termination(handlers(), recordExit());
    termination.install();
    // Both signals go to the same object. The first starts the forced quit, and the second, though
    // a different signal, counts as a repeat and ends the wait.
    for (const int signal : {SIGTERM, SIGINT}) {
        QEventLoop loop;
        // Set before the signal is raised, because the handler ends this loop through the pointer.
        handshake = &loop;
        ASSERT_EQ(raise(signal), 0);
        EXPECT_EQ(runUntilHandshake(loop), 0) << "signal " << signal;
        // The loop is destroyed at the end of this pass, so the pointer must not outlast it.
        handshake = nullptr;
    }
    EXPECT_EQ(calls, (Calls{"forcedQuit", "endWait"}));
    EXPECT_FALSE(termination.terminated()) << "the owner decides when the forced quit is over";
}

TEST_F(ApplicationTerminationTest, SessionEnd) {
    // `policy` is what shouldTerminate would reply, `answer` what sessionEnding must return. They
    // differ in the last row: without interaction the policy is not asked, the answer is `now`,
    // and terminated() stays false because the forced quit has only begun.
    struct Case {
        const char* name;
        bool interactive;
        TerminationReply policy;
        TerminationReply answer;
        Calls calls;
        bool terminated;
    };
    const Case cases[] = {
        {"the participant keeps working: the logout is cancelled", true, TerminationReply::cancel, TerminationReply::cancel,
         {"shouldTerminate"}, false},
        {"nothing holds the application", true, TerminationReply::now, TerminationReply::now, {"shouldTerminate", "willTerminate"}, true},
        {"nobody may be asked: a forced quit", false, TerminationReply::cancel, TerminationReply::now, {"forcedQuit"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        reply = c.policy;
        std::optional<int> exited;
        ApplicationTermination termination(handlers(), [&](int status) { exited = status; });
        // Decided inside the call: the session manager wants its answer now.
        EXPECT_EQ(termination.sessionEnding(c.interactive), c.answer);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(termination.terminated(), c.terminated);
        // The exit function must have run in exactly those rows that terminate.
        EXPECT_EQ(exited.has_value(), c.terminated);
        // Anything still queued runs here, while `exited` and `termination` are alive.
        QCoreApplication::processEvents();
    }
}

TEST_F(ApplicationTerminationTest, CtrlQOnTheParticipantWindowMakesOneRequest) {
    LanguageScope en(AppLanguage::english);
    ApplicationTermination termination(handlers(), recordExit());
    ParticipantWindowHost host;
    // Counts calls to the first handler, which the second setOnQuit must have displaced.
    int stale = 0;
    host.setOnQuit([&] { ++stale; });
    host.setOnQuit([&] { termination.request(); });
    QWidget page;
    host.present(&page, "DavivEruZiv", ParticipantWindowHost::Placement::workspace(), nullptr);
    QMainWindow* window = host.window();
    window->activateWindow();
    QCoreApplication::processEvents();
    // Qt matches a window's shortcuts only while that window is active, so the key press below
    // would prove nothing without this.
    ASSERT_TRUE(window->isActiveWindow());

    QKeyEvent press(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier);
    // sendEvent returns after delivery, so the request can be seen as queued at once; its answer
    // still waits for processEvents.
    QCoreApplication::sendEvent(window, &press);
    EXPECT_TRUE(termination.requestQueued());
    QCoreApplication::processEvents();

    EXPECT_EQ(calls, Calls{"shouldTerminate"});
    EXPECT_EQ(stale, 0) << "the later handler replaces the earlier";
    // Setting the handler twice must leave one Quit action on the bar.
    EXPECT_EQ(window->menuBar()->findChildren<QAction*>("application-quit").size(), 1);
}
