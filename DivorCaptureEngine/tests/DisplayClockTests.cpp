#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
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

// Whether the X server lists the Present extension, asked on a connection of
// the test's own rather than through the clock under test: the Xvfb that
// scripts/setup installs does, so a clock that finds no Present there is at
// fault, and the test fails on it.
bool serverListsPresent(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    bool listed = false;
    if (xcb_connection_has_error(connection) == 0) {
        static constexpr char name[] = "Present";
        xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
            connection, xcb_query_extension(connection, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        listed = reply != nullptr && reply->present != 0;
        std::free(reply);
    }
    xcb_disconnect(connection);
    return listed;
}

class DisplayClockTest : public ::testing::Test {
protected:
    void SetUp() override { ensureQtApplication(); }
};

TEST_F(DisplayClockTest, PresentTicksAtTheScreensRefreshUnderXvfb) {
    XvfbServer xvfb;
    ASSERT_TRUE(serverListsPresent(xvfb.displayName())) << "this Xvfb offers no X Present";
    EXPECT_TRUE(PresentDisplayClock::isAvailable(xvfb.displayName()));
    TickRecorder recorder(40);
    const std::unique_ptr<DisplayClock> clock = makeDisplayClock({xvfb.displayName(), 0, 60}, recorder.handler());
    ASSERT_EQ(clock->sourceName(), "x_present") << "the server offers Present, yet the clock chose another source";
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
    ASSERT_TRUE(serverListsPresent(xvfb.displayName())) << "this Xvfb offers no X Present";
    ASSERT_TRUE(PresentDisplayClock::isAvailable(xvfb.displayName()));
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
