/*
 * Turns the upload record of one session folder into JSON text and back, and answers questions
 * about its progress. On the way in, load reads the record's bytes, decodes them through the
 * nested fromJSON functions and has the journal beside the record folded in, then reads the bytes
 * once more to see that the record did not change meanwhile. On the way out, save hands the state
 * to UploadStateWriter, and fileBytes builds the file's text, refusing one that could not be read
 * back. Failures are sorted by whether another attempt could help: a record that would fail again
 * the same way becomes UndecodableRecordError.
 */
#include "DivorMacCore/Upload/PersistedUploadState.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <system_error>
#include <vector>

#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/PlainFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/Upload/UploadStateJournal.h"

using nlohmann::json;

// The etag key is written only when there is an ETag, so a part without one has five keys instead
// of six, and fromJSON reads the missing key back as none.
nlohmann::json PersistedPart::toJSON() const {
    json value = {{"part_number", partNumber}, {"offset", offset}, {"size_bytes", sizeBytes},
                  {"sha256", sha256}, {"confirmed", confirmed}};
    if (etag) value["etag"] = *etag;
    return value;
}

// The values are matched to the fields by position, so this list must keep the order in which
// PersistedPart declares them.
PersistedPart PersistedPart::fromJSON(const nlohmann::json& value) {
    const json& object = WireJSON::object(value, "upload state part");
    return {WireJSON::requiredInt64(object, "part_number"), WireJSON::requiredUInt64(object, "offset"),
            WireJSON::requiredInt64(object, "size_bytes"),  WireJSON::requiredString(object, "sha256"),
            WireJSON::optionalString(object, "etag"),       WireJSON::requiredBool(object, "confirmed")};
}

PersistedObject::PersistedObject(std::string relativePathValue, std::string objectKeyValue,
                                 std::uint64_t sizeBytesValue, std::string sha256Value,
                                 std::vector<PersistedPart> partsValue)
    : relativePath(std::move(relativePathValue)),
      objectKey(std::move(objectKeyValue)),
      sizeBytes(sizeBytesValue),
      sha256(std::move(sha256Value)),
      parts(std::move(partsValue)) {}

// Copies the plan's part layout unchanged, so that identity() of the result can be compared with
// that of a stored object; matches() builds such objects for that purpose.
PersistedObject::PersistedObject(const UploadObjectPlan& plan)
    : relativePath(plan.relativePath), objectKey(plan.objectKey), sizeBytes(plan.sizeBytes), sha256(plan.sha256) {
    parts.reserve(plan.parts.size());
    for (const auto& part : plan.parts) {
        parts.push_back({part.partNumber, part.offset, part.sizeBytes, part.sha256, std::nullopt, false});
    }
}

// Joins the facts into one text. An object with key k, 10 bytes, digest ab and parts of 6 and 4
// bytes gives "k|10|ab|1:0:6:cd,2:6:4:ef", each part being number, offset, size and digest. The
// relative path, the ETags and the confirmed flags stay out, so progress never changes the
// identity.
std::string PersistedObject::identity() const {
    std::string text = objectKey + "|" + std::to_string(sizeBytes) + "|" + sha256 + "|";
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const auto& part = parts[index];
        if (index > 0) text += ",";
        text += std::to_string(part.partNumber) + ":" + std::to_string(part.offset) + ":" +
                std::to_string(part.sizeBytes) + ":" + part.sha256;
    }
    return text;
}

// The first unconfirmed part settles the answer. With no parts the loop has nothing to object to,
// hence true.
bool PersistedObject::isComplete() const {
    for (const auto& part : parts) {
        if (!part.confirmed) return false;
    }
    return true;
}

nlohmann::json PersistedObject::toJSON() const {
    json partList = json::array();
    for (const auto& part : parts) partList.push_back(part.toJSON());
    return {{"relative_path", relativePath}, {"object_key", objectKey}, {"size_bytes", sizeBytes},
            {"sha256", sha256}, {"parts", std::move(partList)}};
}

