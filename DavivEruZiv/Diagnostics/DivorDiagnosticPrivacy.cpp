/*
 * Builds a clean-slate copy of an error event: scrub starts from a new event and hands exceptions,
 * stacks, threads, images, contexts and breadcrumbs to a helper for each kind. Names, tags and
 * other descriptive text are carried over after matching a pattern or a known list, while
 * addresses, numbers, flags and times pass as they come. A value that fails is left out or
 * replaced by a fixed word, depending on the field. The patterns and the phase set are built on
 * first use and only read afterwards, so concurrent calls share nothing that changes.
 */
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

// No value that passes is longer; a longer one is refused before the
// pattern sees it (libstdc++'s regex recurses once per character).
constexpr std::size_t maximumMatchedLength = 256;

// Whole-value matches: std::regex_match, never a search, so "^...$" needs
// no anchors here and a trailing line feed is a mismatch.
bool matches(const std::string& value, const std::regex& pattern) {
    // The length test must stand first, since && then skips the regex for long input: 256 bytes
    // are still matched, 257 are refused.
    return value.size() <= maximumMatchedLength && std::regex_match(value, pattern);
}

// As in the other accessors below, the static local is compiled once, on the first call, and the
// language makes that first call sound even when several threads arrive together. Here the fixed
// identifier must be followed by a version and a build: an ending of "@1.4.2+37" matches, "@1.4.2"
// does not.
const std::regex& releasePattern() {
    static const std::regex pattern(R"(com\.tandrel\.DavozuVuzuVevar@[0-9.]+\+[0-9]+)");
    return pattern;
}
const std::regex& distPattern() {
    static const std::regex pattern("[0-9]{1,12}");
    return pattern;
}
// Takes a full 40-digit hash in either case; an abbreviated one such as "3fa9c1d" fails.
const std::regex& codeSHAPattern() {
    static const std::regex pattern("[a-fA-F0-9]{40}");
    return pattern;
}
// An identifier, or identifiers joined by "::" (a qualified C++ name): no
// dots, single colons, spaces, hyphens, slashes or "@", so no address, path,
// e-mail, token or sentence.
const std::regex& qualifiedNamePattern() {
    static const std::regex pattern("[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*");
    return pattern;
}
const std::regex& mechanismTypePattern() {
    static const std::regex pattern("[A-Za-z0-9_]{1,60}");
    return pattern;
}
// A file name as a library, program or source file is named: dot-separated
// words with at least one letter (so no IPv4 address), no space, and short
// enough that no signed token fits.
const std::regex& fileNamePattern() {
    static const std::regex pattern("[A-Za-z0-9_+-]+(\\.[A-Za-z0-9_+-]+)*");
    return pattern;
}
const std::regex& letterPattern() {
    static const std::regex pattern(".*[A-Za-z].*");
    return pattern;
}
// The GUID form ProcessImages::debugID writes.
const std::regex& debugIDPattern() {
    static const std::regex pattern("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    return pattern;
}
// Lower-case digits without hyphens; an upper-case or hyphenated form of the same identifier does
// not match.
const std::regex& eventIDPattern() {
    static const std::regex pattern("[0-9a-f]{32}");
    return pattern;
}
// The machine facts, each as narrow as what the system reports: the
// os-release ID and VERSION_ID, the kernel release, the architecture, and
// the DMI names with their spaces written as "_" (ErrorReportContexts).
const std::regex& osNamePattern() {
    static const std::regex pattern("[a-z][a-z0-9._-]{0,39}");
    return pattern;
}
// One to three numbers: "12" and "22.04" match, while four dotted numbers do not.
const std::regex& osVersionPattern() {
    static const std::regex pattern("[0-9]{1,8}(\\.[0-9]{1,5}){0,2}");
    return pattern;
}
// "6.1.0-18-amd64": two or three numbers, then a suffix that begins with a
// separator other than a dot, so four dotted numbers (an IPv4 address) fail.
const std::regex& kernelReleasePattern() {
    static const std::regex pattern("[0-9]{1,3}\\.[0-9]{1,3}(\\.[0-9]{1,5})?([-+_~][A-Za-z0-9._+~-]{1,60})?");
    return pattern;
}
const std::regex& architecturePattern() {
    static const std::regex pattern("[a-z][a-z0-9_]{0,15}");
    return pattern;
}
// The lookahead demands a letter somewhere without consuming anything, so the length limit still
// counts the whole value. "Model_15(2)" matches; a value of digits and dots alone does not.
const std::regex& machineNamePattern() {
    static const std::regex pattern("(?=.*[A-Za-z])[A-Za-z0-9.,()_+-]{1,80}");
    return pattern;
}
// The status must lie between 100 and 599: "HTTP 503 / server_rejected" matches, the same text
// with 600 does not.
const std::regex& serverRejectedPattern() {
    static const std::regex pattern("HTTP [1-5][0-9]{2} / server_rejected");
    return pattern;
}
// Width, height and a whole frame rate, as in "1920x1080@30".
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
// The optional minus sign lets negative codes through.
const std::regex& systemCodePattern() {
    static const std::regex pattern("-?[0-9]{1,12}");
    return pattern;
}

constexpr std::array<std::string_view, 2> allowedEnvironments = {"production", "diagnostics-verification"};

constexpr std::array<std::string_view, 5> allowedLevels = {"fatal", "error", "warning", "info", "debug"};

// The only kind of image this platform loads.
constexpr std::array<std::string_view, 1> allowedImageTypes = {"elf"};

// These three limits stay below maximumMatchedLength. Raising one above 256 would have no effect,
// because matches would refuse the longer value anyway.
constexpr std::size_t maximumQualifiedNameLength = 200;
constexpr std::size_t maximumExceptionTypeLength = 100;
constexpr std::size_t maximumFileNameLength = 64;

// The size must equal the number of entries. A larger size would append empty texts, and contains
// would then accept an empty category.
constexpr std::array<std::string_view, 26> allowedCategories = {
    "profile_changed",        "task_changed",         "task_missing",           "network",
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

// Bounds the whole list, which matches cannot do because it is given one format at a time.
constexpr std::size_t maximumSupportedLength = 2048;
constexpr std::size_t maximumSupportedFormats = 32;

// Exact, case-sensitive comparison with each entry in turn; the lists are short enough for a plain
// scan.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
    for (const auto entry : list) {
        if (entry == value) return true;
    }
    return false;
}

// One to 32 formats joined by "; ". Tested format by format: one pattern
// over 2,048 characters could exhaust the stack of the thread that sends.
bool isSupportedList(const std::string& value) {
    if (value.size() > maximumSupportedLength) return false;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        // For two formats of 23 characters each, the separator is found at 23, the first item is
        // characters 0 to 22, and the next search starts at 25. When no separator is left, npos as
        // the length takes the rest.
        const std::size_t separator = value.find("; ", start);
        const std::size_t length = separator == std::string::npos ? std::string::npos : separator - start;
        const std::string item = value.substr(start, length);
        // The count rises before the test, so a 33rd item is refused unread. An empty value gives
        // one empty item, and a trailing "; " gives an empty last one; both fail the pattern.
        if (++count > maximumSupportedFormats || !matches(item, supportedFormatPattern())) return false;
        if (separator == std::string::npos) return true;
        start = separator + 2;
    }
}

