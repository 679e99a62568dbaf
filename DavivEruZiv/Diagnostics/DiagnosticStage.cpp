#include "DavivEruZiv/Diagnostics/DiagnosticStage.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<DiagnosticStage, std::string_view>, 12> rawValues = {{
    {DiagnosticStage::identity, "identity"},
    {DiagnosticStage::consent, "consent"},
    {DiagnosticStage::session, "session"},
    {DiagnosticStage::persistence, "persistence"},
    {DiagnosticStage::lifecycle, "lifecycle"},
    {DiagnosticStage::cameraPreview, "camera_preview"},
    {DiagnosticStage::cameraPreparation, "camera_preparation"},
    {DiagnosticStage::recording, "recording"},
    {DiagnosticStage::upload, "upload"},
    {DiagnosticStage::uploadEvent, "upload_event"},
    {DiagnosticStage::crash, "crash"},
    {DiagnosticStage::verification, "verification"},
}};

}  // namespace

std::string_view rawValue(DiagnosticStage stage) {
    for (const auto& [candidate, text] : rawValues) {
        if (candidate == stage) return text;
    }
    return {};
}

std::optional<DiagnosticStage> diagnosticStageFromRawValue(std::string_view text) {
    for (const auto& [stage, candidate] : rawValues) {
        if (candidate == text) return stage;
    }
    return std::nullopt;
}
