#pragma once
// A short, bounded history of what the display showed and from when, so that
// each camera frame can be labelled with the target on screen when it was
// exposed. Display ticks append on the main thread while the camera queue looks
// up; every operation holds the one lock for its whole (short) duration and
// never calls out while holding it.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

template <class Value>
struct TimedPresentation {
    double scheduledHostTime = 0;  // when the refresh showing it was due
    double effectiveHostTime = 0;  // from when it counts as on screen; lookups use this
    double callbackHostTime = 0;   // when the display callback that made it ran
    Value value;
};

template <class Value>
class PresentationHistory final {
public:
    using Presentation = TimedPresentation<Value>;

    // Fewer than two entries could not bridge a frame captured between ticks.
    explicit PresentationHistory(int maximumCount)
        : limit(static_cast<std::size_t>(std::max(maximumCount, 2))) {
        ring.reserve(limit);
    }

    PresentationHistory(const PresentationHistory&) = delete;
    PresentationHistory& operator=(const PresentationHistory&) = delete;

    // Drops the oldest entry once full; storage is reused, never reallocated.
    void append(Presentation presentation) {
        const std::lock_guard guard(lock);
        if (ring.size() < limit) {
            ring.push_back(std::move(presentation));
        } else {
            ring[oldest] = std::move(presentation);
            if (++oldest == limit) oldest = 0;
        }
    }

    // The most recently appended entry that was on screen at `hostTime`. Entries
    // may arrive out of time order; the newest qualifying one wins, not the one
    // with the greatest time.
    std::optional<Presentation> latestAtOrBefore(double hostTime) const {
        const std::lock_guard guard(lock);
        // Newest first: the entry before `oldest`, wrapping around the end.
        std::size_t index = oldest;
        for (std::size_t seen = 0; seen < ring.size(); ++seen) {
            index = index == 0 ? ring.size() - 1 : index - 1;
            if (ring[index].effectiveHostTime <= hostTime) return ring[index];
        }
        return std::nullopt;
    }

    void removeAll() {
        const std::lock_guard guard(lock);
        ring.clear();
        oldest = 0;
    }

    int count() const {
        const std::lock_guard guard(lock);
        return static_cast<int>(ring.size());
    }

    int maximumCount() const { return static_cast<int>(limit); }

private:
    mutable std::mutex lock;
    const std::size_t limit;
    std::vector<Presentation> ring;  // oldest entry at `oldest` once full
    std::size_t oldest = 0;
};