// An error from a single part is not caught here, so one damaged part makes the whole record
// undecodable instead of dropping that part quietly.
PersistedObject PersistedObject::fromJSON(const nlohmann::json& value) {
    const json& object = WireJSON::object(value, "upload state object");
    return {WireJSON::requiredString(object, "relative_path"), WireJSON::requiredString(object, "object_key"),
            WireJSON::requiredUInt64(object, "size_bytes"), WireJSON::requiredString(object, "sha256"),
            WireJSON::requiredArray<PersistedPart>(object, "parts", &PersistedPart::fromJSON)};
}

// Many neighbouring parameters are plain strings, so a swapped pair would still compile. fromJSON
// passes its values by position and has to list them in exactly this order.
PersistedUploadState::PersistedUploadState(
    std::string schemaVersionValue, std::string collectionIDValue, std::string gazeProfileIDValue,
    std::string objectPrefixValue, std::string controlPlaneBaseURLValue, ConsentReference consentValue,
    ConsentPolicy policyValue, std::string policyVersionValue, std::string policyHashValue, UploadState stateValue,
    std::optional<std::string> serverStatusValue, std::int64_t partSizeBytesValue,
    std::vector<PersistedObject> objectsValue, std::optional<std::string> manifestObjectKeyValue,
    std::optional<std::string> manifestSHA256Value, std::string updatedAtValue)
    : schemaVersion(std::move(schemaVersionValue)),
      collectionID(std::move(collectionIDValue)),
      gazeProfileID(std::move(gazeProfileIDValue)),
      objectPrefix(std::move(objectPrefixValue)),
      controlPlaneBaseURL(std::move(controlPlaneBaseURLValue)),
      consent(std::move(consentValue)),
      policy(std::move(policyValue)),
      policyVersion(std::move(policyVersionValue)),
      policyHash(std::move(policyHashValue)),
      state(stateValue),
      serverStatus(std::move(serverStatusValue)),
      partSizeBytes(partSizeBytesValue),
      objects(std::move(objectsValue)),
      manifestObjectKey(std::move(manifestObjectKeyValue)),
      manifestSHA256(std::move(manifestSHA256Value)),
      updatedAt(std::move(updatedAtValue)) {}

std::filesystem::path PersistedUploadState::url(const std::filesystem::path& sessionDirectory) {
    return sessionDirectory / fileName;
}

namespace {

// A reading that may not be of one moment: what the record file held, what
// it decoded to with its journal folded in, and what the fold had to say.
struct RecordReading {
    std::string bytes;
    std::optional<PersistedUploadState> record;
    std::vector<std::string> notices;
};

// Reads the record's text, or none when there is no file. Conditions that would be the same at the
// next attempt become UndecodableRecordError; other read errors pass through as they are.
std::optional<std::string> recordBytesOrNone(const std::filesystem::path& file) {
    std::error_code existence;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is not mistaken for a folder without a record.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, existence))) return std::nullopt;
    try {
        return LocalJSONFile::read(file);
    } catch (const FileTooLargeError& refused) {
        // Neither would read otherwise at any later attempt.
        throw UndecodableRecordError(refused.what());
    } catch (const PlainFileError& refused) {
        // The file can vanish between the check above and the read, which also means that there is
        // no record.
        if (refused.reason == PlainFileError::Reason::missing) return std::nullopt;
        // Other reasons may pass, so they keep their own type and the caller can try again later.
        // A link or something that is not a regular file is refused for good.
        if (refused.reason != PlainFileError::Reason::link && refused.reason != PlainFileError::Reason::notRegular) {
            throw;
        }
        throw UndecodableRecordError(refused.what());
    }
}

