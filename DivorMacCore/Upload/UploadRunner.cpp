/*
 * Carries a session folder from stored or newly planned record to a server verdict. run() takes
 * the folder lock, checks consent, settles on a record, then hands one Attempt through data parts,
 * manifest, completion and polling. The Attempt pairs the persisted record with a state machine:
 * steps move the machine, copy its state into the record and save, so a later run can pick up from
 * disk. The order is fixed because the completion is built from the ETags and the manifest key
 * that the two sending steps leave in the record. Failures leave as exceptions, except that a
 * refused completion may lead to one more sending in finer parts.
 */
#include "DivorMacCore/Upload/UploadRunner.h"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/Upload/SessionFolderLock.h"
#include "DivorMacCore/Upload/UnreadableUploadRecord.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"
#include "DivorMacCore/Upload/UploadStateJournal.h"
#include "DivorMacCore/Upload/UploadStateMachine.h"

using nlohmann::json;

// The base class is initialized before the member, so describe() reads the case while it is still
// intact and the move comes afterwards.
UploadRunnerError::UploadRunnerError(Case caseValue)
    : std::runtime_error(describe(caseValue)), value(std::move(caseValue)) {}

// std::visit needs an overload for each alternative of Case, so a new case without a text here
// does not compile.
std::string UploadRunnerError::describe(const Case& value) {
    struct Describe {
        std::string operator()(const SessionNotFound& c) const { return "找不到 session 目录：" + c.path; }
        std::string operator()(const UnreadableSessionConfig& c) const {
            return "无法读取 session 的 config.json：" + c.detail;
        }
        std::string operator()(const UnexpectedServerStatus& c) const {
            return "服务端返回的状态是 " + c.actual + "，预期 " + c.expected;
        }
        std::string operator()(const SessionIdentityMismatch& c) const {
            return "本次采集的会话标识不一致，拒绝上传：" + c.detail;
        }
        std::string operator()(const InterruptedForTesting&) const { return "上传被人为中断（断点续传演练）"; }
        std::string operator()(const Cancelled&) const { return "background upload paused for collection"; }
        std::string operator()(const SessionBusy& c) const {
            return "another upload of this session is already running: " + c.path;
        }
        std::string operator()(const ChangedAfterPartsWereSent& c) const {
            return c.relativePath + " changed after the server took " + std::to_string(c.partsHeld) +
                   " of its parts and is now " + std::to_string(c.partsNow) +
                   " parts; the server would complete it with the old file's last parts, so it is not sent again";
        }
        std::string operator()(const RecordUnreadableNow& c) const {
            return "the upload record cannot be read now, so nothing is sent and it is kept for the next attempt: " +
                   c.detail;
        }
    };
    return std::visit(Describe{}, value);
}

