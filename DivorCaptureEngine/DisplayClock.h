#pragma once
// One tick per refresh of the target display, carrying the host-clock time
// (CLOCK_MONOTONIC seconds) at which the coming frame will appear.
// Threads: make, start and stop on the main thread; ticks arrive on the main thread.
#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QScreen;
class QWidget;

// Which display to follow, and how often it refreshes.
struct DisplayClockTarget {
    std::string xDisplayName;  // as in DISPLAY; empty means DISPLAY itself
    std::uint32_t window = 0;  // an X window on the target display; 0: the root window
    double refreshRate = 60;   // refreshes per second

    // The target window's display, window and refresh rate.
    static DisplayClockTarget forWindow(const QWidget& window);
};

class DisplayClock {
public:
    // The scheduled display time of the coming frame, not the time of the call.
    // A tick that reaches a busy main thread late carries its time unchanged.
    using TickHandler = std::function<void(double displayTime)>;

    virtual ~DisplayClock() = default;

    // Starts ticking; a second start never leaves two sources running.
    // Throws CaptureEngineError when the source cannot be set up.
    virtual void start() = 0;

    // Stops ticking; safe at any time and more than once. A stopped clock can
    // be started again.
    virtual void stop() = 0;

    // "x_present" or "timer": recorded with the session, because timer ticks
    // only approximate the real refresh.
    virtual std::string_view sourceName() const = 0;
};

// X Present where the display offers it; otherwise the timer stands in.
std::unique_ptr<DisplayClock> makeDisplayClock(const DisplayClockTarget& target, DisplayClock::TickHandler onTick);
