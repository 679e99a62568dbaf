#include "DavivEruZiv/Diagnostics/DivorDiagnosticPrivacy.h"

#include <array>
#include <regex>
#include <vector>

#include "DavivEruZiv/Services/SessionLifecycle.h"
#include "DavivEruZiv/Diagnostics/DiagnosticStage.h"
#include "DavivEruZiv/Diagnostics/DiagnosticTags.h"
#include "DivorCaptureEngine/CaptureContracts.h"

namespace DivorDiagnosticPrivacy {
namespace {

using json = nlohmann::json;

// Whole-value matches: std::regex_match, never a search, so "^...$" needs
// no anchors here and a trailing line feed is a mismatch.
bool matches(const std::string& value, const std::regex& pattern) { return std::regex_match(value, pattern); }

const std::regex& releasePattern() {
    static const std::regex pattern(R"(com\.tandrel\.DavozuVuzuVevar@[0-9.]+\+[0-9]+)");
    return pattern;
}
const std::regex& distPattern() {
    static const std::regex pattern("[0-9]{1,12}");
    return pattern;
}
const std::regex& codeSHAPattern() {
    static const std::regex pattern("[a-fA-F0-9]{40}");
    return pattern;
}
const std::regex& contextValuePattern() {
    static const std::regex pattern("[A-Za-z0-9., ()_-]{1,80}");
    return pattern;
}
const std::regex& exceptionTypePattern() {
    static const std::regex pattern("[A-Za-z0-9_ .:-]{1,100}");
    return pattern;
}
const std::regex& mechanismTypePattern() {
    static const std::regex pattern("[A-Za-z0-9_.-]{1,60}");
    return pattern;
}
const std::regex& serverRejectedPattern() {
    static const std::regex pattern("HTTP [1-5][0-9]{2} / server_rejected");
    return pattern;
}
const std::regex& requestedPattern() {
    static const std::regex pattern("[0-9]{1,5}x[0-9]{1,5}@[0-9]{1,4}");
    return pattern;
}
const std::regex& supportedFormatPattern() {
    static const std::regex pattern(R"([0-9]{1,5}x[0-9]{1,5}@[0-9]{1,4}\.[0-9]{3}-[0-9]{1,4}\.[0-9]{3})");
    return pattern;
}
const std::regex& formatCountPattern() {
    static const std::regex pattern("[0-9]{1,5}");
    return pattern;
}
const std::regex& systemCodePattern() {
    static const std::regex pattern("-?[0-9]{1,12}");
    return pattern;
}

constexpr std::array<std::string_view, 2> allowedEnvironments = {"production", "diagnostics-verification"};

constexpr std::array<std::string_view, 25> allowedCategories = {
    "profile_changed",        "task_changed",         "network",
    "invalid_response",       "missing_upload_receipt", "invalid_email",
    "not_eligible",           "task_locked",          "plan_complete",
    "policy_hash_mismatch",   "policy_version_mismatch", "missing_consent_record",
    "consent_incomplete",     "credential_storage",   "local_state_error",
    "camera_selection",       "capture_engine",       "invalid_transition",
    "native_crash",           "system_busy",          "camera_interrupted",
    "video_not_saved",        "data_incomplete",      "target_display_unstable",
    "unknown",
};

// The names of our std::error_category values that the capture engine
// writes as "system_domain".
constexpr std::array<std::string_view, 2> allowedSystemDomains = {"generic", "system"};

constexpr std::size_t maximumSupportedLength = 2048;
constexpr std::size_t maximumSupportedFormats = 32;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
    for (const auto entry : list) {
        if (entry == value) return true;
    }
    return false;
}

// One to 32 formats joined by "; ". Tested format by format: libstdc++'s
// regex recurses once per character, and one pattern over 2,048 characters
// could exhaust the stack of the thread that sends.
bool isSupportedList(const std::string& value) {
    if (value.size() > maximumSupportedLength) return false;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t separator = value.find("; ", start);
        const std::size_t length = separator == std::string::npos ? std::string::npos : separator - start;
        const std::string item = value.substr(start, length);
        if (++count > maximumSupportedFormats || !matches(item, supportedFormatPattern())) return false;
        if (separator == std::string::npos) return true;
        start = separator + 2;
    }
}

bool isStageRawValue(const std::string& value) { return diagnosticStageFromRawValue(value).has_value(); }

// The last component of a path, as a file browser would name it: trailing
// slashes do not count; "/" stays "/".
std::string lastPathComponent(const std::string& path) {
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? path : "/";
    const std::size_t slash = path.rfind('/', end);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end + 1 - begin);
}

std::optional<std::string> lastPathComponent(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    return lastPathComponent(*path);
}