// Makes one attempt at a reading: first the record, then its journal. It does not look whether a
// writer came in between; load does that by comparing the bytes returned here with a second read.
std::optional<RecordReading> readRecordAndJournal(const std::filesystem::path& sessionDirectory) {
    std::optional<std::string> bytes = recordBytesOrNone(PersistedUploadState::url(sessionDirectory));
    if (!bytes) return std::nullopt;
    RecordReading reading{.bytes = std::move(*bytes), .record = std::nullopt, .notices = {}};
    try {
        const auto parsed = JSONText::parse(reading.bytes);
        // This error is caught a few lines below and leaves as UndecodableRecordError, like any
        // other failure to decode.
        if (!parsed) throw WireDecodingError(PersistedUploadState::fileName + " is not JSON");
        reading.record = PersistedUploadState::fromJSON(*parsed);
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the record, so it must not be reported as a
        // record that can never be read.
        throw;
    } catch (const std::exception& error) {
        throw UndecodableRecordError(error.what());
    }
    // A record of another schema is treated as absent. The bytes are still returned, so load can
    // check that the file held still, and the journal is not folded into it.
    if (reading.record->schemaVersion != PersistedUploadState::currentSchemaVersion) {
        reading.record.reset();
        return reading;
    }
    // The fold stands outside the try block, so an error it throws is not passed off as an
    // undecodable record. Notices are only collected here, because load may throw this reading
    // away.
    UploadStateJournal::foldInto(*reading.record, reading.bytes, sessionDirectory,
                                 [&reading](const std::string& notice) { reading.notices.push_back(notice); });
    return reading;
}

}  // namespace

std::optional<PersistedUploadState> PersistedUploadState::load(
    const std::filesystem::path& sessionDirectory, const std::function<void(const std::string&)>& journalNotice) {
    // The writer replaces the record first and then removes the journal that
    // extended the old one: a reader that read the old record and then found
    // no journal would count none of the parts the journal held. So the
    // record is read again after its journal, and the whole reading is done
    // again whenever the record changed in between. A record is replaced a
    // few times an upload, so a second reading is nearly always the last;
    // the bound only keeps a reader from following a writer for ever.
    constexpr int readingsAtMost = 64;
    for (int readings = 1;; ++readings) {
        std::optional<RecordReading> reading = readRecordAndJournal(sessionDirectory);
        if (!reading) return std::nullopt;
        // Readings 1 to 63 are compared with a fresh read of the record, and the 64th is taken
        // without one. If the record has been removed meanwhile, the comparison fails as well and
        // the next round returns none.
        if (readings < readingsAtMost && recordBytesOrNone(url(sessionDirectory)) != reading->bytes) continue;
        // Only the reading that is kept gets to speak; otherwise the same journal damage would be
        // reported once for each repeated reading.
        if (journalNotice) {
            for (const std::string& notice : reading->notices) journalNotice(notice);
        }
        return std::move(reading->record);
    }
}

// The writer is built for this one call and gets the whole state, so each call replaces the record
// in full, however little has changed.
void PersistedUploadState::save(const std::filesystem::path& sessionDirectory) const {
    UploadStateWriter(sessionDirectory).save(*this);
}

// Parsing the finished text again catches what its length does not show, such as more values than
// JSONText accepts.
std::string PersistedUploadState::fileBytes() const {
    std::string bytes = JSONText::pretty(toJSON());
    // Checked as the reader checks: only the parts' count bounds a record the
    // runner makes, but the consent policy and the ETags come from servers.
    if (bytes.size() > LocalJSONFile::maximumBytes || !JSONText::parse(bytes)) {
        throw JSONEncodingError("an upload record of " + std::to_string(bytes.size()) +
                                " bytes would be past what its reader takes (" +
                                std::to_string(LocalJSONFile::maximumBytes) + " bytes, " +
                                std::to_string(JSONText::maximumValues) + " values)");
    }
    return bytes;
}

// Compares by position, so the same objects in another order do not match. The relative path is
// not part of identity() and may differ without a mismatch.
bool PersistedUploadState::matches(const std::vector<UploadObjectPlan>& plan) const {
    if (plan.size() != objects.size()) return false;
    for (std::size_t index = 0; index < plan.size(); ++index) {
        if (PersistedObject(plan[index]).identity() != objects[index].identity()) return false;
    }
    return true;
}

