/*
 * Turns error causes into stored texts and back, and gives failures, selection errors and finish
 * reasons their wording. Failures carry a description plus key-value diagnostics; selection errors
 * and finish reasons are variants whose active alternative decides the text. The extra
 * configuration runs the application's callback and hands on its JSON only after a recursive
 * check, throwing the engine's own error type otherwise.
 */
#include "DivorCaptureEngine/CaptureContracts.h"

#include <cmath>
#include <utility>

// The unspecified cause maps to "capture_engine", not to its own name. The return after the switch
// gives the same text to a value outside the enumerators.
std::string_view rawValue(CaptureErrorReason reason) {
    switch (reason) {
    case CaptureErrorReason::unspecified: return "capture_engine";
    case CaptureErrorReason::cameraPermissionDenied: return "camera_permission_denied";
    case CaptureErrorReason::cameraInputCreationFailed: return "camera_input_creation_failed";
    case CaptureErrorReason::cameraInputRejected: return "camera_input_rejected";
    case CaptureErrorReason::cameraOutputRejected: return "camera_output_rejected";
    case CaptureErrorReason::cameraFormatUnsupported: return "camera_format_unsupported";
    case CaptureErrorReason::cameraConfigurationFailed: return "camera_configuration_failed";
    case CaptureErrorReason::cameraPreparationFailed: return "camera_preparation_failed";
    }
    return "capture_engine";
}

// Searches through rawValue, so both directions share one set of texts. A cause has to be listed
// in allCaptureErrorReasons to be found: "camera_input_rejected" matches at the fourth entry.
std::optional<CaptureErrorReason> captureErrorReasonFromRawValue(std::string_view text) {
    for (const CaptureErrorReason reason : allCaptureErrorReasons) {
        if (rawValue(reason) == text) return reason;
    }
    return std::nullopt;
}

// The base class is initialised first and copies the text, so moving it into the member afterwards
// leaves what() intact.
CaptureEngineError::CaptureEngineError(std::string description_, CaptureErrorReason reason_,
                                       std::map<std::string, std::string> diagnostics_,
                                       std::optional<std::error_code> underlying)
    : std::runtime_error(description_),
      description(std::move(description_)),
      reason(reason_),
      diagnostics(std::move(diagnostics_)) {
    if (underlying) {
        diagnostics["system_domain"] = underlying->category().name();
        diagnostics["system_code"] = std::to_string(underlying->value());
    }
}

// Works on a copy and leaves this error unchanged. The result is a plain CaptureEngineError even
// when called on a derived error, so a handler for the derived type no longer matches it.
CaptureEngineError CaptureEngineError::addingDiagnostics(const std::map<std::string, std::string>& extra) const {
    CaptureEngineError copy = *this;
    // emplace does nothing for a key already present: {a: 1} with extra {a: 2, b: 3} gives {a: 1,
    // b: 3}.
    for (const auto& [key, value] : extra) copy.diagnostics.emplace(key, value);
    return copy;
}

DeviceSelectionError::DeviceSelectionError(Case value) : detail(std::move(value)) {}

DeviceSelectionError DeviceSelectionError::monitorNotFound(std::optional<int> index) {
    return DeviceSelectionError(MonitorNotFound{index});
}

DeviceSelectionError DeviceSelectionError::cameraNotFound(std::optional<int> index) {
    return DeviceSelectionError(CameraNotFound{index});
}

DeviceSelectionError DeviceSelectionError::explicitCameraRequired() {
    return DeviceSelectionError(ExplicitCameraRequired{});
}

// Returns literals, so nothing is allocated and the pointer outlives the error. The last return
// stands for the one remaining alternative; a new alternative needs its own test before it.
const char* DeviceSelectionError::what() const noexcept {
    if (std::holds_alternative<MonitorNotFound>(detail)) return "monitorNotFound";
    if (std::holds_alternative<CameraNotFound>(detail)) return "cameraNotFound";
    return "explicitCameraRequired";
}

CaptureFinishReason CaptureFinishReason::failure(std::string description) {
    return CaptureFinishReason{Failure{std::move(description)}};
}

CaptureFinishReason CaptureFinishReason::stoppedByUser() { return CaptureFinishReason{StoppedByUser{}}; }

CaptureFinishReason CaptureFinishReason::sequenceComplete() { return CaptureFinishReason{SequenceComplete{}}; }

std::string CaptureFinishReason::diagnosticDescription() const {
    if (const auto* failed = std::get_if<Failure>(&value)) return failed->description;
    if (std::holds_alternative<StoppedByUser>(value)) return "Stopped by user";
    return "Sequence complete";
}

namespace {

// nlohmann holds NaN and infinities without complaint, and binary values have
// no JSON text at all; neither may reach the configuration file.
bool isPlainJSON(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return true;
    // Of the number types only floating point can hold NaN or an infinity.
    case nlohmann::json::value_t::number_float: return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
        // Iterating an object visits its values, so one loop serves both containers. One bad
        // element at any depth fails the whole value; an empty container passes.
        for (const auto& element : value) {
            if (!isPlainJSON(element)) return false;
        }
        return true;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: return false;
    }
    return false;
}

}  // namespace

CaptureExtraConfiguration::CaptureExtraConfiguration(MakeObject make) : makeObject(std::move(make)) {}

nlohmann::json CaptureExtraConfiguration::jsonObject(const std::string& status, bool trainingReady) const {
    // Initialised with = because braces can make nlohmann wrap the result in a one-element array,
    // which the object test below would refuse.
    nlohmann::json object = makeObject(status, trainingReady);
    if (!object.is_object() || !isPlainJSON(object)) {
        throw CaptureEngineError("Invalid extra capture configuration", CaptureErrorReason::unspecified, {},
                                 std::nullopt);
    }
    return object;
}
