#include "DivorMacCore/Campaign/CampaignWriteMerge.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DivorMacCore/tests/CampaignFixtures.h"

namespace {

using namespace CampaignFixtures;

std::vector<std::string> completionIDs(const CollectionCampaign& record) {
    std::vector<std::string> ids;
    for (const CardCompletion& completion : record.cardCompletions) ids.push_back(completion.collectionID);
    return ids;
}

// What a writer read, what it is about to write and what the store holds by
// then; the completions and completed collections the write must carry.
struct MergeCase {
    const char* name;
    std::optional<CollectionCampaign> read;
    CollectionCampaign writing;
    CollectionCampaign stored;
    std::vector<std::string> completions;
    std::vector<std::string> completed;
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
};

class CampaignWriteMergeCase : public testing::TestWithParam<MergeCase> {};

TEST_P(CampaignWriteMergeCase, CarriesWhatAnotherWriterSavedAndNothingElse) {
    const MergeCase& c = GetParam();
    CollectionCampaign writing = c.writing;
    const int added = CampaignWriteMerge::addRecordedElsewhere(writing, c.stored, c.read);
    EXPECT_EQ(completionIDs(writing), c.completions);
    EXPECT_EQ(writing.completedCollectionIDs, c.completed);
    EXPECT_EQ(added == 0, writing == c.writing) << "the count says whether anything was added";
}

INSTANTIATE_TEST_SUITE_P(Writes, CampaignWriteMergeCase, testing::ValuesIn(mergeCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
