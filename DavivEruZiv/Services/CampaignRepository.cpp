#include "DavivEruZiv/Services/CampaignRepository.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DivorMacCore/Campaign/CampaignWriteMerge.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Foundation/SystemRandom.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UnreadableUploadRecord.h"
#include "DivorMacCore/Upload/RecoverableCollection.h"
#include "DivorMacCore/Upload/ResumeScan.h"
#include "DivorMacCore/Upload/UploadQueue.h"

namespace {

std::string conflictText(CampaignIdentityConflict::Case value) {
    switch (value) {
    case CampaignIdentityConflict::Case::profile: return "campaign identity conflict: profile";
    case CampaignIdentityConflict::Case::task: return "campaign identity conflict: task";
    case CampaignIdentityConflict::Case::taskAbsent: return "campaign identity conflict: no task in the answer";
    }
    return "campaign identity conflict";
}

[[noreturn]] void conflict(CampaignIdentityConflict::Case value) { throw CampaignIdentityConflict(value); }

std::vector<std::string> requiredAcknowledgementIDs(const ConsentPolicy& policy) {
    std::vector<std::string> ids;
    for (const auto& acknowledgement : policy.requiredAcknowledgements()) ids.push_back(acknowledgement.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::map<std::string, std::string> rawKeyed(const LabelValues& values) {
    std::map<std::string, std::string> keyed;
    for (const auto& [field, text] : values) keyed.emplace(rawValue(field), text);
    return keyed;
}

// Whether the folder's upload record shows that the server holds the
// recording: it verified the files (remote_verified) or called them
// training-ready. From then on the server has heard of the collection, and a
// claim that hands out its card again is the server's own word. A record that
// cannot be read, for whatever reason, shows nothing of the kind: the
// recording keeps awaiting its upload, the answer that never takes a card
// from a recording the server may not hold.
bool reachedServer(const CampaignRepository::UploadRecordReader& read, const std::filesystem::path& folder,
                   const std::string& collectionID) {
    try {
        const std::optional<PersistedUploadState> record = read(folder);
        return record && record->collectionID == collectionID &&
               (record->state == UploadState::remoteVerified || record->state == UploadState::trainingReady);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

CampaignIdentityConflict::CampaignIdentityConflict(Case valueCase)
    : std::runtime_error(conflictText(valueCase)), value(valueCase) {}

CampaignRepository::CampaignRepository(std::filesystem::path dataRoot, std::shared_ptr<CollectionCampaignStoring> store,
                                       Clock now, RandomSource random, UploadRecordReader readUploadRecord)
    : dataRoot_(std::move(dataRoot)),
      store_(std::move(store)),
      now_(std::move(now)),
      random_(std::move(random)),
      readUploadRecord_(std::move(readUploadRecord)) {}

CampaignRepository::RandomSource CampaignRepository::defaultRandomSource() { return &SystemRandom::next64; }

CampaignRepository::UploadRecordReader CampaignRepository::defaultUploadRecordReader() {
    return [](const std::filesystem::path& sessionDirectory) { return PersistedUploadState::load(sessionDirectory); };
}

void CampaignRepository::replace(const CollectionCampaign& campaign) {
    setAsideRecordLeftInStore("written over");
    CollectionCampaign writing = campaign;
    keepWhatAnotherWriterSaved(writing);
    store_->save(writing);
    value_ = std::move(writing);
}

void CampaignRepository::keepWhatAnotherWriterSaved(CollectionCampaign& writing) const {
    std::optional<CollectionCampaign> stored;
    try {
        stored = store_->load();
    } catch (const std::exception& error) {
        // A record that can never be read holds nothing to lose: the save
        // meets the store as it always has. One that may read later may hold
        // another writer's recordings, and is not written over unseen.
        if (!CollectionTokenStoreError::isUnreadableForGood(error)) throw;
        return;
    }
    const std::string location = store_->describesLocation();
    CampaignWriteMerge::Kept kept;
    try {
        kept = CampaignWriteMerge::keepSavedElsewhere(writing, stored, value_, location);
    } catch (const CampaignRemovedElsewhereError& removed) {
        Log::app(Log::escaped(removed.what()));
        throw;
    }
    if (!kept.any()) return;
    const auto counted = [](int count, const char* one, const char* many) {
        return std::to_string(count) + " " + (count == 1 ? one : many);
    };
    std::string line = "campaign record " + Log::escaped(location) + " holds ";
    if (kept.recordings > 0) {
        line += counted(kept.recordings, "recording", "recordings") + " saved since it was read here";
    }
    if (kept.archived > 0) {
        line += std::string(kept.recordings > 0 ? " and " : "") + counted(kept.archived, "attempt", "attempts") +
                " archived there";
    }
    Log::app(line + (kept.recordings + kept.archived == 1 ? "; it is kept" : "; they are kept"));
}

void CampaignRepository::setAsideRecordLeftInStore(const std::string& then) {
    if (!unreadableLeftInStore_) return;
    unreadableLeftInStore_ = false;
    const std::string location = store_->describesLocation();
    try {
        const std::string setAsideAt = store_->setAsideUnreadable();
        Log::app("campaign record " + Log::escaped(location) + " set aside as " + Log::escaped(setAsideAt));
    } catch (const std::exception& failure) {
        Log::app("campaign record " + Log::escaped(location) + " still cannot be set aside (" +
                 Log::escaped(failure.what()) + "); " + then);
    }
}

void CampaignRepository::load() {
    try {
        value_ = store_->load();
        unreadableLeftInStore_ = false;
    } catch (const CollectionTokenStoreError& error) {
        const auto* unreadable = std::get_if<CollectionTokenStoreError::Unreadable>(&error.value);
        // A refusal of the keychain or a failed read may pass; only a record
        // that was read and cannot be understood, or that is no file a store
        // reads, is certain to fail at every start.
        if (!unreadable || unreadable->mayPass) throw;
        const std::string location = store_->describesLocation();
        value_.reset();
        try {
            const std::string setAsideAt = store_->setAsideUnreadable();
            unreadableLeftInStore_ = false;
            Log::app("campaign record " + Log::escaped(location) + " cannot be read (" +
                     Log::escaped(unreadable->detail) + "); set aside as " + Log::escaped(setAsideAt) +
                     ", rebuilt at the next sign-in from the claim and the session folders");
        } catch (const std::exception& failure) {
            // Whatever keeps the record where it is must not keep the
            // participant out: the sign-in opens as after a sign-out.
            unreadableLeftInStore_ = true;
            Log::app("campaign record " + Log::escaped(location) + " cannot be read (" +
                     Log::escaped(unreadable->detail) + ") and cannot be set aside (" + Log::escaped(failure.what()) +
                     "); rebuilt at the next sign-in from the claim and the session folders");
        }
    }
}

void CampaignRepository::setAsideUndecodableUploadRecords() {
    if (!value_) return;
    const std::set<std::string> completed(value_->completedCollectionIDs.begin(),
                                          value_->completedCollectionIDs.end());
    for (const auto& session : UploadQueueScanner::markedSessions(dataRoot_, value_->gazeProfileID)) {
        if (completed.contains(session.marker.collectionID)) continue;
        UnreadableUploadRecord::setAsideIn(
            session.directory, [](const std::string& line) { Log::app(line); }, ", its upload starts afresh",
            readUploadRecord_);
    }
}

void CampaignRepository::reconcile() {
    if (!value_) return;
    CollectionCampaign campaign = *value_;
    mergeDurableLocalState(campaign);
    if (!campaign.task) {
        // A campaign from before task cards: its unfinished uploads and the
        // failed recordings a recovery can still promote count as captured.
        std::vector<ResumableSession> resumable;
        for (auto& session : ResumeScanner::resumableSessions(dataRoot_)) {
            if (session.state.gazeProfileID == campaign.gazeProfileID) resumable.push_back(std::move(session));
        }
        std::stable_sort(resumable.begin(), resumable.end(),
                         [](const ResumableSession& left, const ResumableSession& right) {
                             return left.updatedAt() < right.updatedAt();
                         });
        std::vector<std::string> ids;
        for (const auto& session : resumable) ids.push_back(session.collectionID());
        campaign.mergeCaptured(ids);

        ids.clear();
        for (const auto& candidate : RecoverableCollectionScanner::candidates(dataRoot_)) {
            ids.push_back(candidate.collectionID);
        }
        campaign.mergeCaptured(ids);
    }
    if (campaign != *value_) replace(campaign);
}

void CampaignRepository::mergeDurableLocalState(CollectionCampaign& campaign) const {
    const auto trainingReady = ResumeScanner::trainingReadyCollectionIDs(dataRoot_, campaign.gazeProfileID);
    if (!campaign.task) {
        campaign.mergeCaptured(UploadQueueScanner::discoveredCapturedCollectionIDs(dataRoot_, campaign.gazeProfileID));
        campaign.mergeCompleted(trainingReady);
        return;
    }
    const auto recovered = UploadQueueScanner::recoveredCardCompletions(dataRoot_, campaign);
    for (const auto& completion : recovered) campaign.recordCardCompletion(completion);
    // A verified upload counts only when its card completion could be
    // recovered for this task.
    std::vector<std::string> completed;
    for (const auto& id : trainingReady) {
        const bool recoveredHere = std::any_of(recovered.begin(), recovered.end(), [&](const CardCompletion& completion) {
            return completion.collectionID == id;
        });
        if (recoveredHere) completed.push_back(id);
    }
    campaign.mergeCompleted(completed);
}

void CampaignRepository::validateClaim(const CollectionToken& token, const PendingCollectionSession& pending) {
    if (!value_) return;
    // Exact text: a label that differs only in letter case is another profile.
    if (value_->maskedLabel != token.maskedLabel || value_->gazeProfileID != pending.gazeProfileID) {
        conflict(CampaignIdentityConflict::Case::profile);
    }
    if (!pending.task) {
        if (value_->task) conflict(CampaignIdentityConflict::Case::task);
        return;
    }
    const SessionTaskSnapshot& task = *pending.task;
    if (!value_->canAdopt(task)) {
        if (!value_->task) conflict(CampaignIdentityConflict::Case::task);
        CollectionCampaign repaired = *value_;
        if (!repaired.migrateLegacyAutoAdvance(task)) conflict(CampaignIdentityConflict::Case::task);
        mergeDurableLocalState(repaired);
        replace(repaired);
    }
    CollectionCampaign trial = *value_;
    if (!adoptBesideAwaitedRecordings(trial, task, pending.collectionID)) conflict(CampaignIdentityConflict::Case::task);
}

void CampaignRepository::remember(const AuthorizedCollectionSession& authorized, const CollectionToken& token,
                                  const std::string& email, const std::optional<ConsentDecision>& decision,
                                  const std::optional<SessionTaskSnapshot>& task, std::uint64_t seed) {
    const ConsentPolicy& policy = authorized.policy;
    std::optional<CollectionCampaign> working;
    if (!value_) {
        if (email.empty()) throw RuntimeError("confirmed email unavailable");
        working.emplace(email, token.maskedLabel, authorized.gazeProfileID, policy.version(), policy.hash,
                        decision ? decision->retentionOptionID : authorized.consent.retentionOptionID,
                        decision ? decision->acknowledgedPoints : requiredAcknowledgementIDs(policy),
                        decision ? decision->signerName : std::string(),
                        decision ? decision->signaturePNGBase64 : std::string());
    } else {
        working = *value_;
        CollectionCampaign& campaign = *working;
        if (campaign.gazeProfileID != authorized.gazeProfileID || campaign.maskedLabel != token.maskedLabel) {
            conflict(CampaignIdentityConflict::Case::profile);
        }
        if (decision) {
            campaign.updateConsent(policy, *decision);
        } else if (campaign.policyVersion != policy.version() || campaign.policyHash != policy.hash ||
                   campaign.retentionOptionID != authorized.consent.retentionOptionID) {
            // The server holds another consent than the one signed here: the
            // old signature must not stand for it.
            campaign.policyVersion = policy.version();
            campaign.policyHash = policy.hash;
            campaign.retentionOptionID = authorized.consent.retentionOptionID;
            campaign.acknowledgementIDs = requiredAcknowledgementIDs(policy);
            campaign.signerName.clear();
            campaign.signaturePNGBase64.clear();
        }
    }
    CollectionCampaign& campaign = *working;
    if (!campaign.lastSeed) campaign.lastSeed = seed;
    if (task) {
        // Adopted again after the merge: what the folders prove may
        // contradict the new task.
        if (!adoptBesideAwaitedRecordings(campaign, *task, authorized.collectionID)) {
            conflict(CampaignIdentityConflict::Case::task);
        }
        mergeDurableLocalState(campaign);
        if (!adoptBesideAwaitedRecordings(campaign, *task, authorized.collectionID)) {
            conflict(CampaignIdentityConflict::Case::task);
        }
    } else {
        mergeDurableLocalState(campaign);
    }
    replace(campaign);
}

void CampaignRepository::recordCaptured(const std::string& collectionID, const std::filesystem::path& directory,
                                        const SessionTaskSnapshot& task, const SessionTaskRecord& record,
                                        std::optional<std::chrono::system_clock::time_point> startedAt,
                                        std::chrono::system_clock::time_point endedAt) {
    if (!value_ || !value_->task || record.snapshot != task) {
        throw RuntimeError("formal collection completed without its frozen task snapshot");
    }
    // The marker goes first: should the campaign not be saved, the upload
    // queue still finds the session from the disk alone.
    PendingUploadMarker(collectionID, value_->gazeProfileID, DateText::iso8601(now_())).save(directory);

    const CardCompletion completion(task.sessionCode, task.attempt, collectionID,
                                    startedAt.value_or(record.confirmedAt), endedAt, record.timeZoneIdentifier,
                                    record.calendarDate, rawKeyed(record.target), rawKeyed(record.actual));
    CollectionCampaign campaign = *value_;
    campaign.recordCardCompletion(completion);
    replace(campaign);
}

void CampaignRepository::recordUploaded(const std::string& collectionID) {
    if (!value_) return;
    CollectionCampaign campaign = *value_;
    campaign.recordCompleted(collectionID);
    campaign.mergeCompleted(ResumeScanner::trainingReadyCollectionIDs(dataRoot_, campaign.gazeProfileID));
    replace(campaign);
}

std::vector<std::string> CampaignRepository::awaitingUpload(const CollectionCampaign& campaign) const {
    const std::set<std::string> completed(campaign.completedCollectionIDs.begin(),
                                          campaign.completedCollectionIDs.end());
    std::vector<std::string> waiting;
    for (const auto& session : UploadQueueScanner::markedSessions(dataRoot_, campaign.gazeProfileID)) {
        const std::string& id = session.marker.collectionID;
        if (!completed.contains(id) && !reachedServer(readUploadRecord_, session.directory, id)) waiting.push_back(id);
    }
    return waiting;
}

std::vector<CardCompletion> CampaignRepository::standingFor(const CollectionCampaign& campaign,
                                                           const SessionTaskSnapshot& task,
                                                           const std::string& claimedCollectionID) const {
    const std::vector<std::string> waiting = awaitingUpload(campaign);
    std::vector<CardCompletion> standing;
    std::copy_if(campaign.cardCompletions.begin(), campaign.cardCompletions.end(), std::back_inserter(standing),
                 [&](const CardCompletion& completion) {
                     return completion.sessionCode == task.sessionCode && completion.attempt == task.attempt &&
                            completion.collectionID != claimedCollectionID &&
                            std::find(waiting.begin(), waiting.end(), completion.collectionID) != waiting.end();
                 });
    return standing;
}

bool CampaignRepository::adoptBesideAwaitedRecordings(CollectionCampaign& campaign, const SessionTaskSnapshot& task,
                                                      const std::string& collectionID) const {
    if (campaign.adopt(task, collectionID)) return true;
    // A recording made while the server could not be reached, then signed
    // out of, never reached the server, which hands out its card and attempt
    // again under a new collection. The recording stands for that card and
    // uploads under its own collection; the claim's collection goes unused.
    // Any other contradiction is the server's answer really changing.
    const std::vector<CardCompletion> setAside = standingFor(campaign, task, collectionID);
    if (setAside.empty()) return false;
    CollectionCampaign trial = campaign;
    std::erase_if(trial.cardCompletions, [&](const CardCompletion& completion) {
        return std::any_of(setAside.begin(), setAside.end(), [&](const CardCompletion& aside) {
            return aside.sessionCode == completion.sessionCode && aside.attempt == completion.attempt &&
                   aside.collectionID == completion.collectionID;
        });
    });
    if (!trial.adopt(task, collectionID)) return false;
    for (const auto& completion : setAside) trial.recordCardCompletion(completion);
    campaign = std::move(trial);
    return true;
}

bool CampaignRepository::recordingAwaitsUploadFor(const SessionTaskSnapshot& task,
                                                  const std::string& claimedCollectionID) const {
    return value_ && !standingFor(*value_, task, claimedCollectionID).empty();
}

void CampaignRepository::forget() {
    setAsideRecordLeftInStore("cleared");
    store_->clear();
    value_.reset();
}

void CampaignRepository::forget(CollectionTokenStoring& tokenStore) {
    // A sign-out leaves no copy of the participant's record: one that could
    // not be read and is still in the store goes with the rest rather than
    // being set aside.
    CollectionIdentitySession::clearLocalIdentity(*store_, tokenStore);
    unreadableLeftInStore_ = false;
    value_.reset();
}

std::pair<CollectionConfig, CollectionPlan> CampaignRepository::nextPlan(const CollectionConfig& config) {
    if (!value_) throw RuntimeError("no saved campaign");
    CollectionCampaign campaign = *value_;
    CollectionConfig planned = config;
    planned.randomSeed = campaign.nextSeed(random_);
    CollectionPlan plan = TargetGenerator(planned).buildPlan();
    if (plan.frames.empty()) throw RuntimeError("No target timeline generated.");
    replace(campaign);
    return {std::move(planned), std::move(plan)};
}
