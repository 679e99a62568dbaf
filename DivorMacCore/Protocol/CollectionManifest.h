#pragma once
// The last object uploaded for a recorded session: which collection, consent,
// build and machine it belongs to, which files make it up with their digests,
// and how the recording ended. The control plane checks uploads against it, so
// its self-check lists every gap instead of stopping at the first.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "DivorMacCore/Foundation/CollectorBuildInfo.h"
#include "DivorMacCore/ControlPlane/ConsentReference.h"
#include "DivorMacCore/Foundation/HostFacts.h"

struct ManifestFile {
    // Relative to the session folder, such as "video.mp4".
    std::string path;
    std::uint64_t sizeBytes = 0;
    std::string sha256;

    bool operator==(const ManifestFile&) const = default;

    nlohmann::json toJSON() const;
    static ManifestFile fromJSON(const nlohmann::json& json);
};

struct ManifestCompletion {
    std::string status;
    // The recorder's own verdict; the control plane decides.
    bool clientTrainingReadyHint = false;
    std::int64_t videoFrames = 0;
    std::int64_t labelRows = 0;
    std::int64_t plannedFrames = 0;

    bool operator==(const ManifestCompletion&) const = default;

    nlohmann::json toJSON() const;
    static ManifestCompletion fromJSON(const nlohmann::json& json);
};

struct CollectionManifest {
    static inline const std::string currentSchemaVersion = "collection-manifest-1";
    // The data artifacts every session uploads, in upload order.
    static inline const std::vector<std::string> canonicalArtifacts = {"video.mp4", "labels.csv", "config.json"};

    std::string schemaVersion;
    std::string collectionID;
    std::string gazeProfileID;
    std::string sessionID;
    // ISO 8601 in UTC to the second; not checked here.
    std::string createdAt;
    CollectorBuildInfo collector;
    HostFacts host;
    ConsentReference consent;
    // The manifest itself is not listed.
    std::vector<ManifestFile> files;
    ManifestCompletion completion;

    bool operator==(const CollectionManifest&) const = default;

    nlohmann::json toJSON() const;
    // The bytes of "manifest.json": pretty-printed, keys sorted, "/" plain. A
    // non-finite backing scale throws JSONEncodingError.
    std::string jsonData() const;
    // The compact encoding parsed back; an empty object when that is not an object.
    nlohmann::json jsonObject() const;

    // Every key of the records is required with its type; unknown keys are
    // ignored. Throws WireDecodingError (or the nested records' own errors).
    static CollectionManifest fromJSON(const nlohmann::json& json);
    static CollectionManifest decode(std::string_view bytes);

    // The issue texts in a fixed order; empty when the manifest is complete.
    // Never throws: the upload logs the issues and sends the manifest anyway.
    std::vector<std::string> validate() const;
};
