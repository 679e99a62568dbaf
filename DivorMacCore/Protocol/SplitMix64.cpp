#include "DivorMacCore/Protocol/SplitMix64.h"

namespace {
__extension__ typedef unsigned __int128 Product;
}  // namespace

std::uint64_t SplitMix64::next() {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint64_t SplitMix64::below(std::uint64_t bound) {
    // Lemire's multiply-high draw: the high half is the answer, and the low half
    // tells the few biased products apart so that they can be drawn again.
    Product product = static_cast<Product>(next()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
        const std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = static_cast<Product>(next()) * bound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

double SplitMix64::uniform(double a, double b) {
    constexpr std::uint64_t twoTo53 = std::uint64_t{1} << 53;
    const std::uint64_t r = below(twoTo53 + 1);
    if (r == twoTo53) return b;
    return a + (b - a) * (static_cast<double>(r) * 0x1p-53);
}
