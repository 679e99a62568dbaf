// Runs the X Present display clock and the timer clock for the same number of
// ticks on one X server and prints, for each, the interval between tick
// callbacks (mean, 99th percentile, maximum) and the interval between the
// display times they announce, with Present's figures as ratios to the
// timer's measured in the same run.
// Usage: display_clock_probe [ticks]   (uses DISPLAY, or a private Xvfb when unset)
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "DivorCaptureEngine/PresentDisplayClock.h"
#include "DivorCaptureEngine/TimerDisplayClock.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/HostClock.h"

namespace {

// In milliseconds. All three stay zero when there were no intervals, that is, after fewer than two
// ticks.
struct Figures {
    double mean = 0;
    double p99 = 0;
    double maximum = 0;
};

Figures figuresOf(std::vector<double> intervals) {
    Figures figures;
    if (intervals.empty()) return figures;
    std::sort(intervals.begin(), intervals.end());
    figures.mean = std::accumulate(intervals.begin(), intervals.end(), 0.0) / static_cast<double>(intervals.size());
    // The index rounds down: 599 intervals (600 ticks) give 593, which leaves five longer ones
    // above it. With 100 intervals or fewer it is the last index, so p99 equals the maximum.
    figures.p99 = intervals[std::min(intervals.size() - 1, intervals.size() * 99 / 100)];
    figures.maximum = intervals.back();
    return figures;
}

// `ticks` is the number of callbacks recorded, which can differ from the number asked for in
// either direction.
struct Run {
    Figures callbacks;
    Figures displayTimes;
    std::size_t ticks = 0;
};

// Runs one clock under a local event loop until enough ticks have come or the guard fires. `calls`
// and `displays` must be the vectors that this clock's own callback appends to; here they are only
// read.
Run measure(DisplayClock& clock, std::vector<double>& calls, std::vector<double>& displays, std::size_t ticks) {
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Ends the loop even if the clock never ticks. For 600 ticks it allows 65 s, against about 10
    // s at 60 Hz.
    guard.start(static_cast<int>(ticks) * 100 + 5000);
    QTimer finished;
    QObject::connect(&finished, &QTimer::timeout, &loop, [&] {
        if (calls.size() >= ticks) loop.quit();
    });
    // The count is looked at every 50 ms, about three ticks at 60 Hz, so a run may end with a few
    // more than were asked for.
    finished.start(50);
    clock.start();
    loop.exec();
    clock.stop();
    const auto intervals = [](const std::vector<double>& times) {
        std::vector<double> result;
        // Starts at the second time, since n times make n - 1 intervals; the times are in seconds,
        // hence the factor.
        for (std::size_t i = 1; i < times.size(); ++i) result.push_back((times[i] - times[i - 1]) * 1000.0);
        return result;
    };
    return {figuresOf(intervals(calls)), figuresOf(intervals(displays)), calls.size()};
}

void print(const char* name, const Run& run) {
    std::printf("%-9s ticks %4zu  callback interval ms: mean %7.3f  p99 %7.3f  max %7.3f   "
                "display-time interval ms: mean %7.3f  p99 %7.3f  max %7.3f\n",
                name, run.ticks, run.callbacks.mean, run.callbacks.p99, run.callbacks.maximum, run.displayTimes.mean,
                run.displayTimes.p99, run.displayTimes.maximum);
}

// Gives 0 instead of dividing by zero when the reference run had no intervals.
double ratio(double value, double reference) { return reference > 0 ? value / reference : 0; }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t ticks = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 600;
    QCoreApplication application(argc, argv);

    // Declared before both clocks, so that a private server is destroyed after them.
    std::unique_ptr<XvfbServer> xvfb;
    std::string display;
    // An empty DISPLAY counts as unset.
    if (const char* fromEnvironment = std::getenv("DISPLAY"); fromEnvironment && *fromEnvironment) {
        display = fromEnvironment;
    } else {
        try {
            xvfb = std::make_unique<XvfbServer>();
        } catch (const TestMachineFault& fault) {
            std::fprintf(stderr, "no DISPLAY, and %s\n", fault.what());
            return 1;
        }
        display = xvfb->displayName();
    }
    std::printf("display %s, %zu ticks per source, nominal 60 Hz (16.667 ms)\n", display.c_str(), ticks);

    std::vector<double> timerCalls;
    std::vector<double> timerDisplays;
    TimerDisplayClock timer(60, [&](double displayTime) {
        timerCalls.push_back(HostClock::now());
        timerDisplays.push_back(displayTime);
    });
    // The timer's run is over before the other clock is even made, so the two do not tick side by
    // side.
    const Run timerRun = measure(timer, timerCalls, timerDisplays, ticks);
    print("timer", timerRun);

    // The timer's figures are already printed by now, and a display without Present is not counted
    // as a failure.
    if (!PresentDisplayClock::isAvailable(display)) {
        std::printf("x_present not available on %s\n", display.c_str());
        return 0;
    }
    std::vector<double> presentCalls;
    std::vector<double> presentDisplays;
    PresentDisplayClock present({display, 0, 60}, [&](double displayTime) {
        presentCalls.push_back(HostClock::now());
        presentDisplays.push_back(displayTime);
    });
    const Run presentRun = measure(present, presentCalls, presentDisplays, ticks);
    print("x_present", presentRun);
    std::printf("x_present / timer callback interval: mean %.3f  p99 %.3f  max %.3f\n",
                ratio(presentRun.callbacks.mean, timerRun.callbacks.mean),
                ratio(presentRun.callbacks.p99, timerRun.callbacks.p99),
                ratio(presentRun.callbacks.maximum, timerRun.callbacks.maximum));
    return 0;
}
