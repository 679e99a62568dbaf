/*
 * Builds the upload queue by merging four sources in a fixed order: the campaign's captured ids,
 * folders with an upload marker, interrupted uploads and recoverable recordings. snapshot gathers
 * them first, then passes each candidate through one filter that drops uploaded and repeated ids,
 * so the earliest source to offer an id decides its place. Card completions are rebuilt
 * separately, by checking each folder's config.json against the frozen task. The small JSON
 * helpers turn absent or mistyped values into empty results, so an unsuitable field leaves a
 * folder out instead of ending the scan.
 */
#include "DivorMacCore/Upload/UploadQueue.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"
#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Upload/RecoverableCollection.h"
#include "DivorMacCore/Upload/ResumeScan.h"
#include "DivorMacCore/Protocol/SessionCard.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The result points into the given object, which must outlive it. A missing key gives null, which
// the helpers below accept, so lookups can be nested without checks in between.
const json* fieldOf(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string(const json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Only a JSON boolean counts; the text "true" or the number 1 does not.
bool isTrue(const json* value) {
    return value && value->is_boolean() && value->get<bool>();
}

// A JSON number that is not a boolean, finite and whole: 7 and 7.0 give 7.
std::optional<std::int64_t> integerOf(const json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    const double real = value->get<double>();
    // The bound stays just under the int64 limit of about 9.22e18, because converting a larger
    // double is undefined behaviour. A fraction such as 7.5 fails the trunc test.
    if (!std::isfinite(real) || std::trunc(real) != real || std::fabs(real) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(real);
}

std::map<std::string, std::string> stringMap(const json* value) {
    std::map<std::string, std::string> map;
    if (!value || !value->is_object()) return map;
    for (const auto& [key, element] : value->items()) {
        // Entries are dropped one by one: an unknown label field or a value that is not text is
        // skipped and the rest of the map is kept.
        if (labelFieldFromRawValue(key) && element.is_string()) map.emplace(key, element.get<std::string>());
    }
    return map;
}

// Internet date-time to the second, or with fractional seconds.
std::optional<CardCompletion::Date> parsedDate(const json* value) {
    const auto text = string(value);
    if (!text) return std::nullopt;
    return DateText::parseISO8601(*text);
}

fs::file_time_type modificationDate(const fs::path& folder) {
    std::error_code error;
    const auto modified = fs::last_write_time(folder, error);
    // A folder whose time cannot be read sorts as the oldest, which puts it first among the
    // recoverable recordings rather than losing it.
    return error ? fs::file_time_type::min() : modified;
}

bool olderFirst(const RecoverableCollection& a, const RecoverableCollection& b) {
    return modificationDate(a.directory) < modificationDate(b.directory);
}

QueuedCollection resumableItem(const ResumableSession& session) {
    return {session.directory, session.state.collectionID, QueuedCollectionSource::resumable,
            session.state.confirmedPartCount(), session.state.totalPartCount()};
}

QueuedCollection recoveryItem(const RecoverableCollection& recording) {
    // With both part counts at zero, progressFraction reports 0 for these items.
    return {recording.directory, recording.collectionID, QueuedCollectionSource::legacyRecovery, 0, 0};
}

}  // namespace

std::string_view rawValue(QueuedCollectionSource source) {
    switch (source) {
    case QueuedCollectionSource::captured: return "captured";
    case QueuedCollectionSource::resumable: return "resumable";
    case QueuedCollectionSource::legacyRecovery: return "legacyRecovery";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "captured";
}

std::optional<QueuedCollectionSource> queuedCollectionSourceFromRawValue(std::string_view text) {
    // Compares against rawValue so the spellings live in one place. A new source must be added to
    // this list as well, or its text will not be recognised.
    for (auto source : {QueuedCollectionSource::captured, QueuedCollectionSource::resumable,
                        QueuedCollectionSource::legacyRecovery}) {
        if (rawValue(source) == text) return source;
    }
    return std::nullopt;
}

double QueuedCollection::progressFraction() const {
    // Dividing 0 by 0 would give NaN, which clamp passes through unchanged. Otherwise 3 of 12
    // parts gives 0.25, and 15 of 12 is held at 1.
    if (totalParts <= 0) return 0;
    return std::clamp(static_cast<double>(confirmedParts) / static_cast<double>(totalParts), 0.0, 1.0);
}

namespace UploadQueueScanner {

std::vector<MarkedSession> markedSessions(const fs::path& dataRoot, const std::string& gazeProfileID) {
    const auto entries = SessionFolderListing::visibleEntries(dataRoot / "sessions" / "");
    // A folder that cannot be listed looks the same as one without markers here; snapshot reports
    // the failure separately in sessionsUnreadable.
    if (!entries) return {};
    std::vector<MarkedSession> marked;
    for (const auto& entry : *entries) {
        // `load` already requires the current schema and the folder's own id.
        auto marker = PendingUploadMarker::load(entry);
        if (!marker || marker->gazeProfileID != gazeProfileID) continue;
        // The id is about to name the upload's server paths.
        if (!CollectionSessionIdentity::isSafePathComponent(marker->collectionID)) continue;
        marked.push_back(MarkedSession{entry, std::move(*marker)});
    }
    // Stable, so sessions captured at the same time keep their listing order.
    std::stable_sort(marked.begin(), marked.end(), [](const MarkedSession& a, const MarkedSession& b) {
        return a.marker.capturedAt < b.marker.capturedAt;
    });
    return marked;
}

std::vector<std::string> discoveredCapturedCollectionIDs(const fs::path& dataRoot, const std::string& gazeProfileID) {
    std::vector<std::string> ids;
    // Whether the folder is complete is not checked here; snapshot does that with
    // isLocallyComplete before it queues a marked folder.
    for (const auto& session : markedSessions(dataRoot, gazeProfileID)) ids.push_back(session.marker.collectionID);
    return ids;
}

bool isLocallyComplete(const fs::path& directory, const std::string& collectionID) {
    std::error_code error;
    for (const char* name : {"video.mp4", "labels.csv", "config.json"}) {
        // symlink_status does not follow links, so this tests only that an entry of that name
        // exists. Links and non-regular files are refused later, when openArtifact opens the file
        // for planning.
        if (!fs::exists(fs::symlink_status(directory / name, error))) return false;
    }
    const auto config = SessionFolderListing::readObject(directory / "config.json");
    if (!config) return false;
    // A missing field gives an empty optional, which equals no text, so an incomplete
    // configuration fails. Matching session_id keeps a folder copied or renamed from another
    // session from being queued under the wrong id.
    return string(fieldOf(*config, "session_id")) == collectionID &&
           string(fieldOf(*config, "status")) == std::optional<std::string>("complete") &&
           isTrue(fieldOf(*config, "training_ready"));
}

UploadQueueSnapshot snapshot(const fs::path& dataRoot, const CollectionCampaign& campaign) {
    const auto sessions = dataRoot / "sessions" / "";

    std::vector<ResumableSession> resumable;
    std::map<std::string, const ResumableSession*> resumableByID;
    for (auto& session : ResumeScanner::resumableSessions(dataRoot)) {
        // Interrupted uploads of other gaze profiles are left out here, so no later step can look
        // them up or offer them.
        if (session.state.gazeProfileID == campaign.gazeProfileID) resumable.push_back(std::move(session));
    }
    // The map holds pointers into resumable, so it is filled only after the vector has stopped
    // growing; a later push_back could move the elements. When two sessions share an id, emplace
    // keeps the first.
    for (const auto& session : resumable) resumableByID.emplace(session.state.collectionID, &session);

    auto recoverable = RecoverableCollectionScanner::candidates(dataRoot);
    std::map<std::string, const RecoverableCollection*> recoverableByID;
    for (const auto& recording : recoverable) recoverableByID.emplace(recording.collectionID, &recording);

    const std::set<std::string> uploaded(campaign.completedCollectionIDs.begin(),
                                         campaign.completedCollectionIDs.end());
    const auto marked = markedSessions(dataRoot, campaign.gazeProfileID);

    std::vector<QueuedCollection> pending;
    std::set<std::string> seen;
    // An id enters pending the first time it is offered and later offers are ignored. One found as
    // a campaign capture and again in the recovery scan therefore keeps its campaign position and
    // the source chosen there.
    const auto offer = [&](QueuedCollection item) {
        if (uploaded.contains(item.collectionID)) return;
        if (seen.insert(item.collectionID).second) pending.push_back(std::move(item));
    };

    for (const auto& id : campaign.capturedCollectionIDs) {
        if (uploaded.contains(id)) continue;
        // An interrupted upload is preferred even when the folder is also complete, so the item
        // carries its confirmed part count. A recoverable recording comes next, and a plain
        // captured folder last.
        if (const auto found = resumableByID.find(id); found != resumableByID.end()) {
            offer(resumableItem(*found->second));
        } else if (const auto recording = recoverableByID.find(id); recording != recoverableByID.end()) {
            offer(recoveryItem(*recording->second));
        } else if (CollectionSessionIdentity::isSafePathComponent(id)) {
            // The campaign's ids come from a record on disk; only one that
            // stays a single folder inside `sessions` may name a folder.
            const auto folder = sessions / id / "";
            if (isLocallyComplete(folder, id)) offer({folder, id, QueuedCollectionSource::captured, 0, 0});
        }
    }

    for (const auto& [folder, marker] : marked) {
        const auto& id = marker.collectionID;
        if (const auto found = resumableByID.find(id); found != resumableByID.end()) {
            offer(resumableItem(*found->second));
        } else if (isLocallyComplete(folder, id)) {
            offer({folder, id, QueuedCollectionSource::captured, 0, 0});
        }
    }

    // Sorts a copy, because resumableByID points at positions in the original and reordering those
    // would make an id lead to another session.
    auto oldestUpdateFirst = resumable;
    std::stable_sort(oldestUpdateFirst.begin(), oldestUpdateFirst.end(),
                     [](const ResumableSession& a, const ResumableSession& b) { return a.updatedAt() < b.updatedAt(); });
    for (const auto& session : oldestUpdateFirst) offer(resumableItem(session));

    // Sorting in place is possible here only because recoverableByID is not used after this point;
    // its pointers would now lead to other recordings.
    std::stable_sort(recoverable.begin(), recoverable.end(), olderFirst);
    for (const auto& recording : recoverable) offer(recoveryItem(recording));

    int localCount = 0;
    if (campaign.task) {
        localCount = campaign.localCollectionCount();
    } else {
        // Without a task the count is the union of all ids known locally, each counted once and
        // capped at requiredSessionCount. Completed {a, b}, captured {b, c} and marked {c, d} give
        // 4 before the cap.
        std::set<std::string> local(campaign.completedCollectionIDs.begin(), campaign.completedCollectionIDs.end());
        local.insert(campaign.capturedCollectionIDs.begin(), campaign.capturedCollectionIDs.end());
        for (const auto& session : marked) local.insert(session.marker.collectionID);
        for (const auto& item : pending) local.insert(item.collectionID);
        localCount = std::min(static_cast<int>(local.size()), CollectionCampaign::requiredSessionCount);
    }
    // pending is moved out last, after the local count has read its ids.
    return UploadQueueSnapshot{localCount, campaign.completedCount(), std::move(pending),
                               SessionFolderListing::list(sessions).failure};
}

std::vector<CardCompletion> recoveredCardCompletions(const fs::path& dataRoot, const CollectionCampaign& campaign) {
    // The task is what each folder is compared with, so without one nothing can be proved.
    if (!campaign.task) return {};
    const auto entries = SessionFolderListing::visibleEntries(dataRoot / "sessions" / "");
    if (!entries) return {};
    std::vector<CardCompletion> completions;
    for (const auto& entry : *entries) {
        // Completions are not merged by card: two qualifying folders for the same card both
        // appear, ordered by when they ended.
        if (auto completion = recoveredCardCompletion(entry, *campaign.task)) completions.push_back(*completion);
    }
    std::stable_sort(completions.begin(), completions.end(),
                     [](const CardCompletion& a, const CardCompletion& b) { return a.endedAt < b.endedAt; });
    return completions;
}

std::optional<CardCompletion> recoveredCardCompletion(const fs::path& folder, const SessionTaskSnapshot& frozen) {
    const auto config = SessionFolderListing::readObject(folder / "config.json");
    if (!config) return std::nullopt;
    const auto name = SessionFolderListing::folderName(folder);
    // The configuration must name the folder it lies in, so one copied into another folder proves
    // nothing there.
    if (string(fieldOf(*config, "session_id")) != name) return std::nullopt;
    if (string(fieldOf(*config, "status")) != std::optional<std::string>("complete")) return std::nullopt;
    if (!isTrue(fieldOf(*config, "training_ready"))) return std::nullopt;
    const auto* task = fieldOf(*config, "task");
    if (!task || !task->is_object()) return std::nullopt;
    if (string(fieldOf(*task, "outcome")) != std::optional<std::string>("completed")) return std::nullopt;
    if (!isTrue(fieldOf(*task, "target_acknowledged"))) return std::nullopt;
    // This and the next four checks tie the folder to the frozen task: participant, rotation slot,
    // batch, plan version and campaign. A single difference rejects it, so a recording made under
    // another assignment cannot complete a card of this one.
    if (integerOf(fieldOf(*task, "participant_no")) != frozen.participantNo) return std::nullopt;
    if (integerOf(fieldOf(*task, "rotation_slot")) != frozen.rotationSlot) return std::nullopt;
    if (string(fieldOf(*task, "batch")) != frozen.batch) return std::nullopt;
    if (string(fieldOf(*task, "plan_version")) != frozen.planVersion) return std::nullopt;
    if (string(fieldOf(*task, "campaign")) != frozen.campaign) return std::nullopt;
    const auto sessionCode = string(fieldOf(*task, "session_code"));
    // The session code must be one of the cards the frozen task lists, even when the rest of the
    // task matches.
    if (!sessionCode || std::find(frozen.cards.begin(), frozen.cards.end(), *sessionCode) == frozen.cards.end()) {
        return std::nullopt;
    }
    const auto attempt = integerOf(fieldOf(*task, "attempt"));
    // Attempts count from 1. A value written as 2.0 is accepted as 2, while 0, 1.5 and text are
    // refused.
    if (!attempt || *attempt < 1) return std::nullopt;
    const auto timeZone = string(fieldOf(*task, "timezone"));
    if (!timeZone || timeZone->empty()) return std::nullopt;
    const auto calendarDate = string(fieldOf(*task, "calendar_date"));
    if (!calendarDate || calendarDate->empty()) return std::nullopt;
    // The times are read from the top level of the configuration, unlike the time zone and
    // calendar date, which are in its task object. An unparsable time rejects the folder, since
    // recoveredCardCompletions sorts by the end.
    const auto startedAt = parsedDate(fieldOf(*config, "start_time"));
    if (!startedAt) return std::nullopt;
    const auto endedAt = parsedDate(fieldOf(*config, "end_time"));
    if (!endedAt) return std::nullopt;
    // The two label maps are the lenient part: a missing target or actual becomes an empty map and
    // does not reject the completion.
    return CardCompletion(*sessionCode, *attempt, name, *startedAt, *endedAt, *timeZone, *calendarDate,
                          stringMap(fieldOf(*task, "target")), stringMap(fieldOf(*task, "actual")));
}

}  // namespace UploadQueueScanner

namespace UploadQueueQuitPolicy {

UploadQueueQuitAction action(int pendingCount) {
    // Zero and negative counts both quit without asking.
    return pendingCount > 0 ? UploadQueueQuitAction::askUser : UploadQueueQuitAction::quitImmediately;
}

}  // namespace UploadQueueQuitPolicy
