/*
 * Gathers four text facts about the build from the environment and a JSON dictionary, and converts
 * them to and from JSON. The current function collects both sources and hands them to resolve,
 * which falls back to defaults, whereas fromJSON throws when a fact is absent or not text.
 */
#include "DivorMacCore/Foundation/CollectorBuildInfo.h"

#include <algorithm>
#include <cstdlib>

namespace {

using json = nlohmann::json;

// An absent dictionary, a non-object, a missing key, a non-text value and empty text all give
// nullopt, so one value_or at the caller covers them.
std::optional<std::string> nonEmptyText(const std::optional<json>& dictionary, const std::string& key) {
    if (!dictionary || !dictionary->is_object()) {
        return std::nullopt;
    }
    const auto found = dictionary->find(key);
    if (found == dictionary->end() || !found->is_string() || found->get<std::string>().empty()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// Unlike nonEmptyText, this accepts empty text.
std::string requiredText(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        throw CollectorBuildInfoDecodingError(std::string("build facts need the text \"") + key + "\"");
    }
    return found->get<std::string>();
}

}  // namespace

CollectorBuildInfo CollectorBuildInfo::resolve(const std::map<std::string, std::string>& environment,
                                               const std::optional<json>& infoDictionary) {
    std::string sha;
    // An empty variable counts as unset, so the dictionary still gets its turn.
    if (const auto fromEnvironment = environment.find(codeSHAEnvironmentKey);
        fromEnvironment != environment.end() && !fromEnvironment->second.empty()) {
        sha = fromEnvironment->second;
    } else {
        sha = nonEmptyText(infoDictionary, codeSHAInfoPlistKey).value_or(unknownCodeSHA);
    }
    // The braces fill the fields in declaration order; all four are strings, so a swapped pair
    // would still compile.
    return {nonEmptyText(infoDictionary, "CFBundleIdentifier").value_or(defaultBundleIdentifier),
            nonEmptyText(infoDictionary, "CFBundleShortVersionString").value_or(defaultVersion),
            nonEmptyText(infoDictionary, "CFBundleVersion").value_or(defaultBuild), sha};
}

// The keys must match those resolve looks up, or a default would silently replace the built-in
// value.
json CollectorBuildInfo::buildSettings() {
    return json{{"CFBundleIdentifier", DIVOR_BUNDLE_IDENTIFIER},
                {"CFBundleShortVersionString", DIVOR_SHORT_VERSION},
                {"CFBundleVersion", DIVOR_BUILD_NUMBER},
                {codeSHAInfoPlistKey, DIVOR_CODE_SHA}};
}

CollectorBuildInfo CollectorBuildInfo::current() {
    std::map<std::string, std::string> environment;
    // getenv gives null for an unset variable; the map then stays empty.
    if (const char* sha = std::getenv(codeSHAEnvironmentKey.c_str())) {
        environment.emplace(codeSHAEnvironmentKey, sha);
    }
    return resolve(environment, buildSettings());
}

bool CollectorBuildInfo::hasReleaseCodeSHA() const {
    // The default "unknown" fails on length, and a hash with uppercase letters fails on the
    // character test.
    return codeSHA.size() == 40 && std::all_of(codeSHA.begin(), codeSHA.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

json CollectorBuildInfo::toJSON() const {
    return json{{"bundle_id", bundleIdentifier}, {"version", version}, {"build", build}, {"code_sha", codeSHA}};
}

CollectorBuildInfo CollectorBuildInfo::fromJSON(const json& object) {
    if (!object.is_object()) {
        throw CollectorBuildInfoDecodingError("build facts must be a JSON object");
    }
    return {requiredText(object, "bundle_id"), requiredText(object, "version"), requiredText(object, "build"),
            requiredText(object, "code_sha")};
}
