/*
 * Builds a new list of texts on each call by walking the phase and stage arrays in order, so
 * callers own the result and may change it.
 */
#include "DavivEruZiv/Diagnostics/DiagnosticTags.h"

#include "DavivEruZiv/Services/SessionLifecycle.h"
#include "DavivEruZiv/Diagnostics/DiagnosticStage.h"

namespace DiagnosticTags {

std::vector<std::string> phaseNames() {
    std::vector<std::string> names;
    for (const auto phase : allLifecyclePhases) names.emplace_back(name(phase));
    return names;
}

std::vector<std::string> stageNames() {
    std::vector<std::string> names;
    for (const auto stage : allDiagnosticStages) names.emplace_back(rawValue(stage));
    return names;
}

}  // namespace DiagnosticTags
