#include "DivorMacCore/Campaign/CampaignWriteMerge.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DivorMacCore/tests/CampaignFixtures.h"

namespace {

using namespace CampaignFixtures;

std::vector<std::string> idsOf(const std::vector<CardCompletion>& completions) {
    std::vector<std::string> ids;
    for (const CardCompletion& completion : completions) ids.push_back(completion.collectionID);
    return ids;
}

std::vector<std::string> completionIDs(const CollectionCampaign& record) { return idsOf(record.cardCompletions); }

// What a writer read, what it is about to write and what the store holds by
// then; the completions, completed collections and archived completions the
// write must carry.
struct MergeCase {
    const char* name;
    std::optional<CollectionCampaign> read;
    CollectionCampaign writing;
    CollectionCampaign stored;
    std::vector<std::string> completions;
    std::vector<std::string> completed;
    std::vector<std::string> archived = {};
};

void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }

CollectionCampaign withCompleted(CollectionCampaign record, std::vector<std::string> completed) {
    record.mergeCompleted(completed);
    return record;
}

CollectionCampaign ofAnotherParticipant(CollectionCampaign record) {
    record.gazeProfileID = "gp_8";
    return record;
}

const auto s1 = completion("S1", "col_1", 1, day(1));
const auto s3 = completion("S3", "col_3", 1, day(2));
const auto s5 = completion("S5", "col_5", 1, day(3));

// S1 and S3 recorded; then, in another writer, S1 handed out again as
// attempt 2, which archives attempt 1.
CollectionCampaign withS1ArchivedElsewhere() {
    CollectionCampaign record = campaign(task("S1", 1), {s1, s3});
    EXPECT_TRUE(record.adopt(task("S1", 2), "col_12"));
    EXPECT_EQ(idsOf(record.archivedCardCompletions()), std::vector<std::string>{"col_1"});
    return record;
}

const std::vector<MergeCase> mergeCases = {
    {"AnotherWritersCompletionIsAdded", campaign(task("S1", 1)), campaign(task("S1", 1), {s3}),
     campaign(task("S1", 1), {s1}), {"col_1", "col_3"}, {}},
    {"AnotherWritersCompletedCollectionIsAdded", campaign(), campaign(),
     withCompleted(campaign(), {"col_9"}), {}, {"col_9"}},
    {"WhatThisWriterRemovedStaysRemoved", campaign(task("S1", 1), {s1}), campaign(task("S1", 1), {}),
     campaign(task("S1", 1), {s1, s5}), {"col_5"}, {}},
    {"NothingReadTakesTheStoredRecordings", std::nullopt, campaign(task("S1", 1), {s3}),
     campaign(task("S1", 1), {s1}), {"col_1", "col_3"}, {}},
    {"AnotherParticipantsRecordAddsNothing", std::nullopt, campaign(task("S1", 1), {s3}),
     ofAnotherParticipant(campaign(task("S1", 1), {s1})), {"col_3"}, {}},
    {"AStoredRecordWithNothingNewAddsNothing", campaign(task("S1", 1), {s1}), campaign(task("S1", 1), {s1, s3}),
     campaign(task("S1", 1), {s1}), {"col_1", "col_3"}, {}},
    // The superseded attempt used to come back as the card's completion.
    {"AnotherWritersArchiveIsKept", campaign(task("S1", 1), {s1, s3}), campaign(task("S1", 1), {s1, s3}),
     withS1ArchivedElsewhere(), {"col_3"}, {}, {"col_1"}},
    {"AnArchiveIsKeptWhateverWasRead", std::nullopt, campaign(task("S1", 1), {s3}), withS1ArchivedElsewhere(),
     {"col_3"}, {}, {"col_1"}},
    {"AnotherParticipantsArchiveAddsNothing", std::nullopt, campaign(task("S1", 1), {s1, s3}),
     ofAnotherParticipant(withS1ArchivedElsewhere()), {"col_1", "col_3"}, {}},
};

class CampaignWriteMergeCase : public testing::TestWithParam<MergeCase> {};

TEST_P(CampaignWriteMergeCase, CarriesWhatAnotherWriterSavedAndNothingElse) {
    const MergeCase& c = GetParam();
    CollectionCampaign writing = c.writing;
    const CampaignWriteMerge::Kept kept = CampaignWriteMerge::addRecordedElsewhere(writing, c.stored, c.read);
    EXPECT_EQ(completionIDs(writing), c.completions);
    EXPECT_EQ(writing.completedCollectionIDs, c.completed);
    EXPECT_EQ(idsOf(writing.archivedCardCompletions()), c.archived);
    EXPECT_EQ(kept.archived, static_cast<int>(c.archived.size()));
    EXPECT_EQ(!kept.any(), writing == c.writing) << "the count says whether anything was added";
}

INSTANTIATE_TEST_SUITE_P(Writes, CampaignWriteMergeCase, testing::ValuesIn(mergeCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A recording another writer saved leaves its completion, its captured id and
// its completed id in the record: the count is of recordings, not of entries.
TEST(CampaignWriteMerge, EachRecordingSavedElsewhereCountsOnce) {
    const auto savedElsewhere = [](const std::vector<CardCompletion>& completions) {
        CollectionCampaign stored = campaign(task("S1", 1), completions);
        for (const CardCompletion& completion : completions) {
            stored.mergeCaptured({completion.collectionID});
            stored.mergeCompleted({completion.collectionID});
        }
        return stored;
    };
    CollectionCampaign one = campaign(task("S1", 1));
    EXPECT_EQ(CampaignWriteMerge::addRecordedElsewhere(one, savedElsewhere({s1}), campaign(task("S1", 1))).recordings, 1);
    CollectionCampaign two = campaign(task("S1", 1));
    EXPECT_EQ(CampaignWriteMerge::addRecordedElsewhere(two, savedElsewhere({s1, s3}), campaign(task("S1", 1))).recordings,
              2);
    EXPECT_EQ(two.capturedCollectionIDs, (std::vector<std::string>{"col_1", "col_3"})) << "all of it is still kept";
}

// A store found empty after the writer read a record was emptied on purpose,
// as a sign-out elsewhere does: writing the record back would sign the
// participant in again. Nothing read, nothing stored: a first sign-in.
TEST(CampaignWriteMerge, ARecordRemovedSinceItWasReadIsNeverWrittenBack) {
    const CollectionCampaign before = campaign(task("S1", 1), {s3});
    CollectionCampaign writing = before;
    try {
        CampaignWriteMerge::keepSavedElsewhere(writing, std::nullopt, campaign(task("S1", 1)), "file(/x/campaign.json)");
        ADD_FAILURE() << "written back";
    } catch (const CampaignRemovedElsewhereError& removed) {
        EXPECT_STREQ(removed.what(), "campaign record file(/x/campaign.json) was removed since it was read here, as a "
                                     "sign-out elsewhere removes it; nothing was written");
    }
    EXPECT_EQ(writing, before);

    EXPECT_FALSE(CampaignWriteMerge::keepSavedElsewhere(writing, std::nullopt, std::nullopt, "memory").any());
    EXPECT_EQ(writing, before);
    const CampaignWriteMerge::Kept kept =
        CampaignWriteMerge::keepSavedElsewhere(writing, withS1ArchivedElsewhere(), std::nullopt, "memory");
    EXPECT_EQ(kept.archived, 1);
}

}  // namespace