namespace {

// The pointer refers into the given object and is good only while that object lives unchanged. A
// value that is not a JSON object has no members to find and gives null.
const json* memberOf(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A missing member, a string and a fractional number all come back as none, so callers choose
// their own default with value_or.
std::optional<std::int64_t> integerAt(const json& object, const char* key) {
    const json* value = memberOf(object, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // The round trip through the integer type drops a fraction: 30.0 comes back equal and is
        // taken as 30, while 30.5 comes back as 30 and is turned away. Infinity and NaN are ruled
        // out before the cast.
        if (std::isfinite(number) && number == static_cast<double>(static_cast<std::int64_t>(number))) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

// A member of another type counts as missing; a number is not turned into text.
std::optional<std::string> stringAt(const json& object, const char* key) {
    const json* value = memberOf(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A completion's refusal in the server's own words, escaped for a line.
std::string refusalText(const ControlPlaneError& refusal) {
    // Only a rejection has a status and a message of its own to show; the other cases fall back to
    // the exception's text.
    if (const auto* rejected = std::get_if<ControlPlaneError::Rejected>(&refusal.value)) {
        return "HTTP " + std::to_string(rejected->status) + ": " + Log::escaped(rejected->message);
    }
    return Log::escaped(refusal.what());
}

// Takes a boolean or a number, where anything but zero means true. A missing member, null or a
// string such as "true" gives false.
bool trainingReadyHint(const json& object) {
    const json* value = memberOf(object, "training_ready");
    if (value == nullptr) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0.0;
    return false;
}

}  // namespace

// Only stores its arguments; the folder and the server are first touched in run(). The
// cancellation token inside the options stays shared with the caller, who can therefore cancel
// while run() blocks.
UploadRunner::UploadRunner(std::filesystem::path sessionDirectoryValue, AuthorizedCollectionSession authorizedValue,
                           std::shared_ptr<const ControlPlaneClient> clientValue, CollectorBuildInfo collectorValue,
                           HostFacts hostValue, Options optionsValue, LogLine logValue, Now nowValue)
    : sessionDirectory(std::move(sessionDirectoryValue)),
      authorized(std::move(authorizedValue)),
      client(std::move(clientValue)),
      collector(std::move(collectorValue)),
      host(std::move(hostValue)),
      options(std::move(optionsValue)),
      log(std::move(logValue)),
      now(std::move(nowValue)) {}

// Cancellation is cooperative: this class notices it where this is called, which is before parts,
// completions and polls. Without a token it does nothing.
void UploadRunner::checkCancellation() const {
    if (options.cancellation && options.cancellation->isCancelled()) {
        throw UploadRunnerError(UploadRunnerError::Cancelled{});
    }
}

// Stamps the record before writing it, so the caller's copy and the one on disk carry the same
// time.
void UploadRunner::save(UploadStateWriter& writer, PersistedUploadState& record) const {
    record.updatedAt = DateText::iso8601(now());
    writer.save(record);
}

// Looks at the data files as they are on disk now. The manifest does not exist in its final form
// yet and is cut separately by manifestObject().
std::int64_t UploadRunner::sessionPartSize() const {
    const auto sizes = UploadPlanner::dataFileSizes(sessionDirectory);
    const std::int64_t partSize = UploadPlanner::partSizeWithinPartCount(sizes, options.partSizeBytes);
    if (partSize != options.partSizeBytes) {
        log("parts of " + std::to_string(options.partSizeBytes) + " bytes would cut this session into " +
            std::to_string(UploadPlanner::partCount(sizes, options.partSizeBytes)) + " parts, more than the " +
            std::to_string(UploadPlanner::maximumPartCount) + " an upload may have; sending parts of " +
            std::to_string(partSize) + " bytes");
    }
    return partSize;
}

// Asking for parts of 1 byte leaves the part limit as the only thing that raises the size, which
// gives the finest cut allowed whatever the options ask for.
std::int64_t UploadRunner::replacingPartSize() const {
    return UploadPlanner::partSizeWithinPartCount(UploadPlanner::dataFileSizes(sessionDirectory), 1);
}

// The machine's starting state is passed separately from the record because the two can differ: a
// record saved as failed starts the machine at uploadPending.
struct UploadRunner::Attempt {
    Attempt(PersistedUploadState recordValue, std::int64_t partSizeValue, const std::filesystem::path& folder,
            UploadState startedAt)
        : record(std::move(recordValue)), partSize(partSizeValue), writer(folder), machine(startedAt) {}

    PersistedUploadState record;
    // The size sendManifest() cuts the manifest in. complete() changes it together with the record
    // when the session is sent again.
    std::int64_t partSize;
    UploadStateWriter writer;
    UploadStateMachine machine;
    // Counts what this run sent, manifest parts included; parts confirmed by earlier runs are not
    // in it, and a part sent twice in one run counts twice.
    int uploadedParts = 0;
    // The latest list the server gave. A poll without a list leaves the completion's list in
    // place.
    std::vector<std::string> issues;
    // Set by polling alone, so it does not show the status the completion answered with.
    std::string lastStatus;
};

UploadOutcome UploadRunner::run() {
    checkCancellation();
    // With an error code the check does not throw: a folder that cannot be examined is reported as
    // not found, like one that is absent.
    std::error_code existence;
    if (!std::filesystem::exists(sessionDirectory, existence)) {
        throw UploadRunnerError(UploadRunnerError::SessionNotFound{sessionDirectory.string()});
    }
    // Held in a local until run() ends, and taken before the record is read, since reading may
    // also set the record aside and must not cross another run's writes.
    const auto lock = SessionFolderLock::tryAcquire(sessionDirectory);
    if (!lock) throw UploadRunnerError(UploadRunnerError::SessionBusy{sessionDirectory.string()});
    // Comes before the record is looked at, so even a session that is already finished needs a
    // valid policy and consent to get its answer.
    checkPolicyAndConsent();

    // A finished session answers from its record alone: its video may already
    // have been cleaned up, and nothing would be sent anyway.
    std::optional<PersistedUploadState> stored = storedRecord();
    if (stored && stored->state == UploadState::trainingReady && belongsToThisCollection(*stored)) {
        return alreadyFinished(*stored);
    }

    // The stored record is moved away here, so nothing below may use it; the part size comes back
    // beside the record because the manifest is cut by it too.
    auto [record, partSize] = loadOrCreateState(std::move(stored));
    checkCancellation();
    // The folder must be this collection's before a single byte leaves it.
    buildManifest(record.objects);

    // A failed record goes on from the parts it has confirmed, with the machine back at
    // uploadPending. Other states are resumed where they stand, and the steps below skip what is
    // already done.
    const UploadState startedAt = record.state == UploadState::failed ? UploadState::uploadPending : record.state;
    Attempt attempt(std::move(record), partSize, sessionDirectory, startedAt);
    sendDataParts(attempt);
    sendManifest(attempt);
    complete(attempt);
    pollUntilTrainingReady(attempt);

    // The state here may be remote_verified rather than training_ready: running out of polls is a
    // normal return, not an error.
    return {attempt.machine.state(),
            attempt.machine.history(),
            attempt.record.collectionID,
            attempt.lastStatus,
            attempt.record.manifestObjectKey.value_or(""),
            sessionDirectory.string(),
            attempt.uploadedParts,
            attempt.issues};
}

void UploadRunner::checkPolicyAndConsent() const {
    // The hash is computed again from the policy's body, so the consent below is judged against a
    // policy whose text and hash agree. The error carries the declared hash first and the computed
    // one second.
    const std::string computedHash = ConsentPolicy::hashOf(authorized.policy.body);
    if (computedHash != authorized.policy.hash) {
        throw ConsentError(ConsentError::PolicyHashMismatch{authorized.policy.hash, computedHash});
    }
    ConsentGate::authorizeUpload(authorized.consent, authorized.policy);
}

// Sends the unconfirmed parts in record order. A throw midway leaves the failing part unconfirmed,
// so the next run starts again with that one.
void UploadRunner::sendDataParts(Attempt& attempt) const {
    PersistedUploadState& record = attempt.record;
    UploadStateMachine& machine = attempt.machine;
    if (record.allDataObjectsUploaded()) {
        // Only a machine still at uploadPending is moved on. One resumed at manifest_uploaded or
        // later is already past the parts and must not go back.
        if (machine.state() == UploadState::uploadPending) machine.transition(UploadState::multipartUploading);
        return;
    }
    // A resumed record may have started the machine in this very state, so this relies on the
    // machine accepting a move to the state it is in.
    machine.transition(UploadState::multipartUploading);
    record.state = machine.state();
    // Written before the first part leaves, so that a crash during that part still leaves a record
    // telling which cut was being sent. refuseWhatTheServerWouldRefuse() counts on this when it
    // allows for one part beyond the confirmed ones.
    save(attempt.writer, record);
    for (auto& object : record.objects) {
        for (auto& part : object.parts) {
            if (part.confirmed) continue;
            checkCancellation();
            // The ETag is kept because the completion has to name it for this part. The part is
            // marked confirmed only after the call has returned, never on a throw.
            part.etag = uploadOnePart(object, part);
            part.confirmed = true;
            ++attempt.uploadedParts;
            record.updatedAt = DateText::iso8601(now());
            attempt.writer.confirm(record, object, part);
            log("uploaded " + object.relativePath + " part " + std::to_string(part.partNumber) + "/" +
                std::to_string(object.parts.size()));
            // Counts this run's parts only: with a limit of 3 and 5 parts confirmed earlier, the
            // run stops when 8 are confirmed. The check follows the confirmation, so the part that
            // reaches the limit is not sent again on resume.
            if (options.failAfterConfirmedParts && attempt.uploadedParts >= *options.failAfterConfirmedParts) {
                record.state = UploadState::multipartUploading;
                save(attempt.writer, record);
                throw UploadRunnerError(UploadRunnerError::InterruptedForTesting{});
            }
        }
    }
}

void UploadRunner::sendManifest(Attempt& attempt) const {
    PersistedUploadState& record = attempt.record;
    UploadStateMachine& machine = attempt.machine;
    // The manifest counts as sent only if the record is no longer at the parts stage and holds the
    // manifest's key. A record still at that stage gets a newly built manifest.
    if (record.state != UploadState::multipartUploading && record.manifestObjectKey) {
        // A machine resumed at either of these states already stands at or beyond the manifest, so
        // there is no move to make.
        if (machine.state() != UploadState::manifestUploaded && machine.state() != UploadState::remoteVerified) {
            machine.transition(UploadState::manifestUploaded);
            record.state = machine.state();
        }
        return;
    }
    const CollectionManifest manifest = buildManifest(record.objects);
    // Issues found by the self-check are logged and do not stop the upload; the server's answer to
    // the completion decides.
    if (const auto issues = manifest.validate(); !issues.empty()) {
        std::string joined;
        for (const auto& issue : issues) joined += (joined.empty() ? "" : "; ") + issue;
        log("manifest self-check issues: " + Log::escaped(joined));
    }
    // Must be on disk before the next step: manifestObject() takes size and digest from this file,
    // and uploadOnePart() reads the bytes back from it.
    SecureFiles::writeAtomically(sessionDirectory / UploadPlanner::manifestName, manifest.jsonData());
    const PersistedObject sent = manifestObject(attempt.partSize);
    for (const auto& part : sent.parts) {
        checkCancellation();
        // The returned ETag is dropped, since the completion names the manifest by its key alone.
        // Manifest parts are not recorded either, so an interruption in this loop means the whole
        // manifest goes again next time.
        uploadOnePart(sent, part);
        ++attempt.uploadedParts;
    }
    machine.transition(UploadState::manifestUploaded);
    record.state = machine.state();
    // Key and state go into the same save. A record at manifest_uploaded without a key would be
    // taken as stuck by loadOrCreateState() and started over.
    record.manifestObjectKey = sent.objectKey;
    record.manifestSHA256 = sent.sha256;
    save(attempt.writer, record);
    log("uploaded manifest.json (" + std::to_string(sent.sizeBytes) + " bytes)");
}

void UploadRunner::complete(Attempt& attempt) const {
    // A record resumed in this state was accepted by an earlier run and goes straight to polling.
    if (attempt.record.state == UploadState::remoteVerified) return;
    // Builds the request from the record at each call, because the record may have been replaced
    // between the first completion and the second.
    const auto completeOnce = [&] {
        checkCancellation();
        CompleteRequest request;
        request.manifestObjectKey = attempt.record.manifestObjectKey.value_or("");
        request.schemaVersion = CollectionManifest::currentSchemaVersion;
        for (const auto& object : attempt.record.objects) {
            CompletedObject completed{object.objectKey, object.relativePath, object.sizeBytes, object.sha256, {}};
            for (const auto& part : object.parts) {
                completed.parts.push_back({part.partNumber, part.sizeBytes, part.sha256, part.etag.value_or("")});
            }
            request.objects.push_back(std::move(completed));
        }
        return client->complete(authorized.collectionID, request);
    };

    std::optional<CollectionStatusResponse> answer;
    // Only the first completion is guarded. What the handler throws, a second refusal included,
    // leaves this method, so the session is sent again at most once.
    try {
        answer = completeOnce();
    } catch (const ControlPlaneError& refusal) {
        const std::optional<std::int64_t> replacing = replacingCutAfter(refusal, attempt);
        if (!replacing) throw;
        log("the server refused the completion (" + refusalText(refusal) +
            "): parts of an earlier cut of this session, whose record was set aside, lie behind the ones sent; "
            "sending it again in parts of " + std::to_string(*replacing) + " bytes, the most parts an upload may "
            "have, so that each replaces whatever part of its number the server holds");
        // Marks the refused round in the machine's history; the failed state is not saved. The new
        // record starts with its own uploadPending, and sendDataParts() writes it over the old one
        // before the first part goes out.
        attempt.machine.transition(UploadState::failed);
        attempt.record = newRecord(UploadPlanner::plan(sessionDirectory, authorized.objectPrefix, *replacing), *replacing);
        // Must follow the new record's size, or sendManifest() would cut the manifest coarsely and
        // add no empty parts behind it.
        attempt.partSize = *replacing;
        sendDataParts(attempt);
        sendManifest(attempt);
        answer = completeOnce();
    }

    attempt.issues = answer->issues.value_or(std::vector<std::string>{});
    // An answer of training_ready is accepted too, but the machine still goes to remote_verified
    // first; the final move is left to polling.
    if (answer->status != rawValue(UploadState::remoteVerified) && answer->status != rawValue(UploadState::trainingReady)) {
        throw UploadRunnerError(
            UploadRunnerError::UnexpectedServerStatus{std::string(rawValue(UploadState::remoteVerified)), answer->status});
    }
    attempt.machine.transition(UploadState::remoteVerified);
    attempt.record.state = attempt.machine.state();
    // Keeps the server's own word, which may already be training_ready while the record's state is
    // remote_verified.
    attempt.record.serverStatus = answer->status;
    save(attempt.writer, attempt.record);
    log("server verified the upload: remote_verified");
}

// The tests run from cheap to specific, and the first that fails lets the refusal stand. The
// caller then rethrows it unchanged.
std::optional<std::int64_t> UploadRunner::replacingCutAfter(const ControlPlaneError& refusal,
                                                            const Attempt& attempt) const {
    const auto* rejected = std::get_if<ControlPlaneError::Rejected>(&refusal.value);
    if (rejected == nullptr || rejected->status != 409) return std::nullopt;
    if (!UnreadableUploadRecord::wasSetAside(sessionDirectory)) return std::nullopt;
    const std::int64_t partSize = replacingPartSize();
    // A finer cut must still be possible. With a replacing size of 5 MB, an attempt in parts of 8
    // MB may be sent again, while one already in parts of 5 MB may not, as the same part numbers
    // would be sent once more.
    if (attempt.partSize <= partSize) return std::nullopt;
    // The first two texts are matched by their beginning because an object's key follows them; the
    // manifest's text must match whole, and counts only if an earlier cut could reach past the
    // manifest just sent.
    const bool mends = saysAnAssembledObjectDiffers(rejected->message) ||
                       (rejected->message == manifestNotReadRefusal && manifestMayHoldAnEarlierCut(attempt, partSize));
    if (!mends) {
        log("the completion was refused (" + refusalText(refusal) +
            "), which sending the session again would not change; nothing is sent again");
        return std::nullopt;
    }
    return partSize;
}

// The match is exact in case and wording, so a refusal phrased otherwise is not taken as a
// difference and stands.
bool UploadRunner::saysAnAssembledObjectDiffers(const std::string& refusal) {
    return refusal.starts_with(sizeDiffersRefusal) || refusal.starts_with(digestDiffersRefusal);
}

bool UploadRunner::manifestMayHoldAnEarlierCut(const Attempt& attempt, std::int64_t replacingSize) const {
    std::error_code unreadable;
    // The manifest that sendManifest() wrote is measured. If its size cannot be read, the answer
    // is no and nothing is sent again.
    const std::uintmax_t size = std::filesystem::file_size(sessionDirectory / UploadPlanner::manifestName, unreadable);
    if (unreadable) return false;
    // As manifestObject reckons: an earlier manifest at most twice as long,
    // cut no finer than the replacing cut.
    const std::size_t earlierReach = UploadPlanner::partRanges(2 * size, replacingSize).size();
    // For a manifest of 1000 bytes sent in parts of 800, there are 2 parts; twice its length in a
    // replacing size of 500 reaches part 4, so parts 3 and 4 could lie behind it. With both sizes
    // above 2000 bytes it is 1 against 1, and the answer is no.
    return earlierReach > UploadPlanner::partRanges(size, attempt.partSize).size();
}

void UploadRunner::pollUntilTrainingReady(Attempt& attempt) const {
    // Zero or a negative setting still gives one poll, so lastStatus is filled on a normal return.
    const int pollLimit = options.pollAttempts < 1 ? 1 : options.pollAttempts;
    for (int poll = 1; poll <= pollLimit; ++poll) {
        checkCancellation();
        // A failed request throws out of the loop. The record was saved as remote_verified before,
        // so the next run comes back to polling without sending anything.
        const CollectionStatusResponse answer = client->status(authorized.collectionID);
        attempt.lastStatus = answer.status;
        // An empty list replaces the earlier issues; only an answer without a list leaves them.
        if (answer.issues) attempt.issues = *answer.issues;
        if (answer.status == rawValue(UploadState::trainingReady)) {
            attempt.machine.transition(UploadState::trainingReady);
            attempt.record.state = attempt.machine.state();
            attempt.record.serverStatus = answer.status;
            save(attempt.writer, attempt.record);
            log("server quality check passed: training_ready");
            break;
        }
        // Leaves before the wait, as no poll would follow it: 40 polls at 0.5 seconds wait 39
        // times, 19.5 seconds besides the requests.
        if (poll == pollLimit) break;
        if (options.pollIntervalSeconds > 0) {
            // The sleep is not cut short by a cancellation, which is noticed at the top of the
            // next round, up to one interval later.
            std::this_thread::sleep_for(std::chrono::duration<double>(options.pollIntervalSeconds));
        }
    }
    // Reached after success and after the last poll alike. In the second case it keeps the latest
    // status while the record's state stays remote_verified.
    attempt.record.serverStatus = attempt.lastStatus;
    save(attempt.writer, attempt.record);
}

std::optional<PersistedUploadState> UploadRunner::storedRecord() const {
    // The first callback gets the line about a record set aside, the second does the reading.
    // Leaving the optional empty makes run() plan a new upload.
    try {
        return UnreadableUploadRecord::readOrSetAside(
            sessionDirectory, [this](const std::string& line) { log(line + ", the upload starts afresh"); },
            [this](const std::filesystem::path& folder) {
                return PersistedUploadState::load(folder, [this](const std::string& line) { log(line); });
            });
    } catch (const FileReadError& passing) {
        // Only a read error becomes this case; other exceptions pass through as they are.
        throw UploadRunnerError(UploadRunnerError::RecordUnreadableNow{passing.what()});
    }
}

// Both identifiers must agree: the same collection under a newer consent record does not take over
// the earlier record, nor its part size.
bool UploadRunner::belongsToThisCollection(const PersistedUploadState& record) const {
    return record.collectionID == authorized.collectionID &&
           record.consent.consentRecordID == authorized.consent.consentRecordID;
}

std::pair<PersistedUploadState, std::int64_t> UploadRunner::loadOrCreateState(
    std::optional<PersistedUploadState> stored) const {
    if (!stored) {
        const std::int64_t partSize = sessionPartSize();
        return {newRecord(UploadPlanner::plan(sessionDirectory, authorized.objectPrefix, partSize), partSize), partSize};
    }
    // Worked out before the record is moved into the result, and used again below to decide
    // whether its parts matter.
    const bool ours = belongsToThisCollection(*stored);
    // The server keeps the parts it confirmed under their numbers: they count
    // only in the parts they were cut in, whatever size this run asks for.
    const bool recordPartSize = ours && stored->partSizeBytes >= 1;
    // A record of another collection, or one with a part size below 1, gives no usable cut, so the
    // size is chosen as for a first upload.
    const std::int64_t partSize = recordPartSize ? stored->partSizeBytes : sessionPartSize();
    // Cut in the record's own size, so that the comparison with the record shows changes in the
    // files and not a changed option.
    const auto plan = UploadPlanner::plan(sessionDirectory, authorized.objectPrefix, partSize);
    // A record past the parts that still lacks some (or its manifest) could
    // never move on; starting over is the only way out of it.
    const bool pastParts =
        stored->state == UploadState::manifestUploaded || stored->state == UploadState::remoteVerified;
    const bool stuck = pastParts && (!stored->allDataObjectsUploaded() || !stored->manifestObjectKey);
    // Files that match are not enough: a stuck record is started over even when nothing on disk
    // has changed.
    if (ours && stored->matches(plan) && !stuck) {
        log("resuming: " + std::to_string(stored->confirmedPartCount()) + "/" +
            std::to_string(stored->totalPartCount()) + " parts already confirmed");
        if (partSize != options.partSizeBytes) {
            log("resuming in the parts of " + std::to_string(partSize) + " bytes this upload began with, not the " +
                std::to_string(options.partSizeBytes) + " asked for now");
        }
        return {std::move(*stored), partSize};
    }
    log("previous upload state does not describe the files on disk; starting over");
    // Checked only for this collection's own record, since another's says nothing about the parts
    // held for this one. It must come before the new record replaces the old, which is the only
    // account of those parts.
    if (ours) refuseWhatTheServerWouldRefuse(*stored, plan);
    return {newRecord(plan, partSize), partSize};
}

void UploadRunner::refuseWhatTheServerWouldRefuse(const PersistedUploadState& stored,
                                                  const std::vector<UploadObjectPlan>& plan) const {
    // Started over in the record's part size, every part the server holds is
    // sent again and replaced. A file now cut into fewer parts than the server
    // may hold would be completed with the old file's last parts behind the
    // new bytes, and every completion refused alike; no request is made.
    for (const auto& object : plan) {
        for (const auto& earlier : stored.objects) {
            if (earlier.objectKey != object.objectKey) continue;
            // Holds the highest confirmed part number, not a count, because what matters is how
            // far the server's parts reach.
            std::int64_t held = 0;
            for (const auto& part : earlier.parts) {
                if (part.confirmed) held = std::max(held, part.partNumber);
            }
            // The part after the last confirmed one may have been stored
            // before a crash kept its confirmation from being written.
            if (!earlier.isComplete()) held = std::min<std::int64_t>(held + 1, static_cast<std::int64_t>(earlier.parts.size()));
            // Say the old file had 10 parts with 1 to 4 confirmed: held becomes 5. A file now cut
            // into 5 parts covers them and passes, one cut into 4 throws. Had all 10 been
            // confirmed, fewer than 10 would throw.
            if (static_cast<std::int64_t>(object.parts.size()) < held) {
                throw UploadRunnerError(UploadRunnerError::ChangedAfterPartsWereSent{
                    object.relativePath, held, static_cast<std::int64_t>(object.parts.size())});
            }
        }
    }
}

PersistedUploadState UploadRunner::newRecord(const std::vector<UploadObjectPlan>& plan, std::int64_t partSize) const {
    std::vector<PersistedObject> objects(plan.begin(), plan.end());
    // Filled by position, so the order must follow the fields of PersistedUploadState; two
    // neighbours of the same type could be swapped without the compiler noticing.
    return {PersistedUploadState::currentSchemaVersion,
            authorized.collectionID,
            authorized.gazeProfileID,
            authorized.objectPrefix,
            client->baseURL(),
            authorized.consent,
            authorized.policy,
            authorized.policy.body.version,
            authorized.policy.hash,
            UploadState::uploadPending,
            std::nullopt,
            partSize,
            std::move(objects),
            std::nullopt,
            std::nullopt,
            DateText::iso8601(now())};
}

UploadOutcome UploadRunner::alreadyFinished(const PersistedUploadState& record) const {
    std::string status;
    // The request serves the report only. If it fails, the status falls back to the one in the
    // record, then to training_ready.
    try {
        status = client->status(authorized.collectionID).status;
    } catch (const std::exception&) {
        // The session is finished either way; an unreachable server changes nothing.
        status = record.serverStatus.value_or(std::string(rawValue(UploadState::trainingReady)));
    }
    log("session already finished; server status = " + Log::escaped(status));
    // The state comes from the record whatever the server answered just now, and the count of 0
    // says that this run sent nothing. The record is not written again.
    return {UploadState::trainingReady,
            {UploadState::trainingReady},
            record.collectionID,
            status,
            record.manifestObjectKey.value_or(""),
            sessionDirectory.string(),
            0,
            {}};
}

PersistedObject UploadRunner::manifestObject(std::int64_t partSize) const {
    PersistedObject manifest(UploadPlanner::planObject(sessionDirectory, std::string(UploadPlanner::manifestName),
                                                       authorized.objectPrefix, partSize));
    // An ordinary upload sends the manifest as planned. Empty parts are added only if a record was
    // set aside and the cut is the replacing one, the case where unknown earlier parts may remain.
    if (!UnreadableUploadRecord::wasSetAside(sessionDirectory) || partSize > replacingPartSize()) return manifest;
    // For a manifest of 900 bytes in parts of 400, its own parts are 1 to 3, and 1800 bytes would
    // reach part 5, so empty parts 4 and 5 are added.
    const auto reach = static_cast<std::int64_t>(UploadPlanner::partRanges(2 * manifest.sizeBytes, partSize).size());
    const std::string empty = FileDigest::sha256Hex("");
    for (auto number = static_cast<std::int64_t>(manifest.parts.size()) + 1; number <= reach; ++number) {
        // Each of these sits at the end of the file with no bytes, so what the server assembles is
        // still the manifest alone, and the object's size and digest stay as planned.
        manifest.parts.push_back(PersistedPart{number, manifest.sizeBytes, 0, empty, std::nullopt, false});
    }
    return manifest;
}

// Serves data and manifest parts alike and leaves the record untouched; confirming is up to the
// caller.
std::string UploadRunner::uploadOnePart(const PersistedObject& object, const PersistedPart& part) const {
    checkCancellation();
    std::string bytes;
    // An empty part is sent without opening the file, as the ones added by manifestObject() are.
    if (part.sizeBytes > 0) {
        // Opened again as the plan opened it: the folder's entry may have been
        // replaced by a link, a FIFO or a file of another size since.
        const UploadPlanner::OpenArtifact opened = UploadPlanner::openArtifact(sessionDirectory, object.relativePath);
        // Offsets and sizes were planned for a file of the old length; in a file that has shrunk,
        // a later part could reach past its end.
        if (opened.sizeBytes != object.sizeBytes) {
            throw UploadPlanError(UploadPlanError::UnreadableArtifact{
                object.relativePath,
                "it is " + std::to_string(opened.sizeBytes) + " bytes now, not the " +
                    std::to_string(object.sizeBytes) + " planned",
                UploadPlanError::UnreadableArtifact::Kind::changed});
        }
        // Reads through the descriptor whose size was just compared, so replacing the folder's
        // entry in between does not change which file is read.
        bytes = FileDigest::read(opened.descriptor.get(), sessionDirectory / object.relativePath, part.offset,
                                 part.sizeBytes);
    }
    // The signature is asked for one part at a time, with its number, size and planned digest,
    // after the bytes have been read; a file that cannot be read costs no request.
    const SignedPart signedPart =
        client->signPart(authorized.collectionID, object.objectKey, part.partNumber, part.sizeBytes, part.sha256);
    std::string etag = client->uploadPart(signedPart, bytes);
    // Checked before the caller can confirm the part, so a tag the record could not keep never
    // gets into it and the part stays due for the next run.
    if (etag.size() > PersistedPart::maximumETagBytes) {
        throw ControlPlaneError(ControlPlaneError::MalformedResponse{
            "ETag of " + std::to_string(etag.size()) + " bytes for " + object.objectKey + " #" +
            std::to_string(part.partNumber) + ", longer than the " +
            std::to_string(PersistedPart::maximumETagBytes) + " an upload record keeps"});
    }
    return etag;
}

// Called twice in an ordinary run: first for its checks alone, before anything is sent, and later
// for the manifest that goes out. The objects affect only the list of files, not the checks.
CollectionManifest UploadRunner::buildManifest(const std::vector<PersistedObject>& objects) const {
    json config;
    // A missing file, a failed read and text that is not JSON all end as the same error, with the
    // cause in its detail.
    try {
        const auto parsed = JSONText::parse(LocalJSONFile::read(sessionDirectory / "config.json"));
        if (!parsed) throw std::runtime_error("config.json is not JSON");
        config = *parsed;
    } catch (const std::exception& error) {
        throw UploadRunnerError(UploadRunnerError::UnreadableSessionConfig{error.what()});
    }
    // JSON that is valid but not an object is treated as an empty configuration, so the defaults
    // below apply.
    if (!config.is_object()) config = json::object();

    // Works on a copy, since the method may run again. Facts given by the caller win, and the
    // configuration fills in those that are absent.
    HostFacts facts = host;
    const HostFacts fromConfig = HostFacts::fromSessionConfig(config);
    if (!facts.displayName) facts.displayName = fromConfig.displayName;
    if (!facts.displayResolutionPixels) facts.displayResolutionPixels = fromConfig.displayResolutionPixels;
    if (!facts.displayPointSize) facts.displayPointSize = fromConfig.displayPointSize;
    if (!facts.displayBackingScale) facts.displayBackingScale = fromConfig.displayBackingScale;
    if (!facts.cameraName) facts.cameraName = fromConfig.cameraName;
    if (!facts.cameraUniqueID) facts.cameraUniqueID = fromConfig.cameraUniqueID;
    if (!facts.cameraResolution) facts.cameraResolution = fromConfig.cameraResolution;

    const json* validation = memberOf(config, "artifact_validation");
    const json emptyObject = json::object();
    // Binds to one of two objects without copying; the empty one is a named local so that the
    // reference stays good to the end of the method.
    const json& artifactValidation = validation != nullptr && validation->is_object() ? *validation : emptyObject;
    const auto totalFrames = integerAt(config, "total_frames");

    ManifestCompletion completion;
    completion.status = stringAt(config, "status").value_or("unknown");
    completion.clientTrainingReadyHint = trainingReadyHint(config);
    // A validated count goes before the total: video_frames of 1190 beside total_frames of 1200
    // gives 1190. Without the validated count it is 1200, and with neither 0.
    completion.videoFrames = integerAt(artifactValidation, "video_frames").value_or(totalFrames.value_or(0));
    completion.labelRows = integerAt(artifactValidation, "label_rows").value_or(totalFrames.value_or(0));
    completion.plannedFrames = integerAt(config, "planned_frames").value_or(0);

    // Without a session_id the folder's name stands in, so such a folder must be named after the
    // collection to pass the comparison below.
    const std::string sessionID =
        stringAt(config, "session_id").value_or(sessionDirectory.filename().string());

    std::optional<SessionTaskSnapshot> task;
    // A configuration without a task is accepted and leaves the snapshot empty. One that has a
    // task must decode in one of the two forms, tried in this order, or the upload stops.
    if (const json* taskValue = memberOf(config, "task")) {
        task = SessionTaskSnapshot::decodeFromJSONObject(*taskValue);
        if (!task) task = SessionTaskSnapshot::decodeFromSessionRecordJSONObject(*taskValue);
        if (!task) {
            throw UploadRunnerError(
                UploadRunnerError::UnreadableSessionConfig{"task record does not match the formal-v4 contract"});
        }
    }
    // A value here is the text of a mismatch, none means the prefix fits. It looks at the
    // authorized prefix and the task, and the session's own identifier is compared separately
    // after it.
    if (const auto mismatch =
            CollectionSessionIdentity::objectPrefixMismatch(authorized.collectionID, authorized.objectPrefix, task)) {
        throw UploadRunnerError(UploadRunnerError::SessionIdentityMismatch{*mismatch});
    }
    if (sessionID != authorized.collectionID) {
        throw UploadRunnerError(UploadRunnerError::SessionIdentityMismatch{
            "manifest session_id is " + sessionID + " but the collection is " + authorized.collectionID});
    }

    CollectionManifest manifest;
    manifest.schemaVersion = CollectionManifest::currentSchemaVersion;
    manifest.collectionID = authorized.collectionID;
    manifest.gazeProfileID = authorized.gazeProfileID;
    manifest.sessionID = sessionID;
    // Taken at the time of building, so two manifests of the same session can differ in bytes and
    // digest. sendManifest() therefore sends and records the file it has just written.
    manifest.createdAt = DateText::iso8601(now());
    manifest.collector = collector;
    manifest.host = std::move(facts);
    manifest.consent = authorized.consent;
    for (const auto& object : objects) manifest.files.push_back({object.relativePath, object.sizeBytes, object.sha256});
    manifest.completion = std::move(completion);
    return manifest;
}
