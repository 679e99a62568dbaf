#pragma once
// The plan's pseudo-random source. Plans must come out identical on every
// machine and build, so every draw here is fixed to the bit: the published
// SplitMix64 step, a multiply-high bounded draw with rejection, a 53-bit
// uniform real and a forward Fisher-Yates shuffle.
#include <cstdint>
#include <utility>
#include <vector>

class SplitMix64 final {
public:
    explicit SplitMix64(std::uint64_t seed) : state(seed) {}

    std::uint64_t next();

    // Uniform in 0 ... bound - 1; bound must be at least 1.
    std::uint64_t below(std::uint64_t bound);

    // Uniform in the closed range [a, b]; needs a <= b and a finite b - a.
    double uniform(double a, double b);

    // Lists of fewer than two elements draw nothing.
    template <typename T>
    void shuffle(std::vector<T>& list) {
        const std::uint64_t n = list.size();
        if (n < 2) return;
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
            const std::uint64_t j = below(n - i);
            if (j != 0) std::swap(list[i], list[i + j]);
        }
    }

    std::uint64_t state;
};
