#pragma once
// On which machine, display and camera a session was recorded. The machine
// part describes the computer that runs the call; the display and camera
// part comes from the session's own configuration.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct HostFactsDecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct HostFacts {
    std::string osVersion;
    std::string hardwareModel;
    std::optional<std::string> displayName = std::nullopt;
    std::optional<std::vector<std::int64_t>> displayResolutionPixels = std::nullopt;
    std::optional<std::vector<std::int64_t>> displayPointSize = std::nullopt;
    std::optional<double> displayBackingScale = std::nullopt;
    std::optional<std::string> cameraName = std::nullopt;
    std::optional<std::string> cameraUniqueID = std::nullopt;
    std::optional<std::vector<std::int64_t>> cameraResolution = std::nullopt;

    // The distribution, its version and the kernel release (from
    // /etc/os-release and uname), and the DMI product name; display and
    // camera facts absent.
    static HostFacts currentMachine();
    // The same with os-release and DMI read below `root` in place of "/".
    static HostFacts currentMachine(const std::filesystem::path& root);

    // The KEY=value fields of os-release below `root` (/etc/os-release, else
    // /usr/lib/os-release), quotes removed; empty when neither reads.
    static std::map<std::string, std::string> osReleaseFields(const std::filesystem::path& root);

    // `currentMachine()` completed with the display and camera facts of the
    // parsed top-level object of a session's `config.json`.
    static HostFacts fromSessionConfig(const nlohmann::json& config);

    // Absent facts are left out, never written as null. A non-finite backing
    // scale is a JSONEncodingError.
    nlohmann::json toJSON() const;
    static HostFacts fromJSON(const nlohmann::json& object);

    bool operator==(const HostFacts&) const = default;
};
