#pragma once
// The settings an installed program carries in `divor_config.json` beside it
// (control plane, data directory, mode, head bucket, part size), for a start
// without a command line; and where collection data lives by default. The
// values are read, never judged: start-up decides what to take. A value; any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "DavivEruZiv/Services/ProgramBundle.h"

struct BundleRuntimeConfig {
    using Environment = std::map<std::string, std::string>;

    static inline const std::string resourceName = "divor_config.json";

    // Each absent when the key is missing or holds a value of another kind.
    std::optional<std::string> controlPlane;
    // A leading "~" is the home folder; otherwise as written, perhaps relative.
    std::optional<std::string> dataDir;
    std::optional<std::string> mode;
    std::optional<std::string> headBucket;
    // Any JSON number (or boolean as 0 or 1) with its fraction dropped; absent
    // below 1, since no upload can use such a part.
    std::optional<std::int64_t> partSizeBytes;

    bool operator==(const BundleRuntimeConfig&) const = default;

    // The running program's configuration, with this process's home folder.
    static std::optional<BundleRuntimeConfig> loadFromBundle();
    // None when the file is missing, unreadable, not JSON or not an object.
    static std::optional<BundleRuntimeConfig> loadFromBundle(const ProgramBundle& bundle, const std::string& home);
    static std::optional<BundleRuntimeConfig> decode(std::string_view bytes, const std::string& home);

    // `$XDG_DATA_HOME` (else the home folder's ".local/share") +
    // "/DavozuVuzuVevar/dataset_v25_headaware"; nothing is created.
    static std::string defaultDataDirectory();
    static std::string defaultDataDirectory(const Environment& environment);

    // `$XDG_DATA_HOME` when it is absolute, else the home folder's
    // ".local/share"; never a trailing separator.
    static std::filesystem::path dataHome(const Environment& environment);

    // The home folder: $HOME when absolute, else the user database's entry.
    static std::string homeFolder(const Environment& environment);

    // An absolute text as it is; any other appended to the working directory,
    // "." and ".." resolved. No tilde expansion; never a trailing separator.
    static std::filesystem::path resolveDataRoot(const std::string& text);
    static std::filesystem::path resolveDataRoot(const std::string& text,
                                                 const std::filesystem::path& workingDirectory);
};
