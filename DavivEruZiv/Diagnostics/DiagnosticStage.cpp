/*
 * Maps stages to their raw text and back through one table, so the two directions cannot disagree.
 * The JSON functions are built on those lookups: encoding writes the text, and decoding throws
 * unless the text is in the table.
 */
#include "DavivEruZiv/Diagnostics/DiagnosticStage.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "DivorMacCore/Foundation/WireJSON.h"

namespace {

// Keep the size equal to the number of rows. A size too large would add rows pairing the first
// stage with empty text, and empty text would then decode as that stage.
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

void to_json(nlohmann::json& json, DiagnosticStage stage) { json = std::string(rawValue(stage)); }

void from_json(const nlohmann::json& json, DiagnosticStage& stage) {
    // The type test comes first because get_ref throws the JSON library's own exception on a
    // non-string.
    const std::optional<DiagnosticStage> decoded =
        json.is_string() ? diagnosticStageFromRawValue(json.get_ref<const std::string&>()) : std::nullopt;
    if (!decoded) throw WireDecodingError("\"stage\" is not a diagnostic stage");
    stage = *decoded;
}
