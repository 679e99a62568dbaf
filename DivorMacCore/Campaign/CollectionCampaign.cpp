/*
 * Holds one participant's campaign: the consent given, the task, the last seed, and the
 * collections captured, completed and archived. Ids are matched as composed Unicode text.
 * Recording a completion also captures its collection, and a newer attempt moves the older ones
 * from cardCompletions to the archive, from which nothing here takes them back. With a task,
 * progress is counted over the cards of its plan; without one, over distinct ids up to
 * requiredSessionCount. The methods change the object in memory only, and toJSON and fromJSON
 * carry it to and from storage.
 */
#include "DivorMacCore/Campaign/CollectionCampaign.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/Campaign/TaskSchedule.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"
#include "DivorMacCore/Foundation/WireJSON.h"

namespace {

using json = nlohmann::json;

bool isASCII(std::string_view text) {
    // Where char is signed, a byte from 0x80 up is negative and would pass the comparison without
    // the cast.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Identifiers compare as Unicode text: canonically equivalent spellings are
// one identifier, and order is the code-point order of the composed form
// (for ASCII, plain byte order).
std::string composed(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Bytes that are not UTF-8 would all read as U+FFFD and so as one
    // another; such a text only ever equals itself.
    std::string roundTrip;
    unicode.toUTF8String(roundTrip);
    if (roundTrip != text) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Without the normalizer the text stands for itself, so matching falls back to bytes instead
    // of failing.
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString normalised = nfc->normalize(unicode, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string result;
    normalised.toUTF8String(result);
    return result;
}

// Decides the cheap cases first, since composing converts the text to UTF-16 and back. U+00E9 and
// "e" followed by U+0301 differ in bytes but compose to the same text, so they are equal.
bool sameText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two ASCII texts are their own composed forms.
    if (isASCII(a) && isASCII(b)) return false;
    return composed(a) == composed(b);
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return sameText(entry, text); });
}

// Each entry is composed once, not at every comparison.
void sortAscending(std::vector<std::string>& list) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(list.size());
    // std::move is only a cast here: the entry is moved from inside the pair's construction, after
    // composed() has returned its own copy.
    for (auto& entry : list) keyed.emplace_back(composed(entry), std::move(entry));
    // Stable, so equivalent ids spelled in different bytes keep their given order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) list[i] = std::move(keyed[i].second);
}

// Appends each non-empty id that `list` does not hold yet, in order, once;
// true when one was appended. A merge of many ids costs what they are, not
// their number times the list's.
bool appendNew(std::vector<std::string>& list, const std::vector<std::string>& ids) {
    std::set<std::string> held;
    for (const auto& entry : list) held.insert(composed(entry));
    bool appended = false;
    for (const auto& id : ids) {
        // insert() tests and remembers in one step, which also catches repeats within `ids`: a
        // list of a, given b, an empty id, a and b, becomes a, b.
        if (id.empty() || !held.insert(composed(id)).second) continue;
        list.push_back(id);
        appended = true;
    }
    return appended;
}

// Of several equivalent spellings the first one stays, and the order of the rest is kept.
std::vector<std::string> withoutRepeats(const std::vector<std::string>& list, bool dropEmpty) {
    std::vector<std::string> kept;
    for (const auto& entry : list) {
        if (dropEmpty && entry.empty()) continue;
        if (!contains(kept, entry)) kept.push_back(entry);
    }
    return kept;
}

// Unicode's default lower-case mapping, whatever the process locale.
std::string lowerCased(std::string_view text) {
    std::string result;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(result);
    return result;
}

// Captured ids keep the order in which they were recorded; completed ids, below, are sorted.
std::vector<std::string> normalisedCaptured(const std::vector<std::string>& ids) { return withoutRepeats(ids, true); }

std::vector<std::string> normalisedCompleted(const std::vector<std::string>& ids) {
    std::vector<std::string> kept = withoutRepeats(ids, false);
    // Sorted so that the same ids arriving in another order give the same list.
    sortAscending(kept);
    return kept;
}

void sortByEnd(std::vector<CardCompletion>& completions) {
    // Stable, so completions that end at the same moment stay in the order they were added.
    std::stable_sort(completions.begin(), completions.end(),
                     [](const CardCompletion& a, const CardCompletion& b) { return a.endedAt < b.endedAt; });
}

// Counts the union of both lists: a, b and b, c give 3.
int distinctCount(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::set<std::string> distinct;
    for (const auto& id : a) distinct.insert(composed(id));
    for (const auto& id : b) distinct.insert(composed(id));
    return static_cast<int>(distinct.size());
}

