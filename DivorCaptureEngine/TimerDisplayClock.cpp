/*
 * Turns timerfd expirations into display ticks on the Qt event loop. start() fills a local Running
 * with timer, grid and notifier and stores it last, so a failed start leaves the clock stopped.
 * Each notifier signal runs expire(), which works out the latest grid point from the running total
 * of expirations and calls the tick handler. stop() also runs first in start() and in the
 * destructor.
 */
#include "DivorCaptureEngine/TimerDisplayClock.h"

#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"

namespace {

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

std::int64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * nanosecondsPerSecond + now.tv_nsec;
}

timespec toTimespec(std::int64_t nanoseconds) {
    return timespec{static_cast<time_t>(nanoseconds / nanosecondsPerSecond),
                    static_cast<long>(nanoseconds % nanosecondsPerSecond)};
}

}  // namespace

struct TimerDisplayClock::Running {
    explicit Running(int fd) : timer(fd) {}
    FileDescriptor timer;
    std::unique_ptr<QSocketNotifier> notifier;
    std::int64_t firstNs = 0;
    std::int64_t periodNs = 0;
    // Total since start(), not per read; expire() derives the grid position from it.
    std::uint64_t expirations = 0;
};

// A zero, negative or NaN rate falls back to 60 Hz.
TimerDisplayClock::TimerDisplayClock(double refreshRate, TickHandler onTick)
    : refreshRate_(refreshRate > 0 ? refreshRate : 60.0), onTick_(std::move(onTick)) {}

TimerDisplayClock::~TimerDisplayClock() { stop(); }

void TimerDisplayClock::start() {
    stop();
    auto running = std::make_unique<Running>(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!running->timer) {
        throw CaptureEngineError("Could not start the display clock.", CaptureErrorReason::unspecified, {},
                                 std::error_code(errno, std::system_category()));
    }
    // At 60 Hz this rounds to 16,666,667 ns; the kernel and expire() must use this same value to
    // stay on one grid.
    running->periodNs = std::llround(static_cast<double>(nanosecondsPerSecond) / refreshRate_);
    running->firstNs = monotonicNanoseconds() + running->periodNs;
    itimerspec schedule{};
    schedule.it_value = toTimespec(running->firstNs);
    schedule.it_interval = toTimespec(running->periodNs);
    if (::timerfd_settime(running->timer.get(), TFD_TIMER_ABSTIME, &schedule, nullptr) != 0) {
        throw CaptureEngineError("Could not start the display clock.", CaptureErrorReason::unspecified, {},
                                 std::error_code(errno, std::system_category()));
    }
    running->notifier = std::make_unique<QSocketNotifier>(running->timer.get(), QSocketNotifier::Read);
    QObject::connect(running->notifier.get(), &QSocketNotifier::activated, running->notifier.get(),
                     [this] { expire(); });
    running_ = std::move(running);
}

void TimerDisplayClock::stop() {
    if (!running_) return;
    // The notifier may be the one whose signal is running now (a tick handler
    // that stops the clock), so it goes at the next turn of the event loop.
    running_->notifier->setEnabled(false);
    // Released first, because running_.reset() would otherwise delete the notifier at once.
    running_->notifier.release()->deleteLater();
    running_.reset();
}

void TimerDisplayClock::expire() {
    if (!running_) return;
    std::uint64_t count = 0;
    // The read takes the expirations since the previous read; on a non-blocking descriptor a wake
    // without one returns here instead of hanging.
    if (::read(running_->timer.get(), &count, sizeof count) != static_cast<ssize_t>(sizeof count) || count == 0) {
        return;
    }
    // Missed grid points are skipped: one tick, for the latest one.
    running_->expirations += count;
    // The first expiration falls on firstNs itself, hence the minus one: a total of 3 gives
    // firstNs plus two periods.
    const std::int64_t latestNs =
        running_->firstNs + static_cast<std::int64_t>(running_->expirations - 1) * running_->periodNs;
    // The handler gets the grid point after the latest one, in CLOCK_MONOTONIC seconds.
    const double displayTime =
        static_cast<double>(latestNs + running_->periodNs) / static_cast<double>(nanosecondsPerSecond);
    // Kept last: the handler may call stop(), which leaves running_ null.
    if (onTick_) onTick_(displayTime);
}
