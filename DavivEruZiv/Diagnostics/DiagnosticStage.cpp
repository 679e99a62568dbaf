#include "DavivEruZiv/Diagnostics/DiagnosticStage.h"

#include <nlohmann/json.hpp>
#include <string>

#include "DivorMacCore/Foundation/WireJSON.h"

std::string_view rawValue(DiagnosticStage stage) {
    switch (stage) {
        case DiagnosticStage::identity: return "identity";
        case DiagnosticStage::consent: return "consent";
        case DiagnosticStage::session: return "session";
        case DiagnosticStage::persistence: return "persistence";
        case DiagnosticStage::lifecycle: return "lifecycle";
        case DiagnosticStage::cameraPreview: return "camera_preview";
        case DiagnosticStage::cameraPreparation: return "camera_preparation";
        case DiagnosticStage::recording: return "recording";
        case DiagnosticStage::upload: return "upload";
        case DiagnosticStage::uploadEvent: return "upload_event";
        case DiagnosticStage::crash: return "crash";
        case DiagnosticStage::verification: return "verification";
    }
    return "session";
}

std::optional<DiagnosticStage> diagnosticStageFromRawValue(std::string_view text) {
    for (const DiagnosticStage stage : allDiagnosticStages) {
        if (rawValue(stage) == text) return stage;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, DiagnosticStage stage) { json = std::string(rawValue(stage)); }

void from_json(const nlohmann::json& json, DiagnosticStage& stage) {
    const std::optional<DiagnosticStage> decoded =
        json.is_string() ? diagnosticStageFromRawValue(json.get_ref<const std::string&>()) : std::nullopt;
    if (!decoded) throw WireDecodingError("\"stage\" is not a diagnostic stage");
    stage = *decoded;
}