std::vector<CardCompletion> completionsMember(const json& object, std::string_view key) {
    // A missing member reads as no completions and does not fail the load.
    if (WireJSON::member(object, key) == nullptr) return {};
    return WireJSON::requiredArray<CardCompletion>(object, key, CardCompletion::fromJSON);
}

json completionsJSON(const std::vector<CardCompletion>& completions) {
    json array = json::array();
    for (const auto& completion : completions) array.push_back(completion.toJSON());
    return array;
}

}  // namespace

std::string CollectionCampaign::normalisedEmail(std::string_view email) {
    return lowerCased(UserPerceivedText::trimmingWhitespaceAndNewlines(email));
}

// Brings the members into the form the other methods rely on: the email trimmed and lower-cased,
// captured and completed ids without repeats, completed ids and acknowledgements sorted. Card
// completions are taken in the order given and are not sorted until the next one is added.
CollectionCampaign::CollectionCampaign(std::string email_, std::string maskedLabel_, std::string gazeProfileID_,
                                       std::string policyVersion_, std::string policyHash_,
                                       std::string retentionOptionID_, std::vector<std::string> acknowledgementIDs_,
                                       std::string signerName_, std::string signaturePNGBase64_,
                                       std::vector<std::string> capturedCollectionIDs_,
                                       std::vector<std::string> completedCollectionIDs_,
                                       std::optional<std::uint64_t> lastSeed_, std::optional<SessionTaskSnapshot> task_,
                                       std::vector<CardCompletion> cardCompletions_, bool legacyBatchRepairApplied,
                                       std::vector<CardCompletion> archivedCardCompletions)
    : email(CollectionCampaign::normalisedEmail(email_)),
      maskedLabel(std::move(maskedLabel_)),
      gazeProfileID(std::move(gazeProfileID_)),
      policyVersion(std::move(policyVersion_)),
      policyHash(std::move(policyHash_)),
      retentionOptionID(std::move(retentionOptionID_)),
      acknowledgementIDs(std::move(acknowledgementIDs_)),
      signerName(UserPerceivedText::trimmingWhitespaceAndNewlines(signerName_)),
      signaturePNGBase64(std::move(signaturePNGBase64_)),
      capturedCollectionIDs(normalisedCaptured(capturedCollectionIDs_)),
      completedCollectionIDs(normalisedCompleted(completedCollectionIDs_)),
      lastSeed(lastSeed_),
      task(std::move(task_)),
      cardCompletions(std::move(cardCompletions_)),
      legacyBatchRepairApplied_(legacyBatchRepairApplied),
      archivedCardCompletions_(std::move(archivedCardCompletions)) {
    sortAscending(acknowledgementIDs);
}

// MARK: counting

std::optional<TaskPlan> CollectionCampaign::plan() const {
    if (!task) return std::nullopt;
    return task->plan();
}

int CollectionCampaign::targetSessionCount() const {
    const auto taskPlan = plan();
    // Without a plan the target is the fixed number of sessions.
    return taskPlan ? static_cast<int>(taskPlan->cards.size()) : requiredSessionCount;
}

int CollectionCampaign::completedCardCount() const {
    const auto taskPlan = plan();
    if (!taskPlan) return 0;
    // Goes over the cards, not the completions, so a card recorded in three attempts counts once
    // and a completion of a card outside the plan does not count.
    return static_cast<int>(std::count_if(taskPlan->cards.begin(), taskPlan->cards.end(), [&](const SessionCard& card) {
        return TaskSchedule::latestCompletion(card.code, cardCompletions).has_value();
    }));
}

bool CollectionCampaign::isPlanComplete() const {
    const auto taskPlan = plan();
    // False without a plan, even when isComplete() is true by the count of completed ids.
    return taskPlan && completedCardCount() >= static_cast<int>(taskPlan->cards.size());
}

int CollectionCampaign::completedCount() const {
    const auto taskPlan = plan();
    if (!taskPlan) return std::min(distinctCount(completedCollectionIDs, {}), requiredSessionCount);
    // Only the latest completion of a card counts: an older attempt that the
    // server completed does not make the card complete.
    return static_cast<int>(std::count_if(taskPlan->cards.begin(), taskPlan->cards.end(), [&](const SessionCard& card) {
        // When the latest attempt is not on the completed list, the card counts as recorded but
        // not as completed, and so shows up in pendingUploadCount.
        const auto latest = TaskSchedule::latestCompletion(card.code, cardCompletions);
        return latest && contains(completedCollectionIDs, latest->collectionID);
    }));
}

