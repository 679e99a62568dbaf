#pragma once
// A scheduler that a test drives by hand: it records every delay asked for
// and runs work only when the test moves its clock on, so no test waits for
// real time.
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "DavivEruZiv/Services/WorkScheduler.h"

class ManualScheduler final : public WorkScheduling {
public:
    std::shared_ptr<ScheduledWork> schedule(double after, Work work) override {
        auto entry = std::make_shared<Entry>(Entry{now_ + after, after, sequence_++, std::move(work)});
        entries_.push_back(entry);
        return std::make_shared<Handle>(entry);
    }

    // Every delay asked for, in the order asked, cancelled ones included.
    std::vector<double> delays() const {
        std::vector<double> all;
        for (const auto& entry : entries_) all.push_back(entry->delay);
        return all;
    }

    // Delays of the work that has neither run nor been cancelled.
    std::vector<double> pendingDelays() const {
        std::vector<double> pending;
        for (const auto& entry : entries_) {
            if (entry->work) pending.push_back(entry->delay);
        }
        return pending;
    }
    int pendingCount() const { return static_cast<int>(pendingDelays().size()); }

    double now() const { return now_; }

    // Moves the clock on by `seconds` and runs, earliest deadline first, the
    // work that has come due, including work scheduled while doing so.
    void advance(double seconds) {
        const double until = now_ + seconds;
        while (auto entry = nextDue(until)) {
            now_ = std::max(now_, entry->due);
            auto work = std::move(entry->work);
            entry->work = nullptr;
            work();
        }
        now_ = until;
    }

    // Runs everything pending, however far off.
    void runAll() {
        while (auto entry = nextDue(std::numeric_limits<double>::infinity())) {
            now_ = std::max(now_, entry->due);
            auto work = std::move(entry->work);
            entry->work = nullptr;
            work();
        }
    }

private:
    struct Entry {
        double due;
        double delay;
        long sequence;
        Work work;  // empty once run or cancelled
    };

    class Handle final : public ScheduledWork {
    public:
        explicit Handle(std::shared_ptr<Entry> entryValue) : entry(std::move(entryValue)) {}
        void cancel() override { entry->work = nullptr; }

    private:
        std::shared_ptr<Entry> entry;
    };

    std::shared_ptr<Entry> nextDue(double until) const {
        std::shared_ptr<Entry> next;
        for (const auto& entry : entries_) {
            if (!entry->work || entry->due > until) continue;
            if (!next || entry->due < next->due || (entry->due == next->due && entry->sequence < next->sequence)) {
                next = entry;
            }
        }
        return next;
    }

    double now_ = 0;
    long sequence_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
};
