/*
 * Converts between JSON and the plain records the control-plane client works with. The decoders
 * read field by field through WireJSON and have no partial result: the first failure throws and no
 * record comes back. A decoded CreateSessionResponse can be turned into a
 * PendingCollectionSession, while AuthorizedCollectionSession is the one record here that goes
 * both ways. The completion records only encode, each level calling toJSON on the level it
 * contains: request, objects, parts.
 */
#include "DivorMacCore/ControlPlane/ControlPlaneRecords.h"

#include <nlohmann/json.hpp>

#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"
#include "DivorMacCore/Foundation/WireJSON.h"

using nlohmann::json;

// The task and the id are decoded ahead of the other fields, so a bad task is reported even when
// later fields are missing too.
CreateSessionResponse CreateSessionResponse::fromJSON(const json& value) {
    WireJSON::object(value, "create-session answer");
    std::optional<SessionTaskSnapshot> task;
    // When member finds no task, the optional stays empty and decoding goes on; a task that is
    // found must decode, or the whole answer is refused.
    if (const auto* taskJSON = WireJSON::member(value, "task")) {
        try {
            task = SessionTaskSnapshot::fromJSON(*taskJSON);
        } catch (const std::exception& error) {
            // Whatever exception type the task decoder threw leaves here as a WireDecodingError,
            // prefixed with the field, so an inner message "x" reads "task": x, with the field
            // name in quotes.
            throw WireDecodingError(std::string("\"task\": ") + error.what());
        }
    }
    std::string collectionID = WireJSON::requiredString(value, "collection_id");
    // The id names a local folder and URL path segments from here on.
    if (!CollectionSessionIdentity::isSafePathComponent(collectionID)) {
        // The message names the field but leaves the refused value out.
        throw WireDecodingError("\"collection_id\" is not one safe path component");
    }
    // Braced initialisers run left to right, so the first bad field in this order is the one
    // reported. They also fill the struct by position: several neighbours are strings, and
    // swapping two would still compile.
    return CreateSessionResponse{std::move(collectionID),
                                 WireJSON::requiredString(value, "gaze_profile_id"),
                                 WireJSON::requiredString(value, "status"),
                                 WireJSON::requiredString(value, "object_prefix"),
                                 WireJSON::optionalInt64(value, "part_size_bytes"),
                                 ConsentPolicy::fromJSON(WireJSON::requiredMember(value, "policy")),
                                 std::move(task)};
}

// Returns a ConsentReference, not a ConsentResponse; the struct only gives the answer's decoding a
// name.
ConsentReference ConsentResponse::fromJSON(const json& value) { return ConsentReference::fromJSON(value); }

// Texts and records are taken by value and moved into place, so a caller that passes temporaries
// pays for no copy.
PendingCollectionSession::PendingCollectionSession(std::string collectionIDValue, std::string gazeProfileIDValue,
                                                   std::string statusValue, std::string objectPrefixValue,
                                                   std::optional<std::int64_t> recommendedPartSizeBytesValue,
                                                   ConsentPolicy policyValue,
                                                   std::optional<SessionTaskSnapshot> taskValue)
    : collectionID(std::move(collectionIDValue)),
      gazeProfileID(std::move(gazeProfileIDValue)),
      status(std::move(statusValue)),
      objectPrefix(std::move(objectPrefixValue)),
      recommendedPartSizeBytes(recommendedPartSizeBytesValue),
      policy(std::move(policyValue)),
      task(std::move(taskValue)) {}

// Copies out of the response, which stays usable. The server's partSizeBytes becomes
// recommendedPartSizeBytes here, and an absent size stays absent, with no default put in.
PendingCollectionSession::PendingCollectionSession(const CreateSessionResponse& response)
    : PendingCollectionSession(response.collectionID, response.gazeProfileID, response.status, response.objectPrefix,
                               response.partSizeBytes, response.policy, response.task) {}

AuthorizedCollectionSession::AuthorizedCollectionSession(std::string collectionIDValue,
                                                         std::string gazeProfileIDValue,
                                                         std::string objectPrefixValue, ConsentPolicy policyValue,
                                                         ConsentReference consentValue,
                                                         std::optional<std::string> collectionTokenValue)
    : collectionID(std::move(collectionIDValue)),
      gazeProfileID(std::move(gazeProfileIDValue)),
      objectPrefix(std::move(objectPrefixValue)),
      policy(std::move(policyValue)),
      consent(std::move(consentValue)),
      collectionToken(std::move(collectionTokenValue)) {}