int CollectionCampaign::localCollectionCount() const {
    if (task) return completedCardCount();
    // Takes both lists because the constructor does not add completed ids to the captured ones; an
    // id on both counts once.
    return std::min(distinctCount(capturedCollectionIDs, completedCollectionIDs), requiredSessionCount);
}

// For a plan of 10 cards with 4 recorded, 3 of them completed, this gives 4 - 3 = 1,
// localRemainingCount gives 6 and remainingCount gives 7.
int CollectionCampaign::pendingUploadCount() const { return std::max(localCollectionCount() - completedCount(), 0); }

int CollectionCampaign::localRemainingCount() const {
    return std::max(targetSessionCount() - localCollectionCount(), 0);
}

int CollectionCampaign::remainingCount() const { return std::max(targetSessionCount() - completedCount(), 0); }

bool CollectionCampaign::canCollectAnotherSession() const {
    if (!task) return localCollectionCount() < requiredSessionCount;
    return completedCardCount() < static_cast<int>(plan()->cards.size());
}

// With a task, the campaign is complete once every card has been recorded here, uploaded or not.
// Without one it takes requiredSessionCount completed ids, so captured sessions alone do not
// finish it.
bool CollectionCampaign::isComplete() const {
    if (!task) return completedCount() >= requiredSessionCount;
    return completedCardCount() >= static_cast<int>(plan()->cards.size());
}

// MARK: recording

void CollectionCampaign::recordCaptured(const std::string& collectionID) {
    if (collectionID.empty() || contains(capturedCollectionIDs, collectionID)) return;
    capturedCollectionIDs.push_back(collectionID);
}

void CollectionCampaign::mergeCaptured(const std::vector<std::string>& collectionIDs) {
    appendNew(capturedCollectionIDs, collectionIDs);
}

void CollectionCampaign::recordCompleted(const std::string& collectionID) {
    if (collectionID.empty()) return;
    // Comes before the check for a known id, so a completed id that was missing from the captured
    // list is added there even when it is already on the completed one.
    recordCaptured(collectionID);
    if (contains(completedCollectionIDs, collectionID)) return;
    completedCollectionIDs.push_back(collectionID);
    sortAscending(completedCollectionIDs);
}

void CollectionCampaign::mergeCompleted(const std::vector<std::string>& collectionIDs) {
    appendNew(capturedCollectionIDs, collectionIDs);
    // The list is sorted again only when something was appended; otherwise its order still holds.
    if (appendNew(completedCollectionIDs, collectionIDs)) sortAscending(completedCollectionIDs);
}

// A second completion of the same collection replaces the first. `completion` must not refer to an
// element of cardCompletions, because the erase below runs before it is copied.
void CollectionCampaign::recordCardCompletion(const CardCompletion& completion) {
    const auto sameCollection = [&](const CardCompletion& entry) {
        return sameText(entry.collectionID, completion.collectionID);
    };
    // An archived attempt was superseded; a late report of it must not make it current again.
    if (std::any_of(archivedCardCompletions_.begin(), archivedCardCompletions_.end(), sameCollection)) return;
    std::erase_if(cardCompletions, sameCollection);
    cardCompletions.push_back(completion);
    sortByEnd(cardCompletions);
    recordCaptured(completion.collectionID);
}

// Returns how many completions were new to the archive, which the write merge reports as
// Kept::archived.
int CollectionCampaign::keepArchived(const std::vector<CardCompletion>& archived) {
    int added = 0;
    for (const CardCompletion& completion : archived) {
        const auto sameCollection = [&](const CardCompletion& entry) {
            return sameText(entry.collectionID, completion.collectionID);
        };
        if (std::any_of(archivedCardCompletions_.begin(), archivedCardCompletions_.end(), sameCollection)) continue;
        archivedCardCompletions_.push_back(completion);
        // A collection belongs either to the current completions or to the archive; left in both,
        // it would still count toward its card.
        std::erase_if(cardCompletions, sameCollection);
        ++added;
    }
    if (added > 0) sortByEnd(archivedCardCompletions_);
    return added;
}

// MARK: planning

std::optional<SessionCard> CollectionCampaign::nextCard(Date now, const date::time_zone* calendar) const {
    const auto taskPlan = plan();
    if (!taskPlan) return std::nullopt;
    // A null `calendar` stands for the schedule's current one.
    return TaskSchedule::nextAvailableCard(*taskPlan, cardCompletions, now,
                                           calendar != nullptr ? *calendar : TaskSchedule::currentCalendar());
}

std::uint64_t CollectionCampaign::nextSeed(const std::function<std::uint64_t()>& random) {
    // Zero and the previous seed are drawn again: with lastSeed 7, draws of 0, 7 and 12 give 12.
    // `random` must in time return something else, or the loop does not end. The campaign has to
    // be saved afterwards for the rule to hold across a restart.
    std::uint64_t value = random();
    while (value == 0 || (lastSeed && value == *lastSeed)) value = random();
    lastSeed = value;
    return value;
}