// The allowed keys of one incoming context whose values are text of the
// context pattern.
json scrubbedContext(const json& contexts, const char* name, const std::array<const char*, 3>& keys) {
    json result = json::object();
    const auto found = contexts.is_object() ? contexts.find(name) : contexts.end();
    if (found == contexts.end() || !found->is_object()) return result;
    for (const char* key : keys) {
        const auto value = found->find(key);
        if (value != found->end() && value->is_string() && matches(value->get<std::string>(), contextValuePattern())) {
            result[key] = *value;
        }
    }
    return result;
}

std::optional<json> scrubbedCameraContext(const json& contexts) {
    const auto found = contexts.is_object() ? contexts.find("camera_capture") : contexts.end();
    if (found == contexts.end() || !found->is_object()) return std::nullopt;
    std::map<std::string, std::string> texts;
    for (const auto& [key, value] : found->items()) {
        if (value.is_string()) texts[key] = value.get<std::string>();
    }
    const auto camera = safeCamera(texts);
    if (camera.empty()) return std::nullopt;
    return json(camera);
}

ErrorReportException scrubbedException(const ErrorReportException& incoming) {
    ErrorReportException exception;
    exception.value = std::string(exceptionValue);
    exception.type = matches(incoming.type, exceptionTypePattern()) ? incoming.type : "NativeException";
    exception.threadID = incoming.threadID;
    exception.stackTrace = scrubStack(incoming.stackTrace);
    if (incoming.mechanism) {
        ErrorReportMechanism mechanism;
        const std::string& type = incoming.mechanism->type;
        mechanism.type = matches(type, mechanismTypePattern()) ? type : "generic";
        mechanism.handled = incoming.mechanism->handled;
        mechanism.synthetic = incoming.mechanism->synthetic;
        exception.mechanism = mechanism;
    }
    return exception;
}

ErrorReportThread scrubbedThread(const ErrorReportThread& incoming) {
    ErrorReportThread thread;
    thread.id = incoming.id;
    thread.crashed = incoming.crashed;
    thread.current = incoming.current;
    thread.main = incoming.main;
    // Thread and queue names are the application's own words, never needed.
    thread.name = incoming.main.value_or(false) ? "main" : "worker";
    thread.stackTrace = scrubStack(incoming.stackTrace);
    return thread;
}

ErrorReportDebugImage scrubbedImage(const ErrorReportDebugImage& incoming) {
    ErrorReportDebugImage image;
    image.type = incoming.type;
    image.debugID = incoming.debugID;
    image.codeFile = lastPathComponent(incoming.codeFile);
    image.imageAddress = incoming.imageAddress;
    image.imageVMAddress = incoming.imageVMAddress;
    image.imageSize = incoming.imageSize;
    return image;
}

}  // namespace

const std::set<std::string>& phases() {
    static const std::set<std::string> names = [] {
        std::set<std::string> all;
        for (const auto phase : allLifecyclePhases) all.insert(std::string(name(phase)));
        return all;
    }();
    return names;
}

std::map<std::string, std::string> safeCamera(const std::map<std::string, std::string>& camera) {
    std::map<std::string, std::string> result;
    const auto value = [&camera](const char* key) -> const std::string* {
        const auto found = camera.find(key);
        return found == camera.end() ? nullptr : &found->second;
    };
    if (const auto* requested = value("requested"); requested && matches(*requested, requestedPattern())) {
        result["requested"] = *requested;
    }
    if (const auto* supported = value("supported"); supported && isSupportedList(*supported)) {
        result["supported"] = *supported;
    }
    if (const auto* count = value("format_count"); count && matches(*count, formatCountPattern())) {
        result["format_count"] = *count;
    }
    if (const auto* truncated = value("formats_truncated");
        truncated && (*truncated == "true" || *truncated == "false")) {
        result["formats_truncated"] = *truncated;
    }
    const auto* domain = value("system_domain");
    if (domain && contains(allowedSystemDomains, *domain)) {
        result["system_domain"] = *domain;
        if (const auto* code = value("system_code"); code && matches(*code, systemCodePattern())) {
            result["system_code"] = *code;
        }
    }
    return result;
}

std::optional<std::string> safeCategory(const std::optional<std::string>& category) {
    if (!category) return std::nullopt;
    if (captureErrorReasonFromRawValue(*category)) return category;
    if (contains(allowedCategories, *category)) return category;
    if (matches(*category, serverRejectedPattern())) return category;
    return std::nullopt;
}

std::optional<ErrorReportStackTrace> scrubStack(const std::optional<ErrorReportStackTrace>& stack) {
    if (!stack) return std::nullopt;
    ErrorReportStackTrace result;
    result.frames.reserve(stack->frames.size());
    for (const auto& incoming : stack->frames) {
        ErrorReportFrame frame;
        frame.instructionAddress = incoming.instructionAddress;
        frame.imageAddress = incoming.imageAddress;
        frame.symbolAddress = incoming.symbolAddress;
        frame.inApp = incoming.inApp;
        frame.function = incoming.function;
        frame.fileName = lastPathComponent(incoming.fileName);
        frame.package = lastPathComponent(incoming.package);
        frame.module = lastPathComponent(incoming.module);
        frame.lineNumber = incoming.lineNumber;
        frame.columnNumber = incoming.columnNumber;
        result.frames.push_back(std::move(frame));
    }
    return result;
}