bool isStageRawValue(const std::string& value) { return diagnosticStageFromRawValue(value).has_value(); }

// The last component of a path, as a file browser would name it: trailing
// slashes do not count; "/" stays "/".
std::string lastPathComponent(const std::string& path) {
    // For "/usr/lib/" the last character that is not a slash is at 7 and the slash before it at 4,
    // so the result is the three characters from 5: "lib".
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? path : "/";
    const std::size_t slash = path.rfind('/', end);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end + 1 - begin);
}

// The file a path or an address names, without its query or fragment, when
// it reads as a file name; else none.
std::optional<std::string> safeFileName(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    // The query or fragment is cut before the path is split. Otherwise "/app/main.js?next=/home/x"
    // would yield "x" instead of "main.js".
    const std::string name = lastPathComponent(path->substr(0, path->find_first_of("?#")));
    // Also turns away what lastPathComponent returns for an empty path or for "/", since neither
    // matches the file name pattern.
    if (name.size() > maximumFileNameLength || !matches(name, fileNamePattern()) || !matches(name, letterPattern())) {
        return std::nullopt;
    }
    return name;
}

// "std::runtime_error" passes, but a name with template arguments or a parameter list fails as a
// whole; nothing is trimmed to make it fit.
bool isQualifiedName(const std::string& value, std::size_t maximumLength) {
    return !value.empty() && value.size() <= maximumLength && matches(value, qualifiedNamePattern());
}

