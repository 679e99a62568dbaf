#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/DisplayClock.h"
#include "DivorCaptureEngine/PresentDisplayClock.h"
#include "DivorCaptureEngine/TimerDisplayClock.h"
#include "DivorCaptureEngine/tests/QtTestApplication.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/HostClock.h"

namespace {

struct Tick {
    double calledAt;
    double displayTime;
};

// Collects the first `count` ticks. The guard only ends a clock that never
// ticks; the test then fails on the count. Ticks that arrive after the count
// are not kept: on a busy machine the loop can hand on several queued ticks in
// the pass that quits it.
class TickRecorder {
public:
    explicit TickRecorder(int count) : wanted_(count) {}

    DisplayClock::TickHandler handler() {
        return [this](double displayTime) {
            if (static_cast<int>(ticks.size()) >= wanted_) return;
            ticks.push_back({HostClock::now(), displayTime});
            if (onEachTick) onEachTick();
            if (static_cast<int>(ticks.size()) == wanted_) loop_.quit();
        };
    }

    void waitFor() {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop_, &QEventLoop::quit);
        guard.start(20000);
        if (static_cast<int>(ticks.size()) < wanted_) loop_.exec();
    }

    std::vector<Tick> ticks;
    std::function<void()> onEachTick;

private:
    int wanted_;
    QEventLoop loop_;
};

std::vector<double> spacings(const std::vector<Tick>& ticks) {
    std::vector<double> result;
    for (std::size_t i = 1; i < ticks.size(); ++i) result.push_back(ticks[i].displayTime - ticks[i - 1].displayTime);
    return result;
}

// The ticks announce frames still to come and follow one source at the given
// rate. A tick that reaches a busy main thread more than a refresh late keeps
// its scheduled time, and on Xvfb the vblank times themselves come late and
// skip refreshes under load, so these bounds are wide: a loaded machine delays
// some ticks, never half of them by a whole refresh nor all of them by three
// quarters of one, while real faults fail them by far. A clock that passes on
// the vblank's own time has no tick ahead at all, since that time is always
// past when the tick arrives; a second running source halves the time the
// ticks take, and a clock that waits for every other refresh doubles it.
void expectMostTicksAhead(const std::vector<Tick>& ticks) {
    const auto ahead = std::count_if(ticks.begin(), ticks.end(),
                                     [](const Tick& tick) { return tick.displayTime > tick.calledAt; });
    EXPECT_GT(2 * ahead, static_cast<std::ptrdiff_t>(ticks.size())) << ahead << " of " << ticks.size() << " ahead";
}

void expectOneSourceAtRate(const std::vector<Tick>& ticks, double rate) {
    const double period = 1.0 / rate;
    expectMostTicksAhead(ticks);
    const double perTick = (ticks.back().calledAt - ticks.front().calledAt) / static_cast<double>(ticks.size() - 1);
    EXPECT_GT(perTick, 0.75 * period);
    EXPECT_LT(perTick, 1.75 * period);
}

class DisplayClockTest : public ::testing::Test {
protected:
    void SetUp() override { ensureQtApplication(); }
};

TEST_F(DisplayClockTest, PresentTicksAtTheScreensRefreshUnderXvfb) {
    XvfbServer xvfb;
    if (xvfb.displayName().empty()) GTEST_SKIP() << "Xvfb could not be started here";
    TickRecorder recorder(40);
    const std::unique_ptr<DisplayClock> clock = makeDisplayClock({xvfb.displayName(), 0, 60}, recorder.handler());
    if (clock->sourceName() != "x_present") {
        // Without Present the timer must stand in; what it can show is checked below.
        EXPECT_EQ(clock->sourceName(), "timer");
        GTEST_SKIP() << "this Xvfb offers no X Present";
    }
    clock->start();
    clock->start();  // a second start must not leave two sources running
    recorder.waitFor();
    clock->stop();
    ASSERT_EQ(recorder.ticks.size(), 40u);
    expectOneSourceAtRate(recorder.ticks, 60);
}

