#pragma once
// The tags the diagnostics put on error events, and the fixed lists of values
// two of them take. Pure; any thread.
#include <string>
#include <string_view>
#include <vector>

namespace DiagnosticTags {

inline constexpr std::string_view lifecyclePhase = "lifecycle_phase";
inline constexpr std::string_view diagnosticStage = "diagnostic_stage";
inline constexpr std::string_view diagnosticCategory = "diagnostic_category";
inline constexpr std::string_view sourceSHA = "source_sha";

// The lifecycle phases' case names in the order of SessionLifecycle::Phase.
std::vector<std::string> phaseNames();

// The stages' raw values in the order of DiagnosticStage.
std::vector<std::string> stageNames();

}  // namespace DiagnosticTags
