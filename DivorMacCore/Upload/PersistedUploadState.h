#pragma once
// The durable record of one collection's multipart upload, kept beside the
// data as "upload_state.json". Every confirmed part is on disk before the next
// is sent (a line of the journal beside it, see UploadStateJournal.h, until
// the record is next written whole), so that a crash, a kill or a power cut
// costs at most one part; and it holds everything needed to rebuild the
// authorized collection except the token, which is never stored here. File
// and value operations; any thread, one writer per folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "DivorMacCore/ControlPlane/ConsentPolicy.h"
#include "DivorMacCore/ControlPlane/ConsentReference.h"
#include "DivorMacCore/ControlPlane/ControlPlaneRecords.h"
#include "DivorMacCore/Upload/UploadPlan.h"
#include "DivorMacCore/Upload/UploadState.h"

struct PersistedPart {
    // The longest ETag the record keeps. Object stores answer a few dozen
    // characters; a longer one would let one server answer make the record
    // too large for its reader.
    static constexpr std::size_t maximumETagBytes = 256;

    std::int64_t partNumber = 0;
    std::uint64_t offset = 0;
    std::int64_t sizeBytes = 0;
    std::string sha256;
    // The object store's answer, exactly as received.
    std::optional<std::string> etag;
    bool confirmed = false;

    bool operator==(const PersistedPart&) const = default;

    nlohmann::json toJSON() const;
    static PersistedPart fromJSON(const nlohmann::json& json);
};

struct PersistedObject {
    PersistedObject(std::string relativePath, std::string objectKey, std::uint64_t sizeBytes, std::string sha256,
                    std::vector<PersistedPart> parts);
    // Every part of the plan, none confirmed yet.
    explicit PersistedObject(const UploadObjectPlan& plan);

    std::string relativePath;
    std::string objectKey;
    std::uint64_t sizeBytes = 0;
    std::string sha256;
    std::vector<PersistedPart> parts;

    bool operator==(const PersistedObject&) const = default;

    // The planned facts only (key, size, digest, part layout): what must be
    // unchanged for uploaded parts to still count.
    std::string identity() const;
    // Every part confirmed; an object without parts is complete.
    bool isComplete() const;

    nlohmann::json toJSON() const;
    static PersistedObject fromJSON(const nlohmann::json& json);
};

struct PersistedUploadState {
    static inline const std::string fileName = "upload_state.json";
    static inline const std::string currentSchemaVersion = "upload-state-2";

    PersistedUploadState(std::string schemaVersion, std::string collectionID, std::string gazeProfileID,
                         std::string objectPrefix, std::string controlPlaneBaseURL, ConsentReference consent,
                         ConsentPolicy policy, std::string policyVersion, std::string policyHash, UploadState state,
                         std::optional<std::string> serverStatus, std::int64_t partSizeBytes,
                         std::vector<PersistedObject> objects, std::optional<std::string> manifestObjectKey,
                         std::optional<std::string> manifestSHA256, std::string updatedAt);

    std::string schemaVersion;
    std::string collectionID;
    std::string gazeProfileID;
    std::string objectPrefix;
    std::string controlPlaneBaseURL;
    ConsentReference consent;
    ConsentPolicy policy;
    std::string policyVersion;
    std::string policyHash;
    UploadState state;
    std::optional<std::string> serverStatus;
    std::int64_t partSizeBytes = 0;
    std::vector<PersistedObject> objects;
    std::optional<std::string> manifestObjectKey;
    std::optional<std::string> manifestSHA256;
    // ISO 8601 in UTC to the second; text order is time order.
    std::string updatedAt;

    bool operator==(const PersistedUploadState&) const = default;

    static std::filesystem::path url(const std::filesystem::path& sessionDirectory);

    // Absent when there is no file or it is of another schema. A read failure
    // that may pass (an I/O error, a refused open) throws FileReadError; a
    // record that fails alike at every read throws UndecodableRecordError:
    // one that was read and does not decode, and one that is a link, a
    // folder, a FIFO, a device or larger than its reader takes. The parts confirmed in the
    // journal beside it since it was written count as confirmed; what of a
    // damaged journal is ignored is told to `journalNotice`, one line each
    // time (see UploadStateJournal::foldInto).
    static std::optional<PersistedUploadState> load(
        const std::filesystem::path& sessionDirectory,
        const std::function<void(const std::string&)>& journalNotice = {});

    // Replaces the file atomically (private, synced to disk, folder synced)
    // and removes the journal beside it; the folder is not created. Throws
    // FileWriteError or JSONEncodingError and then leaves the previous file
    // as it was.
    void save(const std::filesystem::path& sessionDirectory) const;

    // The file's bytes: sorted keys, pretty-printed. Throws JSONEncodingError,
    // also for a record that load() would refuse to read back (past
    // LocalJSONFile::maximumBytes or JSONText's bounds): a record that cannot
    // be read is never written.
    std::string fileBytes() const;

    // Whether this record describes exactly these planned objects, in order.
    bool matches(const std::vector<UploadObjectPlan>& plan) const;

    AuthorizedCollectionSession authorizedSession(std::optional<std::string> collectionToken) const;

    int confirmedPartCount() const;
    int totalPartCount() const;
    // False without objects.
    bool allDataObjectsUploaded() const;

    // Absent optionals are left out, never written as null.
    nlohmann::json toJSON() const;
    static PersistedUploadState fromJSON(const nlohmann::json& json);
};