std::optional<std::string> safeFunction(const std::optional<std::string>& function) {
    if (!function || !isQualifiedName(*function, maximumQualifiedNameLength)) return std::nullopt;
    return function;
}

// Holds the accessor, not the regex, so a table of keys costs nothing to build and a pattern is
// compiled only when a value is first tested.
struct ContextKey {
    const char* name;
    const std::regex& (*pattern)();
};

// The allowed keys of one incoming context whose values are text of their
// key's pattern.
json scrubbedContext(const json& contexts, const char* name, const std::array<ContextKey, 3>& keys) {
    // A missing or malformed context gives an empty object, never null, so the caller can assign
    // the result without a test.
    json result = json::object();
    const auto found = contexts.is_object() ? contexts.find(name) : contexts.end();
    if (found == contexts.end() || !found->is_object()) return result;
    for (const ContextKey& key : keys) {
        const auto value = found->find(key.name);
        // The string test must precede get, which throws on any other type. A number under an
        // allowed key is therefore dropped, not converted.
        if (value != found->end() && value->is_string() && matches(value->get<std::string>(), key.pattern())) {
            result[key.name] = *value;
        }
    }
    return result;
}

// Unlike scrubbedContext this returns none when nothing survives, so that scrub can leave the
// whole context out.
std::optional<json> scrubbedCameraContext(const json& contexts) {
    const auto found = contexts.is_object() ? contexts.find("camera_capture") : contexts.end();
    if (found == contexts.end() || !found->is_object()) return std::nullopt;
    std::map<std::string, std::string> texts;
    for (const auto& [key, value] : found->items()) {
        // safeCamera takes only text, so members of other types are skipped here, even under an
        // allowed key.
        if (value.is_string()) texts[key] = value.get<std::string>();
    }
    const auto camera = safeCamera(texts);
    if (camera.empty()) return std::nullopt;
    return json(camera);
}

// The incoming value, which can hold free text, is never read; a constant takes its place. The
// thread identifier is copied unchanged, as in scrubbedThread, so an exception can still be
// matched to its thread.
ErrorReportException scrubbedException(const ErrorReportException& incoming) {
    ErrorReportException exception;
    exception.value = std::string(exceptionValue);
    exception.type =
        isQualifiedName(incoming.type, maximumExceptionTypeLength) ? incoming.type : std::string("NativeException");
    exception.threadID = incoming.threadID;
    exception.stackTrace = scrubStack(incoming.stackTrace);
    if (incoming.mechanism) {
        ErrorReportMechanism mechanism;
        const std::string& type = incoming.mechanism->type;
        // An empty type fails too, as the pattern needs at least one character, and becomes
        // "generic".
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

// A wrong type drops the whole image, but a malformed debug identifier or file name drops only
// that field: the addresses and size remain.
std::optional<ErrorReportDebugImage> scrubbedImage(const ErrorReportDebugImage& incoming) {
    if (!contains(allowedImageTypes, incoming.type)) return std::nullopt;
    ErrorReportDebugImage image;
    image.type = incoming.type;
    if (incoming.debugID && matches(*incoming.debugID, debugIDPattern())) image.debugID = incoming.debugID;
    image.codeFile = safeFileName(incoming.codeFile);
    image.imageAddress = incoming.imageAddress;
    image.imageVMAddress = incoming.imageVMAddress;
    image.imageSize = incoming.imageSize;
    return image;
}

}  // namespace

// Uses the same name() texts as DiagnosticTags::phaseNames, so a phase added to allLifecyclePhases
// is accepted here without a second list to edit.
const std::set<std::string>& phases() {
    static const std::set<std::string> names = [] {
        std::set<std::string> all;
        for (const auto phase : allLifecyclePhases) all.insert(std::string(name(phase)));
        return all;
    }();
    return names;
}

// Looks up each allowed key by name instead of walking the input, so an unknown key has no way
// into the result.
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
    // The code is tested only inside the domain's branch, because a number says nothing without
    // the category it belongs to. A domain of "other" with code "5" leaves neither.
    const auto* domain = value("system_domain");
    if (domain && contains(allowedSystemDomains, *domain)) {
        result["system_domain"] = *domain;
        if (const auto* code = value("system_code"); code && matches(*code, systemCodePattern())) {
            result["system_code"] = *code;
        }
    }
    return result;
}

