#include "DavivEruZiv/CommandLine/Arguments.h"

#include <QString>
#include <QUrl>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>

#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/CommandLine/Usage.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

const std::vector<std::string> planModes = {"full", "grid", "pursuit", "random"};
// No camera delivers more, and the plan grows with every frame per second.
constexpr int maximumFPS = 1000;
const std::vector<std::string> previewStates = {"available", "preparation", "uploading", "locked", "failed", "complete"};

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole decimal value: an optional sign, then ASCII digits only, within the
// range of a signed 64-bit integer. Anything else (spaces, decimal points,
// exponents) is not a number.
std::optional<std::int64_t> signedNumber(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (!allDigits(digits)) return std::nullopt;
    const std::string_view parsed = (!text.empty() && text.front() == '-') ? text : digits;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    if (error != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> unsignedNumber(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!allDigits(digits)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// A number of at least `minimum` that also fits an `int` field; larger values
// would be cut short silently.
int intAtLeast(const std::string& text, std::int64_t minimum, const std::string& message) {
    const auto value = signedNumber(text);
    if (!value || *value < minimum || *value > std::numeric_limits<int>::max()) throw RuntimeError(message);
    return static_cast<int>(*value);
}

std::int64_t positive64(const std::string& text, const std::string& message) {
    const auto value = signedNumber(text);
    if (!value || *value <= 0) throw RuntimeError(message);
    return *value;
}

// Every control-plane address from the command line passes here: it must be
// absolute, and the control-plane URL policy (secure scheme, loopback rule for
// plain HTTP) must accept it.
void checkControlPlaneURL(const std::string& text) {
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) throw RuntimeError("--control-plane must be an absolute URL");
    // The development switch is read now, as the process has it at parse time.
    ControlPlaneURLPolicy::validate(text, ProcessEnvironment::current());
}

[[noreturn]] void printUsageAndExit() {
    // Help that could not be written is a failed command.
    const bool written = Log::result(Usage::text() + "\n");
    Log::endAsChosen();
    std::exit(written ? 0 : 1);
}

// The options the parser accepts, each with what it does to the result. The
// usage text is checked against this table, so an option added here that the
// help leaves out fails its test.
// `value` reads the option's value: the very next argument, whatever it looks
// like.
using Value = std::function<const std::string&()>;
struct Option {
    const char* name;
    void (*apply)(Arguments& parsed, const Value& value, const std::string& option);
};

std::string nonnegative(const std::string& option) { return option + " must be a nonnegative integer"; }

const std::vector<Option>& options() {
    static const std::vector<Option> table = {
        {"--mode", [](Arguments& a, const Value& value, const std::string&) { a.config.mode = value(); }},
        {"--head-bucket", [](Arguments& a, const Value& value, const std::string&) { a.config.headBucket = value(); }},
        {"--camera",
         [](Arguments& a, const Value& value, const std::string& option) {
             a.config.cameraIndex = intAtLeast(value(), 0, nonnegative(option));
         }},
        {"--monitor",
         [](Arguments& a, const Value& value, const std::string& option) {
             a.config.monitorIndex = intAtLeast(value(), 0, nonnegative(option));
         }},
        {"--data-dir", [](Arguments& a, const Value& value, const std::string&) { a.config.dataDir = value(); }},
        {"--fps",
         [](Arguments& a, const Value& value, const std::string&) {
             a.config.cameraFPS = intAtLeast(value(), 1, "--fps must be a positive integer");
             if (a.config.cameraFPS > maximumFPS) throw RuntimeError("--fps must be at most 1000");
         }},
        {"--seed",
         [](Arguments& a, const Value& value, const std::string&) {
             const auto seed = unsignedNumber(value());
             if (!seed) throw RuntimeError("--seed must be an unsigned integer");
             a.config.randomSeed = *seed;
         }},
        {"--timing-diagnostics", [](Arguments& a, const Value&, const std::string&) { a.config.timingDiagnostics = true; }},
        {"--control-plane",
         [](Arguments& a, const Value& value, const std::string&) {
             const std::string& url = value();
             checkControlPlaneURL(url);
             a.onboarding.controlPlane = url;
         }},
        {"--email", [](Arguments& a, const Value& value, const std::string&) { a.onboarding.email = value(); }},
        {"--onboard", [](Arguments& a, const Value&, const std::string&) { a.onboardIdentity = true; }},
        {"--simulate-launch", [](Arguments& a, const Value&, const std::string&) { a.simulateLaunch = true; }},
        {"--preview-workspace",
         [](Arguments& a, const Value& value, const std::string&) { a.previewWorkspace = value(); }},
        {"--upload-session", [](Arguments& a, const Value& value, const std::string&) { a.uploadSession = value(); }},
        {"--retention-option",
         [](Arguments& a, const Value& value, const std::string&) { a.onboarding.retentionOptionID = value(); }},
        {"--part-size-bytes",
         [](Arguments& a, const Value& value, const std::string&) {
             a.onboarding.partSizeBytes = positive64(value(), "--part-size-bytes must be a positive integer");
         }},
        {"--fail-after-parts",
         [](Arguments& a, const Value& value, const std::string&) {
             a.onboarding.failAfterParts = positive64(value(), "--fail-after-parts must be a positive integer");
         }},
        {"--make-fixture-session",
         [](Arguments& a, const Value& value, const std::string&) { a.makeFixtureSession = value(); }},
        {"--fixture-frames",
         [](Arguments& a, const Value& value, const std::string&) {
             a.fixtureFrames = intAtLeast(value(), 1, "--fixture-frames must be a positive integer");
         }},
        {"--accept-consent",
         [](Arguments& a, const Value&, const std::string&) { a.onboarding.acceptConsentNonInteractively = true; }},
        {"--resume-only", [](Arguments& a, const Value&, const std::string&) { a.onboarding.resumeOnly = true; }},
        {"--describe-plan", [](Arguments& a, const Value&, const std::string&) { a.describePlan = true; }},
        {"--list-monitors", [](Arguments& a, const Value&, const std::string&) { a.listMonitors = true; }},
        {"--list-cameras", [](Arguments& a, const Value&, const std::string&) { a.listCameras = true; }},
        {"--help", [](Arguments&, const Value&, const std::string&) { printUsageAndExit(); }},
        {"-h", [](Arguments&, const Value&, const std::string&) { printUsageAndExit(); }},
    };
    return table;
}

}  // namespace

std::vector<std::string> Arguments::optionNames() {
    std::vector<std::string> names;
    for (const Option& option : options()) names.emplace_back(option.name);
    return names;
}

Arguments Arguments::parse(const std::vector<std::string>& arguments) {
    Arguments parsed;
    const CollectionConfig& config = parsed.config;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        const Value value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size()) throw RuntimeError("Missing value for " + option);
            return arguments[++i];
        };
        const auto& table = options();
        const auto found =
            std::find_if(table.begin(), table.end(), [&](const Option& known) { return option == known.name; });
        if (found == table.end()) throw RuntimeError("Unknown argument: " + option);
        found->apply(parsed, value, option);
    }

    if (!contains(planModes, config.mode)) throw RuntimeError("--mode must be one of: " + joined(planModes));
    if (parsed.previewWorkspace && !contains(previewStates, *parsed.previewWorkspace)) {
        throw RuntimeError("--preview-workspace must be one of: " + joined(previewStates));
    }
    // The head bucket becomes a column of every label row.
    if (config.headBucket.empty() || config.headBucket.find_first_of(",\n\r") != std::string::npos) {
        throw RuntimeError("--head-bucket must be a nonempty CSV-safe label");
    }
    // It is written into the session's configuration, and JSON carries only UTF-8.
    if (!JSONText::isUTF8(config.headBucket)) throw RuntimeError("--head-bucket must be UTF-8 text");
    return parsed;
}
