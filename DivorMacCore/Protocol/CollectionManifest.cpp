/*
 * Converts a collection manifest to and from JSON and checks its contents. Encoding builds one
 * tree from the nested records, which jsonData prints and jsonObject sends through text and back.
 * Decoding runs the other way, from bytes to a tree to the records, and throws on a wrong shape.
 * It does not judge the values: a manifest with a blank session_id decodes, and only validate
 * reports it.
 */
#include "DivorMacCore/Protocol/CollectionManifest.h"

#include <algorithm>

#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"
#include "DivorMacCore/Foundation/WireJSON.h"

namespace {

// Text made only of whitespace or newlines counts as missing, just like empty text.
bool isBlank(std::string_view text) { return UserPerceivedText::trimmingWhitespaceAndNewlines(text).empty(); }

// The length must match exactly and capitals fail, so a digest written as "AB12..." is rejected
// even though it has the same value.
bool isLowercaseHex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

nlohmann::json ManifestFile::toJSON() const {
    return nlohmann::json{{"path", path}, {"size_bytes", sizeBytes}, {"sha256", sha256}};
}

ManifestFile ManifestFile::fromJSON(const nlohmann::json& json) {
    WireJSON::object(json, "manifest file");
    // The initializer is positional and must follow the member order of the struct. Path and
    // digest are both strings, so swapping them would still compile.
    return {WireJSON::requiredString(json, "path"), WireJSON::requiredUInt64(json, "size_bytes"),
            WireJSON::requiredString(json, "sha256")};
}

nlohmann::json ManifestCompletion::toJSON() const {
    return nlohmann::json{{"status", status},
                          {"client_training_ready_hint", clientTrainingReadyHint},
                          {"video_frames", videoFrames},
                          {"label_rows", labelRows},
                          {"planned_frames", plannedFrames}};
}

ManifestCompletion ManifestCompletion::fromJSON(const nlohmann::json& json) {
    WireJSON::object(json, "manifest completion");
    // Positional too: the three frame and row counts share one type, so their order here is all
    // that keeps them apart.
    return {WireJSON::requiredString(json, "status"), WireJSON::requiredBool(json, "client_training_ready_hint"),
            WireJSON::requiredInt64(json, "video_frames"), WireJSON::requiredInt64(json, "label_rows"),
            WireJSON::requiredInt64(json, "planned_frames")};
}

nlohmann::json CollectionManifest::toJSON() const {
    // Starts as an explicit array so that a manifest without files encodes as [] and not as null.
    nlohmann::json fileList = nlohmann::json::array();
    for (const auto& file : files) fileList.push_back(file.toJSON());
    return nlohmann::json{{"schema_version", schemaVersion},
                          {"collection_id", collectionID},
                          {"gaze_profile_id", gazeProfileID},
                          {"session_id", sessionID},
                          {"created_at", createdAt},
                          {"collector", collector.toJSON()},
                          {"host", host.toJSON()},
                          {"consent", consent.toJSON()},
                          {"files", fileList},
                          {"completion", completion.toJSON()}};
}

std::string CollectionManifest::jsonData() const { return JSONText::pretty(toJSON()); }

// Returns what a reader of the compact text would decode, not the in-memory tree. A failed parse
// gives an empty object, so callers can look up keys without checking the type first.
nlohmann::json CollectionManifest::jsonObject() const {
    auto parsed = JSONText::parse(JSONText::compact(toJSON()));
    if (!parsed || !parsed->is_object()) return nlohmann::json::object();
    return *parsed;
}

CollectionManifest CollectionManifest::fromJSON(const nlohmann::json& json) {
    WireJSON::object(json, "manifest");
    // The first five members are all strings matched by position, so a new member must be added at
    // the same place here and in the struct. Braced values are evaluated left to right, so with
    // several faulty keys the first in this order decides the error.
    return {WireJSON::requiredString(json, "schema_version"),
            WireJSON::requiredString(json, "collection_id"),
            WireJSON::requiredString(json, "gaze_profile_id"),
            WireJSON::requiredString(json, "session_id"),
            WireJSON::requiredString(json, "created_at"),
            CollectorBuildInfo::fromJSON(WireJSON::requiredMember(json, "collector")),
            HostFacts::fromJSON(WireJSON::requiredMember(json, "host")),
            ConsentReference::fromJSON(WireJSON::requiredMember(json, "consent")),
            WireJSON::requiredArray<ManifestFile>(json, "files", ManifestFile::fromJSON),
            ManifestCompletion::fromJSON(WireJSON::requiredMember(json, "completion"))};
}

CollectionManifest CollectionManifest::decode(std::string_view bytes) {
    const auto json = JSONText::parse(bytes);
    // Text that is not JSON fails here, before fromJSON looks at any key.
    if (!json) throw WireDecodingError("manifest is not a JSON document");
    return fromJSON(*json);
}

// Each check appends its own text and none returns early, so one call gives the full list. The
// order of the statements is the order of the issues.
std::vector<std::string> CollectionManifest::validate() const {
    std::vector<std::string> issues;
    const auto requireText = [&issues](std::string_view value, std::string_view name) {
        if (isBlank(value)) issues.push_back(std::string(name) + " is missing");
    };
    requireText(schemaVersion, "schema_version");
    requireText(collectionID, "collection_id");
    requireText(gazeProfileID, "gaze_profile_id");
    requireText(sessionID, "session_id");
    requireText(createdAt, "created_at");
    requireText(collector.bundleIdentifier, "collector.bundle_id");
    requireText(collector.version, "collector.version");
    requireText(collector.build, "collector.build");
    // Wants the full 40-character lowercase commit; a short hash or an empty one fails. The
    // message quotes the value found, so an empty one shows as "()".
    if (!isLowercaseHex(collector.codeSHA, 40)) {
        issues.push_back("collector.code_sha is not a 40-hex commit (" + collector.codeSHA + ")");
    }
    requireText(host.osVersion, "host.os_version");
    requireText(host.hardwareModel, "host.hardware_model");
    // Presence is tested first because the size may only be read from a value that exists. Exactly
    // two numbers are accepted, whatever they are.
    if (!host.displayResolutionPixels || host.displayResolutionPixels->size() != 2) {
        issues.push_back("host.display_resolution_pixels is missing");
    }
    if (!host.displayBackingScale) issues.push_back("host.display_backing_scale is missing");
    requireText(consent.consentRecordID, "consent.consent_record_id");
    requireText(consent.policyVersion, "consent.policy_version");
    requireText(consent.policyHash, "consent.policy_hash");
    requireText(consent.retentionOptionID, "consent.retention_option_id");
    // An empty list gives this issue and also one for each canonical artifact below, four in all.
    if (files.empty()) issues.push_back("files is empty");
    // Paths must match exactly, so "data/video.mp4" does not stand for "video.mp4". Extra files
    // are accepted and raise no issue here.
    for (const auto& artifact : canonicalArtifacts) {
        const bool listed =
            std::any_of(files.begin(), files.end(), [&](const ManifestFile& file) { return file.path == artifact; });
        if (!listed) issues.push_back("files is missing the canonical artifact " + artifact);
    }
    // Covers every listed file, not just the canonical ones. Sizes are not examined.
    for (const auto& file : files) {
        if (!isLowercaseHex(file.sha256, 64)) {
            issues.push_back("files[" + file.path + "].sha256 is not a lowercase 64-hex digest");
        }
    }
    // Only the status is required; the frame counts and the training hint are not compared with
    // anything.
    requireText(completion.status, "completion.status");
    return issues;
}
