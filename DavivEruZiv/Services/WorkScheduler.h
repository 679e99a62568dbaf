#pragma once
// Delayed work for the coordinators, which start no timers of their own: they
// ask the scheduler they were given and keep the handle, so that work the
// situation has overtaken can be cancelled. Tests hand in a scheduler they
// fire by hand; the program hands in MainQueueScheduler.
//
// GUI thread only: work is scheduled, cancelled and run there, in turn with
// window events and every coordinator callback, so it needs no lock.
#include <functional>
#include <memory>

class ScheduledWork {
public:
    virtual ~ScheduledWork() = default;
    // Work that has not started never runs; work that has run or is running
    // is not affected. Cancelling twice is harmless.
    virtual void cancel() = 0;
};

class WorkScheduling {
public:
    using Work = std::function<void()>;

    virtual ~WorkScheduling() = default;
    // Runs `work` once, no earlier than `after` seconds from now and never
    // inside this call, even for a delay of zero or less. Dropping the handle
    // does not cancel the work.
    virtual std::shared_ptr<ScheduledWork> schedule(double after, Work work) = 0;
};

// On the application's event loop: a single-shot precise timer, since a coarse
// one may fire up to 5 % early. Holds nothing; copies are interchangeable.
// Needs the application object.
class MainQueueScheduler final : public WorkScheduling {
public:
    std::shared_ptr<ScheduledWork> schedule(double after, Work work) override;
};
