/*
 * Describes the display a window is on and picks the tick source for it: X Present where
 * available, otherwise a logged fallback to a timer at the target's refresh rate.
 */
#include "DivorCaptureEngine/DisplayClock.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "DivorCaptureEngine/PresentDisplayClock.h"
#include "DivorCaptureEngine/TimerDisplayClock.h"
#include "DivorMacCore/Foundation/Log.h"

DisplayClockTarget DisplayClockTarget::forWindow(const QWidget& window) {
    DisplayClockTarget target;
    // Only an X window id means anything to the X server; elsewhere (offscreen,
    // Wayland) the root window of DISPLAY stands in.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        // Uses the top-level window, since the given widget may be a child; winId creates the
        // native window if there is none yet.
        target.window = static_cast<std::uint32_t>(window.window()->winId());
    }
    // A missing screen or a rate of zero keeps the default of 60.
    if (const QScreen* screen = window.screen(); screen && screen->refreshRate() > 0) {
        target.refreshRate = screen->refreshRate();
    }
    return target;
}

std::unique_ptr<DisplayClock> makeDisplayClock(const DisplayClockTarget& target, DisplayClock::TickHandler onTick) {
    if (PresentDisplayClock::isAvailable(target.xDisplayName)) {
        return std::make_unique<PresentDisplayClock>(target, std::move(onTick));
    }
    Log::app("X Present is not available; display ticks come from a timer at " + std::to_string(target.refreshRate) +
             " Hz");
    return std::make_unique<TimerDisplayClock>(target.refreshRate, std::move(onTick));
}
