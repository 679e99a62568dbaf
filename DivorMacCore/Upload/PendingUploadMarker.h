#pragma once
// The note a complete recording leaves in its session folder, saying that the
// collection still has to be uploaded and for which gaze profile. It lets the
// upload queue find such folders from the disk alone when the campaign record
// has lost track of them. Written once, never rewritten or removed. Any thread.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

struct PendingUploadMarker {
    static inline const std::string fileName = "pending_upload.json";
    static inline const std::string schemaVersion = "pending-upload-1";

    PendingUploadMarker(std::string collectionID, std::string gazeProfileID, std::string capturedAt);

    std::string schema;
    std::string collectionID;
    std::string gazeProfileID;
    std::string capturedAt;  // ISO 8601 UTC text; only ever compared, never parsed

    bool operator==(const PendingUploadMarker&) const = default;

    static std::filesystem::path url(const std::filesystem::path& sessionDirectory);

    // Replaces the folder's marker atomically; the folder must exist. Throws
    // FileWriteError or JSONEncodingError and leaves any previous marker whole.
    void save(const std::filesystem::path& sessionDirectory) const;

    // None for a missing, unreadable, undecodable or foreign marker: one of
    // another schema, or naming a collection other than its folder.
    static std::optional<PendingUploadMarker> load(const std::filesystem::path& sessionDirectory);

    nlohmann::json toJSON() const;
    // Throws WireDecodingError on a missing key or a value that is not a string.
    static PendingUploadMarker fromJSON(const nlohmann::json& json);

private:
    struct Decoded {};
    PendingUploadMarker(Decoded, std::string schema, std::string collectionID, std::string gazeProfileID,
                        std::string capturedAt);
};