std::optional<ErrorReportBreadcrumb> scrubBreadcrumb(const ErrorReportBreadcrumb& incoming) {
    if (incoming.category != lifecycleCategory && incoming.category != operationCategory) return std::nullopt;
    ErrorReportBreadcrumb breadcrumb;
    breadcrumb.level = "info";
    breadcrumb.category = incoming.category;
    breadcrumb.timestamp = incoming.timestamp;
    if (incoming.data.is_object()) {
        const auto phase = incoming.data.find("phase");
        if (phase != incoming.data.end() && phase->is_string() && phases().count(phase->get<std::string>()) > 0) {
            breadcrumb.data["phase"] = *phase;
        }
        const auto stage = incoming.data.find("stage");
        if (stage != incoming.data.end() && stage->is_string() && isStageRawValue(stage->get<std::string>())) {
            breadcrumb.data["stage"] = *stage;
        }
    }
    return breadcrumb;
}

ErrorReportEvent scrub(const ErrorReportEvent& incoming) {
    ErrorReportEvent event;
    event.level = incoming.level;
    event.eventID = incoming.eventID;
    event.timestamp = incoming.timestamp;
    event.platform = std::string(ErrorReportSDK::platform);
    event.user = ErrorReportUser{.ipAddress = "0.0.0.0"};
    if (incoming.release && matches(*incoming.release, releasePattern())) event.release = incoming.release;
    if (incoming.dist && matches(*incoming.dist, distPattern())) event.dist = incoming.dist;
    event.environment = incoming.environment && contains(allowedEnvironments, *incoming.environment)
                            ? *incoming.environment
                            : std::string("production");
    event.sdk = json{{"name", std::string(ErrorReportSDK::name)}, {"version", std::string(ErrorReportSDK::version)}};

    const auto tag = [&incoming](std::string_view key) -> std::optional<std::string> {
        const auto found = incoming.tags.find(std::string(key));
        if (found == incoming.tags.end()) return std::nullopt;
        return found->second;
    };
    const auto keep = [&event](std::string_view key, const std::string& value) {
        event.tags[std::string(key)] = value;
    };
    std::optional<std::string> stage = tag(DiagnosticTags::diagnosticStage);
    if (stage && !isStageRawValue(*stage)) stage.reset();
    const std::optional<std::string> category = safeCategory(tag(DiagnosticTags::diagnosticCategory));
    if (stage) keep(DiagnosticTags::diagnosticStage, *stage);
    if (category) keep(DiagnosticTags::diagnosticCategory, *category);
    if (const auto sha = tag(DiagnosticTags::sourceSHA); sha && matches(*sha, codeSHAPattern())) {
        keep(DiagnosticTags::sourceSHA, *sha);
    }
    if (const auto phase = tag(DiagnosticTags::lifecyclePhase); phase && phases().count(*phase) > 0) {
        keep(DiagnosticTags::lifecyclePhase, *phase);
    }

    if (!incoming.exceptions.empty()) {
        for (const auto& exception : incoming.exceptions) event.exceptions.push_back(scrubbedException(exception));
    } else {
        event.message = "Collector " + stage.value_or("unknown") + ": " + category.value_or("diagnostic_error");
        if (stage && category) {
            event.fingerprint = std::vector<std::string>{std::string(fingerprintPrefix), *stage, *category};
        }
    }
    event.stackTrace = scrubStack(incoming.stackTrace);
    if (incoming.threads) {
        event.threads.emplace();
        for (const auto& thread : *incoming.threads) event.threads->push_back(scrubbedThread(thread));
    }
    if (incoming.debugImages) {
        event.debugImages.emplace();
        for (const auto& image : *incoming.debugImages) event.debugImages->push_back(scrubbedImage(image));
    }
    event.contexts = json::object();
    event.contexts["os"] = scrubbedContext(incoming.contexts, "os", {"name", "version", "build"});
    event.contexts["device"] = scrubbedContext(incoming.contexts, "device", {"model", "family", "arch"});
    if (const auto camera = scrubbedCameraContext(incoming.contexts)) event.contexts["camera_capture"] = *camera;
    if (incoming.breadcrumbs) {
        event.breadcrumbs.emplace();
        for (const auto& breadcrumb : *incoming.breadcrumbs) {
            if (auto kept = scrubBreadcrumb(breadcrumb)) event.breadcrumbs->push_back(std::move(*kept));
        }
    }
    return event;
}

}  // namespace DivorDiagnosticPrivacy