TEST_F(DisplayClockTest, TimerStandsInWhereTheDisplayCannotBeReached) {
    TickRecorder recorder(10);
    const std::unique_ptr<DisplayClock> clock = makeDisplayClock({":65000", 0, 60}, recorder.handler());
    EXPECT_EQ(clock->sourceName(), "timer");
    clock->start();
    recorder.waitFor();
    EXPECT_EQ(recorder.ticks.size(), 10u);
}

TEST_F(DisplayClockTest, TimerTicksOnAnAbsoluteGridAtTheGivenRate) {
    struct Case {
        double rate;
    };
    for (const Case c : {Case{60}, Case{120}}) {
        SCOPED_TRACE(c.rate);
        TickRecorder recorder(30);
        TimerDisplayClock clock(c.rate, recorder.handler());
        clock.start();
        clock.start();
        recorder.waitFor();
        clock.stop();
        ASSERT_EQ(recorder.ticks.size(), 30u);
        expectMostTicksAhead(recorder.ticks);
        // Late ticks skip grid points but never move the grid, and a second
        // timer would tick between its points.
        const double period = 1.0 / c.rate;
        for (const double spacing : spacings(recorder.ticks)) {
            EXPECT_GE(spacing, period * (1 - 1e-4));
            EXPECT_NEAR(spacing / period, std::round(spacing / period), 1e-4);
        }
    }
}

TEST_F(DisplayClockTest, StopFromInsideATickEndsTheTicks) {
    TickRecorder stopped(1000);
    TimerDisplayClock clock(60, stopped.handler());
    stopped.onEachTick = [&] {
        if (stopped.ticks.size() == 3) clock.stop();
    };
    clock.start();
    // A second clock's ticks are the witness that time has passed.
    TickRecorder witness(12);
    TimerDisplayClock other(60, witness.handler());
    other.start();
    witness.waitFor();
    EXPECT_EQ(stopped.ticks.size(), 3u);

    // A stopped clock starts again.
    stopped.onEachTick = nullptr;
    TickRecorder again(3);
    TimerDisplayClock restarted(60, again.handler());
    restarted.stop();  // stop before any start does nothing
    restarted.start();
    again.waitFor();
    restarted.stop();
    restarted.stop();
    EXPECT_EQ(again.ticks.size(), 3u);
}

TEST_F(DisplayClockTest, PresentStopFromInsideATickEndsTheTicks) {
    XvfbServer xvfb;
    if (xvfb.displayName().empty()) GTEST_SKIP() << "Xvfb could not be started here";
    if (!PresentDisplayClock::isAvailable(xvfb.displayName())) GTEST_SKIP() << "this Xvfb offers no X Present";
    TickRecorder stopped(1000);
    PresentDisplayClock clock({xvfb.displayName(), 0, 60}, stopped.handler());
    stopped.onEachTick = [&] {
        if (stopped.ticks.size() == 3) clock.stop();
    };
    clock.start();
    TickRecorder witness(12);
    PresentDisplayClock other({xvfb.displayName(), 0, 60}, witness.handler());
    other.start();
    witness.waitFor();
    EXPECT_EQ(witness.ticks.size(), 12u);
    EXPECT_EQ(stopped.ticks.size(), 3u);
}

TEST_F(DisplayClockTest, PresentOnAnUnreachableDisplayThrowsTheCreationError) {
    PresentDisplayClock clock({":65000", 0, 60}, [](double) {});
    try {
        clock.start();
        FAIL() << "start succeeded";
    } catch (const CaptureEngineError& error) {
        EXPECT_EQ(error.description, "Could not create a display clock for display :65000.");
        EXPECT_EQ(error.reason, CaptureErrorReason::unspecified);
        EXPECT_TRUE(error.diagnostics.empty());
    }
    clock.stop();
}

}  // namespace
