/*
 * Ties the pages of the target window to their words and draws the random backgrounds of the
 * recording page. Both conversions scan one table, so a page and its word cannot drift apart
 * between the two directions. A background starts with one uniform draw that selects the kind, and
 * further draws then choose its colours. No state is kept between calls apart from the constant
 * neutral background.
 */
#include "DivorCaptureEngine/TargetDisplayState.h"

#include <array>
#include <cstdint>
#include <utility>

#include "DivorMacCore/Foundation/SystemRandom.h"

namespace {

constexpr std::array<std::pair<CollectorScreenPhase, std::string_view>, 4> phaseWords{{
    {CollectorScreenPhase::preflight, "preflight"},
    {CollectorScreenPhase::recording, "recording"},
    {CollectorScreenPhase::finishing, "finishing"},
    {CollectorScreenPhase::result, "result"},
}};

}  // namespace

// A phase without a row in the table gives an empty view, so a new enumerator needs a row there as
// well.
std::string_view rawValue(CollectorScreenPhase phase) {
    for (const auto& [value, word] : phaseWords) {
        if (value == phase) return word;
    }
    return {};
}

std::optional<CollectorScreenPhase> collectorScreenPhaseFromRawValue(std::string_view text) {
    for (const auto& [value, word] : phaseWords) {
        if (word == text) return value;
    }
    return std::nullopt;
}

namespace {

constexpr std::uint64_t twoTo53 = std::uint64_t{1} << 53;

// Uniform over [0, 1).
double unitInterval() {
    // Dropping 11 of the 64 bits leaves 53, as many as a double holds exactly; the largest result
    // is 1 - 2^-53, so 1 is never reached.
    return static_cast<double>(SystemRandom::next64() >> 11) / static_cast<double>(twoTo53);
}

// Uniform over the closed range [low, high]: k in 0...2^53 inclusive, and the
// top value gives `high` exactly rather than a rounding away from it.
double closedRange(double low, double high) {
    const std::uint64_t k = SystemRandom::uniformBelow(twoTo53 + 1);
    if (k == twoTo53) return high;
    return low + (high - low) * static_cast<double>(k) / static_cast<double>(twoTo53);
}

QColor grey(double white) { return QColor::fromRgbF(static_cast<float>(white), static_cast<float>(white), static_cast<float>(white)); }

QColor rgb(double red, double green, double blue) {
    return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue));
}

QColor randomColor(double low, double high) {
    // Drawn in separate statements because the evaluation order of function arguments is
    // unspecified in C++.
    const double red = closedRange(low, high);
    const double green = closedRange(low, high);
    const double blue = closedRange(low, high);
    return rgb(red, green, blue);
}

template <std::size_t N>
QColor pick(const std::array<QColor, N>& choices) {
    return choices[static_cast<std::size_t>(SystemRandom::uniformBelow(N))];
}

}  // namespace

const BackgroundSpec& BackgroundSpec::neutral() {
    static const BackgroundSpec value{"black", {QColor(Qt::black)}};
    return value;
}

BackgroundSpec BackgroundSpec::random() {
    // Cumulative upper limits, in the order of kindWords. A draw of 0.35 passes 0.15 and 0.30 and
    // stops at 0.42, so it is kind 2, "dark_mode", which has a 12% share.
    static constexpr std::array<double, 7> bounds{0.15, 0.30, 0.42, 0.60, 0.70, 0.80, 0.90};
    const double u = unitInterval();
    // Kept when no limit is above the draw: from 0.90 upwards the kind is 7, the last word,
    // "black".
    std::size_t kind = bounds.size();
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (u < bounds[i]) {
            kind = i;
            break;
        }
    }
    const std::string type(kindWords[kind]);
    switch (kind) {
        case 0: return {type, {grey(closedRange(0.92, 1.0))}};
        case 1:
            return {type, {pick(std::array{grey(0.94), rgb(0.96, 0.96, 0.86), rgb(0.78, 0.86, 1.0),
                                           rgb(1.0, 0.94, 0.9), rgb(0.9, 1.0, 0.9)})}};
        case 2: return {type, {pick(std::array{grey(0.12), rgb(0.16, 0.17, 0.2), grey(0.2)})}};
        case 3: return {type, {randomColor(0.12, 0.9)}};
        case 4:
        case 5:
        case 6: {
            const QColor first = randomColor(0.0, 1.0);
            const QColor second = randomColor(0.0, 1.0);
            return {type, {first, second}};
        }
        default: return neutral();
    }
}
