/*
 * Reads optional settings from a JSON resource of the program bundle and works out the default
 * data folders. Loading goes from the bundle's file to decode, which looks up each key separately,
 * so one unusable value leaves the others standing. The folder functions keep no state: they work
 * from an environment map, and the overloads without one pass in the current process's. A tilde is
 * expanded only in decode, so resolveDataRoot takes "~/x" as an ordinary relative path.
 */
#include "DavivEruZiv/Services/BundleRuntimeConfig.h"

#include <pwd.h>
#include <unistd.h>

#include <QString>
#include <QUrl>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"

namespace {

using JSON = nlohmann::json;

// The kind is checked first because get would throw on a number or null. An empty string still
// counts as present.
std::optional<std::string> configText(const JSON& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::int64_t> wholeNumber(const JSON& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    std::optional<std::int64_t> value;
    if (found->is_boolean()) {
        value = found->get<bool>() ? 1 : 0;
    } else if (found->is_number_unsigned()) {
        // Asked before the signed case, since is_number_integer is also true for unsigned values;
        // there, a number above INT64_MAX would turn negative.
        const auto number = found->get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(INT64_MAX)) value = static_cast<std::int64_t>(number);
    } else if (found->is_number_integer()) {
        value = found->get<std::int64_t>();
    } else if (found->is_number_float()) {
        // 2^63 is the first double an int64 cannot hold.
        const double number = std::trunc(found->get<double>());
        // Checked before the cast, which is undefined for NaN or anything out of range. 4096.9
        // arrives here as 4096; 0.5 arrives as 0 and is refused below.
        if (std::isfinite(number) && std::fabs(number) < 9223372036854775808.0) {
            value = static_cast<std::int64_t>(number);
        }
    }
    if (!value || *value < 1) return std::nullopt;
    return value;
}

std::string expandingTilde(const std::string& path, const std::string& home) {
    if (path == "~") return home;
    // substr(1) keeps the slash: "~/sets" with home "/home/u" gives "/home/u/sets". "~other/sets"
    // stays as written.
    if (path.rfind("~/", 0) == 0) return home + path.substr(1);
    return path;
}

// A path ending in a separator has an empty filename, and parent_path then drops just that ending.
// The root is its own parent, so without the has_relative_path test "/" would loop forever.
std::filesystem::path withoutTrailingSeparator(std::filesystem::path path) {
    while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    return path;
}

}  // namespace

std::optional<BundleRuntimeConfig> BundleRuntimeConfig::loadFromBundle() {
    return loadFromBundle(ProgramBundle::current(), homeFolder(ProcessEnvironment::current()));
}

std::optional<BundleRuntimeConfig> BundleRuntimeConfig::loadFromBundle(const ProgramBundle& bundle,
                                                                       const std::string& home) {
    const std::filesystem::path file = bundle.resource(resourceName);
    std::error_code error;
    // With the error code passed in, a failed lookup gives false instead of throwing outside the
    // try below.
    if (file.empty() || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
    try {
        return decode(LocalJSONFile::read(file, LocalJSONFile::shortRecordBytes), home);
    } catch (const std::exception&) {
        // Unreadable counts as absent: the program runs on its own defaults.
        return std::nullopt;
    }
}

std::optional<BundleRuntimeConfig> BundleRuntimeConfig::decode(std::string_view bytes, const std::string& home) {
    const auto parsed = JSONText::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    BundleRuntimeConfig config;
    if (const auto url = configText(*parsed, "control_plane")) {
        // An invalid address is treated like a missing key; a valid one is kept as written, not as
        // QUrl would respell it.
        if (!url->empty() && QUrl(QString::fromStdString(*url), QUrl::StrictMode).isValid()) config.controlPlane = url;
    }
    if (const auto dataDir = configText(*parsed, "data_dir")) config.dataDir = expandingTilde(*dataDir, home);
    config.mode = configText(*parsed, "mode");
    config.headBucket = configText(*parsed, "head_bucket");
    config.partSizeBytes = wholeNumber(*parsed, "part_size_bytes");
    return config;
}

std::string BundleRuntimeConfig::defaultDataDirectory() { return defaultDataDirectory(ProcessEnvironment::current()); }

std::string BundleRuntimeConfig::defaultDataDirectory(const Environment& environment) {
    return dataHome(environment).string() + "/DavozuVuzuVevar/dataset_v25_headaware";
}

std::filesystem::path BundleRuntimeConfig::dataHome(const Environment& environment) {
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and ignored.
    if (const auto found = environment.find("XDG_DATA_HOME");
        found != environment.end() && !found->second.empty() && found->second.front() == '/') {
        return withoutTrailingSeparator(found->second);
    }
    return withoutTrailingSeparator(homeFolder(environment) + "/.local/share");
}

std::string BundleRuntimeConfig::homeFolder(const Environment& environment) {
    // A relative HOME would put the user's files wherever the program was
    // started from: the user database says where home is instead.
    if (const auto found = environment.find("HOME"); found != environment.end() && !found->second.empty() &&
                                                      found->second.front() == '/') {
        return found->second;
    }
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, hence the fallback.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A user without an entry gives 0 with a null result, so both are tested. pw_dir points into
    // buffer; the returned string is a copy that outlives it.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "/";
}

std::filesystem::path BundleRuntimeConfig::resolveDataRoot(const std::string& text) {
    std::error_code error;
    return resolveDataRoot(text, std::filesystem::current_path(error));
}

std::filesystem::path BundleRuntimeConfig::resolveDataRoot(const std::string& text,
                                                           const std::filesystem::path& workingDirectory) {
    if (text.rfind('/', 0) == 0) return withoutTrailingSeparator(text);
    // Works on the text alone, so the folder need not exist and links are not followed. "../sets/"
    // from "/home/u/work" gives "/home/u/sets"; an empty text gives the working directory itself.
    return withoutTrailingSeparator((workingDirectory / text).lexically_normal());
}