// The token has to come from the caller, and none is passed on as none. Only the values named here
// go into the session; the upload state, the server status and the objects do not.
AuthorizedCollectionSession PersistedUploadState::authorizedSession(std::optional<std::string> collectionToken) const {
    return AuthorizedCollectionSession(collectionID, gazeProfileID, objectPrefix, policy, consent,
                                       std::move(collectionToken));
}

// Counts the flags afresh at each call, so there is no stored total that could drift from the
// parts.
int PersistedUploadState::confirmedPartCount() const {
    int count = 0;
    for (const auto& object : objects) {
        for (const auto& part : object.parts) count += part.confirmed ? 1 : 0;
    }
    return count;
}

int PersistedUploadState::totalPartCount() const {
    std::size_t count = 0;
    for (const auto& object : objects) count += object.parts.size();
    return static_cast<int>(count);
}

// Without the check for an empty list the loop would find nothing unfinished and report an upload
// without objects as done.
bool PersistedUploadState::allDataObjectsUploaded() const {
    if (objects.empty()) return false;
    for (const auto& object : objects) {
        if (!object.isComplete()) return false;
    }
    return true;
}

// The three optional strings are added after the fixed members, because listing them above would
// need a value even when there is none.
nlohmann::json PersistedUploadState::toJSON() const {
    json objectList = json::array();
    for (const auto& object : objects) objectList.push_back(object.toJSON());
    json value = {{"schema_version", schemaVersion},
                  {"collection_id", collectionID},
                  {"gaze_profile_id", gazeProfileID},
                  {"object_prefix", objectPrefix},
                  {"control_plane_base_url", controlPlaneBaseURL},
                  {"consent", consent.toJSON()},
                  {"policy", policy.toJSON()},
                  {"policy_version", policyVersion},
                  {"policy_hash", policyHash},
                  {"state", state},
                  {"part_size_bytes", partSizeBytes},
                  {"objects", std::move(objectList)},
                  {"updated_at", updatedAt}};
    if (serverStatus) value["server_status"] = *serverStatus;
    if (manifestObjectKey) value["manifest_object_key"] = *manifestObjectKey;
    if (manifestSHA256) value["manifest_sha256"] = *manifestSHA256;
    return value;
}

// Reads the schema version as plain text without judging it; readRecordAndJournal compares it
// after decoding.
PersistedUploadState PersistedUploadState::fromJSON(const nlohmann::json& value) {
    const json& object = WireJSON::object(value, fileName);
    UploadState state;
    try {
        // A missing member already throws WireDecodingError and passes unchanged. An exception of
        // another type from the conversion is turned into that type, with the member named in the
        // message.
        state = WireJSON::requiredMember(object, "state").get<UploadState>();
    } catch (const WireDecodingError&) {
        throw;
    } catch (const std::exception& error) {
        throw WireDecodingError(std::string("\"state\" is not an upload state: ") + error.what());
    }
    // ConsentReference and ConsentPolicy decode their own members, so an error in either ends the
    // decoding of the whole record.
    return {WireJSON::requiredString(object, "schema_version"),
            WireJSON::requiredString(object, "collection_id"),
            WireJSON::requiredString(object, "gaze_profile_id"),
            WireJSON::requiredString(object, "object_prefix"),
            WireJSON::requiredString(object, "control_plane_base_url"),
            ConsentReference::fromJSON(WireJSON::requiredMember(object, "consent")),
            ConsentPolicy::fromJSON(WireJSON::requiredMember(object, "policy")),
            WireJSON::requiredString(object, "policy_version"),
            WireJSON::requiredString(object, "policy_hash"),
            state,
            WireJSON::optionalString(object, "server_status"),
            WireJSON::requiredInt64(object, "part_size_bytes"),
            WireJSON::requiredArray<PersistedObject>(object, "objects", &PersistedObject::fromJSON),
            WireJSON::optionalString(object, "manifest_object_key"),
            WireJSON::optionalString(object, "manifest_sha256"),
            WireJSON::requiredString(object, "updated_at")};
}
