/*
 * Checks that work handed to a scheduler runs later, in time and at most once. MainQueueScheduler
 * is tried on a real Qt event loop, which each test ends through work of its own and not through a
 * timeout. ManualScheduler has a clock that moves only when told, so its order and its records can
 * be compared exactly.
 */
#include <gtest/gtest.h>

#include <QEventLoop>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/WorkScheduler.h"
#include "GuiTestApplication.h"
#include "ManualScheduler.h"

namespace {

using Clock = std::chrono::steady_clock;

class MainQueueSchedulerTest : public testing::Test {
protected:
    // Event loops need the Qt application, so it has to be there before a test enters one.
    void SetUp() override { guiTestApplication(); }

    // Runs the event loop until the work scheduled last has run: the loop
    // ends on that handshake, never on a time.
    void runUntilDone(double after) {
        QEventLoop loop;
        // Scheduled before the loop starts, or nothing would end it. The reference to the loop
        // stays valid because exec returns only after this has run.
        scheduler.schedule(after, [&loop] { loop.quit(); });
        loop.exec();
    }

    MainQueueScheduler scheduler;
};

TEST_F(MainQueueSchedulerTest, ZeroOrPastDelaysRunOnALaterTurnNeverInsideTheCall) {
    std::vector<std::string> ran;
    for (const double delay : {0.0, -5.0}) {
        scheduler.schedule(delay, [&ran, delay] { ran.push_back(std::to_string(delay)); });
        EXPECT_TRUE(ran.empty());
    }
    // The closing work is also due at once, so the count below relies on work that is already due
    // running in the order it was scheduled.
    runUntilDone(0);
    EXPECT_EQ(ran.size(), 2u);
}

TEST_F(MainQueueSchedulerTest, CancelledWorkNeverRunsAndCancellingTwiceOrLateIsHarmless) {
    int cancelledRuns = 0;
    int keptRuns = 0;
    auto cancelled = scheduler.schedule(0, [&] { ++cancelledRuns; });
    auto kept = scheduler.schedule(0, [&] { ++keptRuns; });
    cancelled->cancel();
    cancelled->cancel();
    // A later deadline than both: they have had their turn when it runs.
    runUntilDone(0.02);
    EXPECT_EQ(cancelledRuns, 0);
    EXPECT_EQ(keptRuns, 1);
    kept->cancel();
    runUntilDone(0);
    EXPECT_EQ(keptRuns, 1);
}

TEST_F(MainQueueSchedulerTest, WorkNeverRunsBeforeItsDelayEvenWhenTheHandleIsDropped) {
    // A fraction of a millisecond that a whole-millisecond timer must round up.
    for (const double delay : {0.0305, 0.001}) {
        const auto scheduledAt = Clock::now();
        std::optional<Clock::duration> waited;
        QEventLoop loop;
        // The returned handle is dropped at once, so the scheduler must keep the work alive
        // itself. A delay of 0.0305 is 30.5 ms: a timer cut to 30 ms would run too early, one of
        // 31 ms passes.
        scheduler.schedule(delay, [&] {
            waited = Clock::now() - scheduledAt;
            loop.quit();
        });
        loop.exec();
        ASSERT_TRUE(waited.has_value());
        EXPECT_GE(std::chrono::duration<double>(*waited).count(), delay);
    }
}

TEST_F(MainQueueSchedulerTest, WorkThatCancelsItsOwnHandleWhileRunningIsNotDisturbed) {
    std::shared_ptr<ScheduledWork> handle;
    int steps = 0;
    // The handle is captured by reference because it is assigned only after schedule returns. The
    // second step shows that the running function outlives its own cancelling.
    handle = scheduler.schedule(0, [&] {
        ++steps;
        handle->cancel();
        ++steps;
    });
    runUntilDone(0.001);
    EXPECT_EQ(steps, 2);
}

TEST(ManualScheduler, RecordsDelaysAndRunsDueWorkInDeadlineOrderOnlyWhenMovedOn) {
    ManualScheduler scheduler;
    std::vector<std::string> ran;
    scheduler.schedule(30, [&] { ran.push_back("retry"); });
    auto cancelled = scheduler.schedule(5, [&] { ran.push_back("cancelled"); });
    scheduler.schedule(0.1, [&] {
        ran.push_back("refresh");
        scheduler.schedule(0, [&] { ran.push_back("nested"); });
    });
    cancelled->cancel();
    // The full record keeps the cancelled 5, while the pending list drops it.
    EXPECT_EQ(scheduler.delays(), (std::vector<double>{30, 5, 0.1}));
    EXPECT_EQ(scheduler.pendingDelays(), (std::vector<double>{30, 0.1}));
    EXPECT_TRUE(ran.empty());

    // At 29 the work due at 0.1 has run, and so has the work it scheduled with no delay, within
    // the same move. The retry is due at exactly 30, which the next move reaches.
    scheduler.advance(29);
    EXPECT_EQ(ran, (std::vector<std::string>{"refresh", "nested"}));
    scheduler.advance(1);
    EXPECT_EQ(ran, (std::vector<std::string>{"refresh", "nested", "retry"}));
    EXPECT_EQ(scheduler.pendingCount(), 0);
}

}  // namespace