// Leaves collectionToken out on purpose: this JSON may be stored, the token may not. Equality
// includes the token, so a session that holds one does not equal its own round trip through
// fromJSON. The keys must stay in step with fromJSON below.
json AuthorizedCollectionSession::toJSON() const {
    return json{{"collection_id", collectionID},
                {"gaze_profile_id", gazeProfileID},
                {"object_prefix", objectPrefix},
                {"policy", policy.toJSON()},
                {"consent", consent.toJSON()}};
}

AuthorizedCollectionSession AuthorizedCollectionSession::fromJSON(const json& value) {
    WireJSON::object(value, "authorized session");
    // Arguments in a parenthesised constructor call are evaluated in no fixed order, so with two
    // bad fields either may be the one reported. The closing std::nullopt is the token, which has
    // to come from elsewhere.
    return AuthorizedCollectionSession(
        WireJSON::requiredString(value, "collection_id"), WireJSON::requiredString(value, "gaze_profile_id"),
        WireJSON::requiredString(value, "object_prefix"), ConsentPolicy::fromJSON(WireJSON::requiredMember(value, "policy")),
        ConsentReference::fromJSON(WireJSON::requiredMember(value, "consent")), std::nullopt);
}

// Only expires_at may be missing. Three of the fields are plain strings matched by position, so
// this order must follow the struct's declaration.
SignedPart SignedPart::fromJSON(const json& value) {
    WireJSON::object(value, "signed part");
    return SignedPart{WireJSON::requiredString(value, "object_key"),   WireJSON::requiredInt64(value, "part_number"),
                      WireJSON::requiredString(value, "method"),       WireJSON::requiredString(value, "upload_url"),
                      WireJSON::requiredStringMap(value, "headers"),   WireJSON::requiredInt64(value, "max_bytes"),
                      WireJSON::optionalString(value, "expires_at")};
}

// The ETag goes out as held. Its own quotes are escaped by the JSON writer, so a five-character
// "abc" is sent as "\"abc\"" and reads back unchanged.
json CompletedPart::toJSON() const {
    return json{{"part_number", partNumber}, {"size_bytes", sizeBytes}, {"sha256", sha256}, {"etag", etag}};
}

json CompletedObject::toJSON() const {
    // Starts as an explicit array because a default json value is null: an object without parts
    // must be written as [], not null. Parts keep the order of the vector; nothing is sorted here.
    json partsJSON = json::array();
    for (const auto& part : parts) partsJSON.push_back(part.toJSON());
    return json{{"object_key", objectKey},
                {"relative_path", relativePath},
                {"size_bytes", sizeBytes},
                {"sha256", sha256},
                {"parts", std::move(partsJSON)}};
}

json CompleteRequest::toJSON() const {
    // An explicit array for the same reason as the parts above: no objects gives [].
    json objectsJSON = json::array();
    for (const auto& object : objects) objectsJSON.push_back(object.toJSON());
    return json{{"manifest_object_key", manifestObjectKey},
                {"schema_version", schemaVersion},
                {"objects", std::move(objectsJSON)}};
}

// The status stays text, so a spelling unknown to this client still decodes. An absent issues list
// stays distinct from an empty one.
CollectionStatusResponse CollectionStatusResponse::fromJSON(const json& value) {
    WireJSON::object(value, "collection status");
    return CollectionStatusResponse{WireJSON::requiredString(value, "collection_id"),
                                    WireJSON::requiredString(value, "status"),
                                    WireJSON::optionalString(value, "detail"),
                                    WireJSON::optionalStrings(value, "issues")};
}

LocalCleanupVerification LocalCleanupVerification::fromJSON(const json& value) {
    WireJSON::object(value, "local cleanup check");
    // A missing eligible flag throws and does not fall back to the struct's default of false. The
    // flag is not compared with verified_at, reason or the files.
    return LocalCleanupVerification{
        WireJSON::requiredString(value, "schema_version"),
        WireJSON::requiredString(value, "collection_id"),
        WireJSON::requiredBool(value, "eligible"),
        WireJSON::optionalString(value, "verified_at"),
        WireJSON::optionalString(value, "reason"),
        WireJSON::requiredArray<File>(value, "files", [](const json& file) {
            WireJSON::object(file, "file");
            // The size is unsigned, as in CompletedObject, while a part's size is signed.
            return File{WireJSON::requiredString(file, "relative_path"), WireJSON::requiredUInt64(file, "size_bytes"),
                        WireJSON::requiredString(file, "sha256")};
        })};
}

// The wire key cleanup_token lands in the field named token. Unlike a signed part, this grant must
// carry expires_at, which is kept as text and not parsed here.
LocalCleanupAccess LocalCleanupAccess::fromJSON(const json& value) {
    WireJSON::object(value, "local cleanup access");
    return LocalCleanupAccess{WireJSON::requiredString(value, "cleanup_token"),
                              WireJSON::requiredString(value, "expires_at")};
}
