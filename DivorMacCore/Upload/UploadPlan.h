#pragma once
// How the files of a recorded session folder are cut into numbered, hashed
// parts before anything is sent. The plan is what gets signed and uploaded,
// what the upload record compares on resume and what the completion reports.
// Pure functions over the file system; any thread.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DivorMacCore/Foundation/FileDescriptor.h"

struct UploadPartPlan {
    std::int64_t partNumber = 0;
    std::uint64_t offset = 0;
    std::int64_t sizeBytes = 0;
    std::string sha256;

    bool operator==(const UploadPartPlan&) const = default;

    nlohmann::json toJSON() const;
    // Every key required; throws WireDecodingError.
    static UploadPartPlan fromJSON(const nlohmann::json& json);
};

struct UploadObjectPlan {
    // File name inside the session folder, such as "video.mp4".
    std::string relativePath;
    // The collection's object prefix, "/", the relative path.
    std::string objectKey;
    std::uint64_t sizeBytes = 0;
    std::string sha256;
    // Ascending part number, from 1.
    std::vector<UploadPartPlan> parts;

    bool operator==(const UploadObjectPlan&) const = default;

    nlohmann::json toJSON() const;
    static UploadObjectPlan fromJSON(const nlohmann::json& json);
};

struct UploadPlanError : std::runtime_error {
    struct MissingArtifact {
        std::string relativePath;
        bool operator==(const MissingArtifact&) const = default;
    };
    struct UnreadableArtifact {
        // What the participant is told of it; the reason is the log's.
        enum class Kind { link, notRegular, changed, unreadable };
        std::string relativePath;
        std::string reason;
        Kind kind = Kind::unreadable;
        bool operator==(const UnreadableArtifact&) const = default;
    };
    // A part size below one byte would cut a file into one request per byte.
    struct InvalidPartSize {
        std::int64_t partSizeBytes;
        bool operator==(const InvalidPartSize&) const = default;
    };
    using Case = std::variant<MissingArtifact, UnreadableArtifact, InvalidPartSize>;

    explicit UploadPlanError(Case value);
    static std::string describe(const Case& value);

    Case value;
};

namespace UploadPlanner {

struct PartRange {
    std::int64_t partNumber = 0;
    std::uint64_t offset = 0;
    std::int64_t size = 0;
    bool operator==(const PartRange&) const = default;
};

inline const std::vector<std::string> canonicalDataArtifacts = {"video.mp4", "labels.csv", "config.json"};
inline constexpr std::string_view manifestName = "manifest.json";
inline constexpr std::int64_t defaultPartSizeBytes = 8388608;

// The most parts the data files of one session are cut into, together. An
// S3-style multipart upload takes at most 10,000 parts, and the upload record
// lists every part: at this count it holds a few megabytes, well inside the
// bound its reader keeps to. A recording of many hours in 8 MiB parts has a
// few thousand.
inline constexpr std::int64_t maximumPartCount = 10000;

// How many parts files of these sizes make in parts of `partSizeBytes` (at
// least 1): an empty file is one part.
std::int64_t partCount(const std::vector<std::uint64_t>& fileSizes, std::int64_t partSizeBytes);

// The part size files of these sizes are uploaded in: the requested size
// when it cuts them into at most maximumPartCount parts, otherwise the
// smallest size that does. Throws UploadPlanError::InvalidPartSize for a
// requested size below 1.
std::int64_t partSizeWithinPartCount(const std::vector<std::uint64_t>& fileSizes, std::int64_t requestedPartSizeBytes);

// A file of the session folder, open for reading, and its size when opened.
struct OpenArtifact {
    FileDescriptor descriptor;
    std::uint64_t sizeBytes = 0;
};

// Opens a file of the session folder only when it is a plain file, as
// PlainFile opens it. Throws UploadPlanError::MissingArtifact, or
// UnreadableArtifact naming the file and why ("it is a link", "it is not a
// regular file").
OpenArtifact openArtifact(const std::filesystem::path& sessionDirectory, const std::string& relativePath);

// The sizes of the canonical data files, in their fixed order. Throws
// UploadPlanError for a file that is missing or cannot be looked at.
std::vector<std::uint64_t> dataFileSizes(const std::filesystem::path& sessionDirectory);

// An empty file is one empty part, never no part. Throws
// UploadPlanError::InvalidPartSize for a part size below 1.
std::vector<PartRange> partRanges(std::uint64_t totalBytes, std::int64_t partSizeBytes);

// The three canonical data files in their fixed order; each file is read once,
// for its own digest and its parts' together, with memory bounded by the read
// chunks rather than the part size. Each is opened as openArtifact opens it
// and exactly the bytes it held when opened are planned; one that changes
// size meanwhile is refused with UnreadableArtifact. The first failure ends the planning and
// nothing partial is returned. Throws UploadPlanError,
// FileDigestError or FileReadError.
std::vector<UploadObjectPlan> plan(const std::filesystem::path& sessionDirectory, const std::string& objectPrefix,
                                   std::int64_t partSizeBytes);

UploadObjectPlan planObject(const std::filesystem::path& sessionDirectory, const std::string& relativePath,
                            const std::string& objectPrefix, std::int64_t partSizeBytes);

}  // namespace UploadPlanner
