#pragma once
// Where in the application a failure happened; diagnostics report and tag
// failures by its raw text, and receipts store it as that text. Plain value;
// any thread.
#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

enum class DiagnosticStage {
    identity,
    consent,
    session,
    persistence,
    lifecycle,
    cameraPreview,
    cameraPreparation,
    recording,
    upload,
    uploadEvent,
    crash,
    verification,
};

inline constexpr std::array<DiagnosticStage, 12> allDiagnosticStages = {
    DiagnosticStage::identity,          DiagnosticStage::consent,   DiagnosticStage::session,
    DiagnosticStage::persistence,       DiagnosticStage::lifecycle, DiagnosticStage::cameraPreview,
    DiagnosticStage::cameraPreparation, DiagnosticStage::recording, DiagnosticStage::upload,
    DiagnosticStage::uploadEvent,       DiagnosticStage::crash,     DiagnosticStage::verification,
};

// "identity", "consent", "session", "persistence", "lifecycle",
// "camera_preview", "camera_preparation", "recording", "upload",
// "upload_event", "crash", "verification".
std::string_view rawValue(DiagnosticStage stage);

// Exact, case-sensitive match; absent for any other text.
std::optional<DiagnosticStage> diagnosticStageFromRawValue(std::string_view text);

// JSON is the raw text; decoding any other value throws WireDecodingError.
void to_json(nlohmann::json& json, DiagnosticStage stage);
void from_json(const nlohmann::json& json, DiagnosticStage& stage);