// MARK: task adoption

bool CollectionCampaign::canAdopt(const SessionTaskSnapshot& newTask) const {
    // A campaign with a task accepts only one of the same frozen identity. One without a task
    // accepts any, but only before the first recording, since ids recorded without a plan belong
    // to no card.
    if (task) return task->agreesWithFrozenIdentity(newTask);
    return capturedCollectionIDs.empty() && completedCollectionIDs.empty() && cardCompletions.empty();
}

bool CollectionCampaign::adopt(const SessionTaskSnapshot& newTask,
                               const std::optional<std::string>& authorizedCollectionID) {
    // Every check below comes before the first change, so a refusal leaves the campaign as it was.
    if (!canAdopt(newTask)) return false;
    // Without an authorized collection the task is simply replaced and no completion moves to the
    // archive.
    if (!authorizedCollectionID) {
        task = newTask;
        return true;
    }
    const std::string& authorized = *authorizedCollectionID;
    if (authorized.empty() || newTask.attempt < 1 || !newTask.card()) return false;
    // An older attempt of a card never replaces a newer one.
    if (task && task->sessionCode == newTask.sessionCode && task->attempt > newTask.attempt) return false;

    std::vector<CardCompletion> sameCard;
    std::copy_if(cardCompletions.begin(), cardCompletions.end(), std::back_inserter(sameCard),
                 [&](const CardCompletion& c) { return c.sessionCode == newTask.sessionCode; });
    // An archived session cannot be resumed, and the new attempt must be above every archived one
    // of its card: with attempt 2 archived, 2 is refused and 3 can pass.
    for (const auto& archived : archivedCardCompletions_) {
        if (sameText(archived.collectionID, authorized)) return false;
        if (archived.sessionCode == newTask.sessionCode && archived.attempt >= newTask.attempt) return false;
    }
    for (const auto& entry : sameCard) {
        // The authorized session itself may only be resumed under its own
        // attempt; any other session of the card must be an older attempt.
        const bool fits = sameText(entry.collectionID, authorized) ? entry.attempt == newTask.attempt
                                                                   : entry.attempt < newTask.attempt;
        if (!fits) return false;
    }

    // With attempts 1 and 2 recorded and attempt 3 authorized, both are archived. If attempt 2
    // itself is resumed, only attempt 1 is archived and 2 stays current.
    std::vector<CardCompletion> superseded;
    std::copy_if(sameCard.begin(), sameCard.end(), std::back_inserter(superseded),
                 [&](const CardCompletion& c) { return c.attempt < newTask.attempt; });
    for (const auto& entry : superseded) {
        const bool alreadyArchived = std::any_of(
            archivedCardCompletions_.begin(), archivedCardCompletions_.end(),
            [&](const CardCompletion& archived) { return sameText(archived.collectionID, entry.collectionID); });
        if (!alreadyArchived) archivedCardCompletions_.push_back(entry);
    }
    sortByEnd(archivedCardCompletions_);
    // `superseded` holds copies, so erasing the originals does not disturb the comparison.
    std::erase_if(cardCompletions, [&](const CardCompletion& c) {
        return std::any_of(superseded.begin(), superseded.end(),
                           [&](const CardCompletion& s) { return sameText(s.collectionID, c.collectionID); });
    });
    task = newTask;
    return true;
}

// Moves the task back to an earlier stage, at most once for a campaign: the flag set here is
// stored with the record. From stage 3 it accepts a task of stage 1 or 2 and refuses stage 3 or
// later, or a stage that cannot be told.
bool CollectionCampaign::migrateLegacyAutoAdvance(const SessionTaskSnapshot& newTask) {
    if (legacyBatchRepairApplied_ || !task) return false;
    if (!task->agreesWithParticipantIdentity(newTask)) return false;
    const auto storedStage = task->stageOrdinal();
    const auto givenStage = newTask.stageOrdinal();
    if (!storedStage || !givenStage || *givenStage >= *storedStage) return false;
    task = newTask;
    // The completions are dropped, not archived; the captured and completed ids stay.
    cardCompletions.clear();
    legacyBatchRepairApplied_ = true;
    return true;
}

// MARK: consent

