#pragma once
// Display ticks from X Present: each completed vblank notification carries the
// vblank's time (ust) on CLOCK_MONOTONIC; the coming frame shows one refresh later.
// Threads: main thread only; ticks are read from the connection's socket there.
#include <memory>

#include "DivorCaptureEngine/DisplayClock.h"

class PresentDisplayClock final : public DisplayClock {
public:
    PresentDisplayClock(DisplayClockTarget target, TickHandler onTick);
    ~PresentDisplayClock() override;
    PresentDisplayClock(const PresentDisplayClock&) = delete;
    PresentDisplayClock& operator=(const PresentDisplayClock&) = delete;

    // Whether the display can be reached and offers the Present extension.
    static bool isAvailable(const std::string& xDisplayName);

    void start() override;
    void stop() override;
    std::string_view sourceName() const override { return "x_present"; }

private:
    struct Running;
    void drainEvents();

    DisplayClockTarget target_;
    TickHandler onTick_;
    std::unique_ptr<Running> running_;
};
