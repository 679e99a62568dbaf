/*
 * Keeps a small JSON record in a session folder that ties it to a collection and a gaze profile.
 * save writes it from toJSON; load reads it back through fromJSON and then checks schema and
 * folder, so a damaged or misplaced marker counts as none.
 */
#include "DivorMacCore/Upload/PendingUploadMarker.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"
#include "DivorMacCore/Foundation/WireJSON.h"

namespace {

// A JSON null counts as not a string and throws; an empty string passes.
std::string requiredString(const nlohmann::json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end()) throw WireDecodingError(std::string("\"") + key + "\" is missing");
    if (!member->is_string()) throw WireDecodingError(std::string("\"") + key + "\" is not a string");
    return member->get<std::string>();
}

}  // namespace

// A new marker gets the current schema; only the decoding constructor takes it from outside.
PendingUploadMarker::PendingUploadMarker(std::string collection, std::string gazeProfile, std::string captured)
    : PendingUploadMarker(Decoded{}, schemaVersion, std::move(collection), std::move(gazeProfile),
                          std::move(captured)) {}

// The Decoded tag selects this constructor, which keeps the schema text as read, so that load can
// compare it.
PendingUploadMarker::PendingUploadMarker(Decoded, std::string schemaText, std::string collection,
                                         std::string gazeProfile, std::string captured)
    : schema(std::move(schemaText)),
      collectionID(std::move(collection)),
      gazeProfileID(std::move(gazeProfile)),
      capturedAt(std::move(captured)) {}

std::filesystem::path PendingUploadMarker::url(const std::filesystem::path& sessionDirectory) {
    return sessionDirectory / fileName;
}

void PendingUploadMarker::save(const std::filesystem::path& sessionDirectory) const {
    SecureFiles::writeAtomically(url(sessionDirectory), JSONText::pretty(toJSON()));
}

std::optional<PendingUploadMarker> PendingUploadMarker::load(const std::filesystem::path& sessionDirectory) {
    const auto object = SessionFolderListing::readObject(url(sessionDirectory), LocalJSONFile::shortRecordBytes);
    if (!object) return std::nullopt;
    try {
        auto marker = fromJSON(*object);
        if (marker.schema != schemaVersion) return std::nullopt;
        // A marker naming "col_a" in a folder called "col_b" is ignored, so copying or renaming a
        // folder does not carry its marker along.
        if (marker.collectionID != SessionFolderListing::folderName(sessionDirectory)) return std::nullopt;
        return marker;
    } catch (const WireDecodingError&) {
        return std::nullopt;
    }
}

nlohmann::json PendingUploadMarker::toJSON() const {
    return nlohmann::json{{"captured_at", capturedAt},
                          {"collection_id", collectionID},
                          {"gaze_profile_id", gazeProfileID},
                          {"schema", schema}};
}

// Checks presence and type only and accepts any schema text; a caller other than load has to
// compare the schema itself.
PendingUploadMarker PendingUploadMarker::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) throw WireDecodingError("pending upload marker is not an object");
    return PendingUploadMarker(Decoded{}, requiredString(object, "schema"), requiredString(object, "collection_id"),
                               requiredString(object, "gaze_profile_id"), requiredString(object, "captured_at"));
}
