#pragma once
// Display ticks from a deadline timer on an absolute grid at the screen's
// refresh rate, for displays without X Present. The kernel keeps the grid
// (timerfd, CLOCK_MONOTONIC), so late ticks never shift the ones after them.
// Threads: main thread only; ticks are read from the timer's descriptor there.
#include <memory>

#include "DivorCaptureEngine/DisplayClock.h"

class TimerDisplayClock final : public DisplayClock {
public:
    TimerDisplayClock(double refreshRate, TickHandler onTick);
    ~TimerDisplayClock() override;
    TimerDisplayClock(const TimerDisplayClock&) = delete;
    TimerDisplayClock& operator=(const TimerDisplayClock&) = delete;

    void start() override;
    void stop() override;
    std::string_view sourceName() const override { return "timer"; }

private:
    struct Running;
    void expire();

    double refreshRate_;
    TickHandler onTick_;
    std::unique_ptr<Running> running_;
};
