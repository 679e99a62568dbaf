// Appends display ticks and looks up camera frames through PresentationHistory
// and through a reference doing the same work on a std::deque under a
// std::mutex, and prints the time per operation of both and their ratio
// (goal: at most 1.0; the ring must never cost more than the naive form).
// Usage: presentation_history_bench [operations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "DivorMacCore/Protocol/PresentationHistory.h"

namespace {

struct Target {
    double x = 0;
    double y = 0;
    int index = 0;
};

// The naive form: a deque trimmed from the front, searched from the back.
class DequeHistory {
public:
    explicit DequeHistory(std::size_t limit) : maximum(limit) {}
    void append(TimedPresentation<Target> entry) {
        const std::lock_guard guard(lock);
        entries.push_back(entry);
        while (entries.size() > maximum) entries.pop_front();
    }
    std::optional<TimedPresentation<Target>> latestAtOrBefore(double hostTime) const {
        const std::lock_guard guard(lock);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->effectiveHostTime <= hostTime) return *it;
        }
        return std::nullopt;
    }

private:
    mutable std::mutex lock;
    std::size_t maximum;
    std::deque<TimedPresentation<Target>> entries;
};

// One display tick and one camera lookup per step, as a recording does at
// equal rates; measured on one thread so that scheduling noise of a shared
// machine does not decide the ratio.
template <class History>
double nanosecondsPerOperation(History& history, long steps) {
    double sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < steps; ++i) {
        const double t = static_cast<double>(i) / 60.0;
        history.append({t, t, t, Target{0.5, 0.5, static_cast<int>(i)}});
        // A frame exposed a few ticks ago, as camera latency makes it.
        const auto found = history.latestAtOrBefore(t - 0.05);
        if (found) sink += found->value.x;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sink < 0) std::printf("unexpected\n");
    return seconds * 1e9 / static_cast<double>(2 * steps);
}

}  // namespace

int main(int argc, char** argv) {
    const long operations = argc > 1 ? std::atol(argv[1]) : 2000000;
    PresentationHistory<Target> ring(240);
    DequeHistory reference(240);
    // Alternate the two and keep each one's best round, so that a burst of
    // other work on the machine does not land on one side only.
    double ours = 1e300;
    double theirs = 1e300;
    for (int round = 0; round < 5; ++round) {
        ours = std::min(ours, nanosecondsPerOperation(ring, operations));
        theirs = std::min(theirs, nanosecondsPerOperation(reference, operations));
    }
    std::printf("steps per round: %ld\n", operations);
    std::printf("PresentationHistory: %8.1f ns/op\n", ours);
    std::printf("deque under a mutex: %8.1f ns/op\n", theirs);
    std::printf("ratio (goal <= 1.0): %.3f\n", ours / theirs);
    return 0;
}
