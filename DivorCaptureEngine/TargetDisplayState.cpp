#include "DivorCaptureEngine/TargetDisplayState.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<CollectorScreenPhase, std::string_view>, 4> phaseWords{{
    {CollectorScreenPhase::preflight, "preflight"},
    {CollectorScreenPhase::recording, "recording"},
    {CollectorScreenPhase::finishing, "finishing"},
    {CollectorScreenPhase::result, "result"},
}};

}  // namespace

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
