#include "DavivEruZiv/CommandLine/Arguments.h"

#include <QString>
#include <QUrl>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/CommandLine/Usage.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/Foundation/JSONText.h"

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
    std::map<std::string, std::string> environment;
    const std::string key(ControlPlaneURLPolicy::insecureOverrideEnvironmentKey);
    if (const char* value = std::getenv(key.c_str())) environment.emplace(key, value);
    ControlPlaneURLPolicy::validate(text, environment);
}

[[noreturn]] void printUsageAndExit() {
    const std::string text = Usage::text() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

Arguments Arguments::parse(const std::vector<std::string>& arguments) {
    Arguments parsed;
    CollectionConfig& config = parsed.config;
    OnboardingOptions& onboarding = parsed.onboarding;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // An option's value is the very next argument, whatever it looks like.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size()) throw RuntimeError("Missing value for " + option);
            return arguments[++i];
        };
        const std::string nonnegative = option + " must be a nonnegative integer";

        if (option == "--mode") {
            config.mode = value();
        } else if (option == "--head-bucket") {
            config.headBucket = value();
        } else if (option == "--camera") {
            config.cameraIndex = intAtLeast(value(), 0, nonnegative);
        } else if (option == "--monitor") {
            config.monitorIndex = intAtLeast(value(), 0, nonnegative);
        } else if (option == "--data-dir") {
            config.dataDir = value();
        } else if (option == "--fps") {
            config.cameraFPS = intAtLeast(value(), 1, "--fps must be a positive integer");
            if (config.cameraFPS > maximumFPS) throw RuntimeError("--fps must be at most 1000");
        } else if (option == "--seed") {
            const auto seed = unsignedNumber(value());
            if (!seed) throw RuntimeError("--seed must be an unsigned integer");
            config.randomSeed = *seed;
        } else if (option == "--timing-diagnostics") {
            config.timingDiagnostics = true;
        } else if (option == "--control-plane") {
            const std::string& url = value();
            checkControlPlaneURL(url);
            onboarding.controlPlane = url;
        } else if (option == "--email") {
            onboarding.email = value();
        } else if (option == "--onboard") {
            parsed.onboardIdentity = true;
        } else if (option == "--simulate-launch") {
            parsed.simulateLaunch = true;
        } else if (option == "--preview-workspace") {
            parsed.previewWorkspace = value();
        } else if (option == "--upload-session") {
            parsed.uploadSession = value();
        } else if (option == "--retention-option") {
            onboarding.retentionOptionID = value();
        } else if (option == "--part-size-bytes") {
            onboarding.partSizeBytes = positive64(value(), "--part-size-bytes must be a positive integer");
        } else if (option == "--fail-after-parts") {
            onboarding.failAfterParts = positive64(value(), "--fail-after-parts must be a positive integer");
        } else if (option == "--make-fixture-session") {
            parsed.makeFixtureSession = value();
        } else if (option == "--fixture-frames") {
            parsed.fixtureFrames = intAtLeast(value(), 1, "--fixture-frames must be a positive integer");
        } else if (option == "--accept-consent") {
            onboarding.acceptConsentNonInteractively = true;
        } else if (option == "--resume-only") {
            onboarding.resumeOnly = true;
        } else if (option == "--describe-plan") {
            parsed.describePlan = true;
        } else if (option == "--list-monitors") {
            parsed.listMonitors = true;
        } else if (option == "--list-cameras") {
            parsed.listCameras = true;
        } else if (option == "--help" || option == "-h") {
            printUsageAndExit();
        } else {
            throw RuntimeError("Unknown argument: " + option);
        }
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