// A category passes if it is a capture error reason, one of the fixed list, or the HTTP rejection
// text. New capture reasons are picked up through the lookup and need no entry in the list.
std::optional<std::string> safeCategory(const std::optional<std::string>& category) {
    if (!category) return std::nullopt;
    if (captureErrorReasonFromRawValue(*category)) return category;
    if (contains(allowedCategories, *category)) return category;
    if (matches(*category, serverRejectedPattern())) return category;
    return std::nullopt;
}

// An absent stack stays absent and an empty one stays empty. Frames are never dropped or
// reordered: one whose names all fail still carries its addresses, so the call depth is preserved.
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
        frame.function = safeFunction(incoming.function);
        frame.fileName = safeFileName(incoming.fileName);
        frame.package = safeFileName(incoming.package);
        frame.module = safeFileName(incoming.module);
        frame.lineNumber = incoming.lineNumber;
        frame.columnNumber = incoming.columnNumber;
        result.frames.push_back(std::move(frame));
    }
    return result;
}

// The level is set to "info" whatever came in. An unknown phase or stage is left out by itself,
// and the breadcrumb is kept with its category and time.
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
    event.level = contains(allowedLevels, incoming.level) ? incoming.level : std::string("error");
    // The client names every event this way before the hook; anything else
    // gets a new name rather than travel as it came.
    if (matches(incoming.eventID, eventIDPattern())) event.eventID = incoming.eventID;
    event.timestamp = incoming.timestamp;
    event.platform = std::string(ErrorReportSDK::platform);
    // The incoming user is never read; this fixed all-zero address is the only user detail set.
    event.user = ErrorReportUser{.ipAddress = "0.0.0.0"};
    if (incoming.release && matches(*incoming.release, releasePattern())) event.release = incoming.release;
    if (incoming.dist && matches(*incoming.dist, distPattern())) event.dist = incoming.dist;
    // An unknown or missing environment becomes "production", whereas a release or dist that fails
    // above is simply not set.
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
    // Stage and category are checked before anything uses them, because they go into the message
    // and fingerprint below as well as into the tags.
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

    // With exceptions present, no message or fingerprint is set. Without them both are composed
    // from the checked tags, and the incoming message is not used: "upload" and "network" give
    // "Collector upload: network" and a fingerprint of the prefix, "upload" and "network".
    if (!incoming.exceptions.empty()) {
        for (const auto& exception : incoming.exceptions) event.exceptions.push_back(scrubbedException(exception));
    } else {
        event.message = "Collector " + stage.value_or("unknown") + ": " + category.value_or("diagnostic_error");
        // Both parts are needed. If one is missing the message falls back to a placeholder word,
        // but no fingerprint is made from it, so unrelated failures do not share one.
        if (stage && category) {
            event.fingerprint = std::vector<std::string>{std::string(fingerprintPrefix), *stage, *category};
        }
    }
    event.stackTrace = scrubStack(incoming.stackTrace);
    if (incoming.threads) {
        // Creates the list even when no thread follows, so an empty list stays distinct from an
        // absent one; images and breadcrumbs are treated alike.
        event.threads.emplace();
        for (const auto& thread : *incoming.threads) event.threads->push_back(scrubbedThread(thread));
    }
    if (incoming.debugImages) {
        event.debugImages.emplace();
        for (const auto& image : *incoming.debugImages) {
            // Refused images disappear from the list, so its length can shrink; threads and
            // exceptions are kept one for one.
            if (auto kept = scrubbedImage(image)) event.debugImages->push_back(std::move(*kept));
        }
    }
    event.contexts = json::object();
    // "os" and "device" are set in every scrubbed event, if only as empty objects. The "build" key
    // is held to the kernel release pattern.
    event.contexts["os"] = scrubbedContext(
        incoming.contexts, "os",
        {{{"name", osNamePattern}, {"version", osVersionPattern}, {"build", kernelReleasePattern}}});
    event.contexts["device"] = scrubbedContext(
        incoming.contexts, "device",
        {{{"model", machineNamePattern}, {"family", machineNamePattern}, {"arch", architecturePattern}}});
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
