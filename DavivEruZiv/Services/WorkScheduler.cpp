#include "DavivEruZiv/Services/WorkScheduler.h"

#include <QCoreApplication>
#include <QTimer>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

class TimerWork final : public ScheduledWork {
public:
    explicit TimerWork(WorkScheduling::Work workValue) : work(std::move(workValue)) {}

    // Drops the closure at once, so what it holds is released before the
    // timer's deadline.
    void cancel() override { work = nullptr; }

    void run() {
        auto taken = std::move(work);
        work = nullptr;
        if (taken) taken();
    }

private:
    WorkScheduling::Work work;
};

// Whole milliseconds, rounded up so the work never runs before its delay.
int timerMilliseconds(double seconds) {
    if (!(seconds > 0)) return 0;  // zero, negative and NaN
    const double milliseconds = std::ceil(seconds * 1000);
    if (milliseconds >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(milliseconds);
}

}  // namespace

std::shared_ptr<ScheduledWork> MainQueueScheduler::schedule(double after, Work work) {
    auto* application = QCoreApplication::instance();
    if (application == nullptr) throw std::logic_error("delayed work needs the application object");
    auto pending = std::make_shared<TimerWork>(std::move(work));
    // The application object as context: the work runs on its thread's event
    // loop, and a zero delay still waits for the next turn of it.
    QTimer::singleShot(timerMilliseconds(after), Qt::PreciseTimer, application, [pending] { pending->run(); });
    return pending;
}
