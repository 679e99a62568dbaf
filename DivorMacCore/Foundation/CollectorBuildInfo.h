#pragma once
// Which build of the application collected a session. Sent when a collection
// opens and written into every session manifest.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

struct CollectorBuildInfoDecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CollectorBuildInfo {
    std::string bundleIdentifier;
    std::string version;
    std::string build;
    std::string codeSHA;

    static inline const std::string defaultBundleIdentifier = "com.tandrel.DavozuVuzuVevar";
    static inline const std::string defaultVersion = "0.1.0";
    static inline const std::string defaultBuild = "4";
    static inline const std::string unknownCodeSHA = "unknown";
    static inline const std::string codeSHAEnvironmentKey = "ZORUZO_COLLECTOR_CODE_SHA";
    static inline const std::string codeSHAInfoPlistKey = "ZoruzoCollectorCodeSHA";

    // A non-empty environment value wins for the code SHA; otherwise each
    // fact is the dictionary's non-empty text, or its default. Never fails.
    static CollectorBuildInfo resolve(const std::map<std::string, std::string>& environment,
                                      const std::optional<nlohmann::json>& infoDictionary);

    // The settings this program was built with, under the keys an
    // application bundle would carry them ("CFBundleIdentifier", ...).
    static nlohmann::json buildSettings();
    // This process's environment over this build's settings.
    static CollectorBuildInfo current();

    // A full lowercase commit hash: 40 characters of 0-9 and a-f.
    bool hasReleaseCodeSHA() const;

    nlohmann::json toJSON() const;
    static CollectorBuildInfo fromJSON(const nlohmann::json& object);

    bool operator==(const CollectorBuildInfo&) const = default;
};