std::optional<ConsentDecision> CollectionCampaign::reusableDecision(const ConsentPolicy& policy) const {
    // Both must match: a policy whose text changed under the same version has another hash and
    // needs a new consent.
    if (policy.version() != policyVersion || policy.hash != policyHash) return std::nullopt;
    if (!policy.retentionOption(retentionOptionID)) return std::nullopt;
    std::set<std::string> required;
    for (const auto& acknowledgement : policy.requiredAcknowledgements()) required.insert(acknowledgement.id);
    // Compared as sets, so order and repeats do not matter, but one point more or less than the
    // policy requires rules the decision out.
    if (required != std::set<std::string>(acknowledgementIDs.begin(), acknowledgementIDs.end())) return std::nullopt;
    ConsentDecision decision(true, retentionOptionID, acknowledgementIDs, signerName, signaturePNGBase64);
    try {
        ConsentGate::requireAcceptance(decision, policy);
    } catch (const ConsentError&) {
        // The gate has the last word; its refusal means that there is nothing to reuse, not that
        // the caller failed.
        return std::nullopt;
    }
    return decision;
}

void CollectionCampaign::updateConsent(const ConsentPolicy& policy, const ConsentDecision& decision) {
    policyVersion = policy.version();
    policyHash = policy.hash;
    retentionOptionID = decision.retentionOptionID;
    acknowledgementIDs = decision.acknowledgedPoints;
    // The same order as the constructor gives, so the record equals itself after a save and a
    // load.
    sortAscending(acknowledgementIDs);
    // Kept as given, without the constructor's trimming; fromJSON restores it the same way.
    signerName = decision.signerName;
    signaturePNGBase64 = decision.signaturePNGBase64;
}

// MARK: JSON

json CollectionCampaign::toJSON() const {
    json object = json::object();
    object["email"] = email;
    object["maskedLabel"] = maskedLabel;
    object["gazeProfileID"] = gazeProfileID;
    object["policyVersion"] = policyVersion;
    object["policyHash"] = policyHash;
    object["retentionOptionID"] = retentionOptionID;
    object["acknowledgementIDs"] = acknowledgementIDs;
    object["signerName"] = signerName;
    object["signaturePNGBase64"] = signaturePNGBase64;
    object["capturedCollectionIDs"] = capturedCollectionIDs;
    object["completedCollectionIDs"] = completedCollectionIDs;
    // An absent seed or task is left out, and fromJSON reads the missing key as none.
    if (lastSeed) object["lastSeed"] = *lastSeed;
    if (task) object["task"] = task->toJSON();
    object["cardCompletions"] = completionsJSON(cardCompletions);
    object["archivedCardCompletions"] = completionsJSON(archivedCardCompletions_);
    object["legacyBatchRepairApplied"] = legacyBatchRepairApplied_;
    return object;
}

// The email, label, profile, policy, retention option and acknowledgements must be there. The
// other members have defaults, so a record without them still loads.
CollectionCampaign CollectionCampaign::fromJSON(const json& value) {
    const json& object = WireJSON::object(value, "campaign");
    const auto optionalStrings = [&](std::string_view key) {
        return WireJSON::optionalStrings(object, key).value_or(std::vector<std::string>{});
    };
    std::optional<std::uint64_t> lastSeed;
    if (const json* seed = WireJSON::member(object, "lastSeed")) lastSeed = WireJSON::uint64(*seed, "lastSeed");
    std::optional<SessionTaskSnapshot> task;
    if (const json* stored = WireJSON::member(object, "task")) task = SessionTaskSnapshot::fromJSON(*stored);
    bool repairApplied = false;
    if (const json* flag = WireJSON::member(object, "legacyBatchRepairApplied")) {
        repairApplied = WireJSON::boolean(*flag, "legacyBatchRepairApplied");
    }
    // Held apart because the constructor trims the name it is given; the stored spelling is put
    // back afterwards.
    const std::string signerName = WireJSON::optionalString(object, "signerName").value_or("");
    CollectionCampaign campaign(
        WireJSON::requiredString(object, "email"), WireJSON::requiredString(object, "maskedLabel"),
        WireJSON::requiredString(object, "gazeProfileID"), WireJSON::requiredString(object, "policyVersion"),
        WireJSON::requiredString(object, "policyHash"), WireJSON::requiredString(object, "retentionOptionID"),
        WireJSON::requiredStrings(object, "acknowledgementIDs"), signerName,
        WireJSON::optionalString(object, "signaturePNGBase64").value_or(""), optionalStrings("capturedCollectionIDs"),
        optionalStrings("completedCollectionIDs"), lastSeed, std::move(task),
        completionsMember(object, "cardCompletions"), repairApplied,
        completionsMember(object, "archivedCardCompletions"));
    // The stored name is the one the participant signed with, kept as stored.
    campaign.signerName = signerName;
    return campaign;
}
