/*
 * Merges the stored record into the one about to replace it by comparing three versions: what
 * `stored` has and `read` lacks came from another writer and is carried over, while what `read`
 * has and `writing` lacks was dropped here and stays out. keepSavedElsewhere settles the cases
 * that need no merge and hands the rest to addRecordedElsewhere. `writing` is changed in place, so
 * the merge has to come before the save.
 */
#include "DivorMacCore/Campaign/CampaignWriteMerge.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool holds(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool holdsCompletionOf(const std::vector<CardCompletion>& completions, const std::string& collectionID) {
    return std::any_of(completions.begin(), completions.end(),
                       [&](const CardCompletion& completion) { return completion.collectionID == collectionID; });
}

// The ids of `stored` that neither `read` nor `writing` holds.
std::vector<std::string> unread(const std::vector<std::string>& stored, const std::vector<std::string>* read,
                                const std::vector<std::string>& writing) {
    std::vector<std::string> added;
    for (const std::string& id : stored) {
        if ((read == nullptr || !holds(*read, id)) && !holds(writing, id)) added.push_back(id);
    }
    return added;
}

}  // namespace

CampaignRemovedElsewhereError::CampaignRemovedElsewhereError(const std::string& location)
    : std::runtime_error("campaign record " + location +
                         " was removed since it was read here, as a sign-out elsewhere removes it; nothing was written") {}

namespace CampaignWriteMerge {

Kept addRecordedElsewhere(CollectionCampaign& writing, const CollectionCampaign& stored,
                          const std::optional<CollectionCampaign>& read) {
    // A difference in either field makes it another participant's record.
    if (stored.gazeProfileID != writing.gazeProfileID || stored.maskedLabel != writing.maskedLabel) return {};
    // A `read` of another participant tells nothing about what was dropped from this record, so it
    // is ignored and all of `stored` is a candidate.
    const bool readSameParticipant = read && read->gazeProfileID == stored.gazeProfileID;
    // First: an attempt archived elsewhere was superseded there, and is not
    // added back below as a current completion.
    Kept kept{.recordings = 0, .archived = writing.keepArchived(stored.archivedCardCompletions())};
    // One recording can bring its completion, its captured and its completed
    // id at once: it counts once.
    std::vector<std::string> recordings;
    const auto count = [&recordings](const std::string& id) {
        if (!holds(recordings, id)) recordings.push_back(id);
    };
    for (const CardCompletion& completion : stored.cardCompletions) {
        if (readSameParticipant && (holdsCompletionOf(read->cardCompletions, completion.collectionID) ||
                                    holdsCompletionOf(read->archivedCardCompletions(), completion.collectionID))) {
            continue;
        }
        // Recording it again would replace the writer's own entry for the collection.
        if (holdsCompletionOf(writing.cardCompletions, completion.collectionID) ||
            holdsCompletionOf(writing.archivedCardCompletions(), completion.collectionID)) {
            continue;
        }
        writing.recordCardCompletion(completion);
        count(completion.collectionID);
    }
    // Runs after the completions, whose recording also adds captured ids. If `stored` has c1 as a
    // completion, captured and completed, `captured` comes out empty here and `completed` holds
    // c1, which count() already knows: one recording.
    const std::vector<std::string> captured = unread(
        stored.capturedCollectionIDs, readSameParticipant ? &read->capturedCollectionIDs : nullptr,
        writing.capturedCollectionIDs);
    const std::vector<std::string> completed = unread(
        stored.completedCollectionIDs, readSameParticipant ? &read->completedCollectionIDs : nullptr,
        writing.completedCollectionIDs);
    writing.mergeCaptured(captured);
    writing.mergeCompleted(completed);
    for (const std::string& id : captured) count(id);
    for (const std::string& id : completed) count(id);
    kept.recordings = static_cast<int>(recordings.size());
    return kept;
}

Kept keepSavedElsewhere(CollectionCampaign& writing, const std::optional<CollectionCampaign>& stored,
                        const std::optional<CollectionCampaign>& read, const std::string& location) {
    if (!stored) {
        // Nothing stored and nothing read is a first save and passes.
        if (read) throw CampaignRemovedElsewhereError(location);
        return {};
    }
    // Unchanged since the read, so whatever `writing` lacks was dropped here.
    if (read && *stored == *read) return {};
    return addRecordedElsewhere(writing, *stored, read);
}

}  // namespace CampaignWriteMerge
