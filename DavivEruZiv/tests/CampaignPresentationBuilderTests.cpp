/*
 * Checks how a campaign and a snapshot of the upload activity become the cards and progress the
 * workspace shows. The fixtures build one campaign with three captured collections and snapshots
 * whose active item, failures and blocked collections each test fills in as needed. The tests then
 * follow the card contents, the session number of an upload, the source of its part counts, and
 * the precedence among upload problems. Time is passed in as a fixed date, so no result depends on
 * the clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DavivEruZiv/Workspace/CampaignPresentationBuilder.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/SessionLifecycleFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorMacCore/tests/UploadFixtures.h"
#include "LanguageScope.h"

namespace {

using namespace CampaignFixtures;

// The argument counts hours, so 24 * 7 = 168 lies seven days after the fixtures' origin, well past
// the completions at 9 and 10.
const CardCompletion::Date aWeekLater = day(24 * 7);

// Three collections in three stages: col_a is completed and confirmed by the server, col_b is
// completed but unconfirmed, and col_c is only captured. Their order in capturedCollectionIDs
// matters, as the session numbers expected below are positions in that list.
CollectionCampaign campaignWithTwoCompletions() {
    CollectionCampaign c = campaign(task("S2", 1), {completion("S1", "col_a", 1, day(9)), completion("S3", "col_b", 1, day(10))});
    c.completedCollectionIDs = {"col_a"};
    c.capturedCollectionIDs = {"col_a", "col_b", "col_c"};
    return c;
}

// Only the queue is filled in; a test adds the active item, failures or authorization blocks
// itself.
UploadActivitySnapshot activity(int local, int uploaded, std::vector<QueuedCollection> pending) {
    UploadActivitySnapshot snapshot;
    snapshot.queue = UploadQueueSnapshot{local, uploaded, std::move(pending), std::nullopt};
    return snapshot;
}

// The default 2 of 5 parts differs from the counts in the upload records saved below, so a result
// shows whether it came from the item or from the record.
QueuedCollection item(const std::filesystem::path& folder, const std::string& id, int confirmed = 2, int total = 5) {
    return {folder, id, QueuedCollectionSource::resumable, confirmed, total};
}

}  // namespace

TEST(CampaignPresentationBuilder, ACampaignWithoutTaskHasNoCardsAndAimsAtTwenty) {
    const CollectionCampaign noTask = campaign();
    EXPECT_TRUE(CampaignPresentationBuilder::cards(noTask, aWeekLater).empty());
    const auto progress =
        CampaignPresentationBuilder::progress(noTask, activity(0, 0, {}), std::nullopt, aWeekLater, false);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->target, 20);
    EXPECT_TRUE(progress->cards.empty());
    EXPECT_FALSE(progress->task);
}

// The queue stays unset here. Even a running upload does not make up for it, because without a
// scan there are no counts to show.
TEST(CampaignPresentationBuilder, NoQueueScanYieldsNoProgress) {
    UploadActivitySnapshot noScan;
    noScan.active = item("/nowhere", "col_a");
    EXPECT_FALSE(
        CampaignPresentationBuilder::progress(campaignWithTwoCompletions(), noScan, std::nullopt, aWeekLater, false));
}

TEST(CampaignPresentationBuilder, CardsFollowThePlanTheScheduleAndTheServersConfirmations) {
    const CollectionCampaign c = campaignWithTwoCompletions();
    LanguageScope english(AppLanguage::english);
    const std::vector<TaskCardPresentation> cards = CampaignPresentationBuilder::cards(c, aWeekLater);
    const TaskPlan plan = c.plan().value();
    // The loop indexes both lists with i, so a difference in size has to end the test here.
    ASSERT_EQ(cards.size(), plan.cards.size());
    for (std::size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(rawValue(cards[i].code));
        const SessionCard& planned = plan.cards[i];
        EXPECT_EQ(cards[i].code, planned.code);
        EXPECT_EQ(cards[i].dayGroup, planned.dayGroup);
        EXPECT_EQ(cards[i].title, planned.titleEnglish);
        EXPECT_EQ(cards[i].purpose, planned.purposeEnglish);
        // Equal sizes, together with the lookup of each field in the plan, show that the card's
        // target carries the planned values; the order is checked apart because the card lists
        // them sorted by field.
        ASSERT_EQ(cards[i].target.size(), planned.target.size());
        EXPECT_TRUE(std::is_sorted(cards[i].target.begin(), cards[i].target.end()));
        for (const auto& [field, value] : cards[i].target) EXPECT_EQ(planned.target.at(field), value);
    }
    // The result is dereferenced at once, so a caller must ask for a code that the plan contains.
    const auto find = [&](SessionCode code) {
        return *std::find_if(cards.begin(), cards.end(), [code](const TaskCardPresentation& p) { return p.code == code; });
    };
    EXPECT_TRUE(find(SessionCode::s1).state.isCompleted());
    EXPECT_TRUE(find(SessionCode::s1).uploaded) << "its collection is confirmed";
    EXPECT_TRUE(find(SessionCode::s3).state.isCompleted());
    EXPECT_FALSE(find(SessionCode::s3).uploaded) << "completed but not confirmed by the server";
    EXPECT_FALSE(find(SessionCode::s8).state.isCompleted());
    EXPECT_FALSE(find(SessionCode::s8).uploaded);
    EXPECT_FALSE(find(SessionCode::s8).advisories.empty()) << "a week after the first session";

    // The titles are chosen when the cards are built, so the cards are built again under the inner
    // language scope.
    LanguageScope chinese(AppLanguage::chinese);
    EXPECT_EQ(CampaignPresentationBuilder::cards(c, aWeekLater).front().title, plan.cards.front().titleChinese);
}

namespace {

struct SessionNumberCase {
    std::string name;
    std::string activeID;
    int localCount;
    int uploadedCount;
    int expected;
};

void PrintTo(const SessionNumberCase& c, std::ostream* out) { *out << c.name; }

class SessionNumber : public testing::TestWithParam<SessionNumberCase> {};

// The pending list is left empty: the number must come from the active item, the captured list and
// the two counts alone.
TEST_P(SessionNumber, Case) {
    const auto& c = GetParam();
    const auto progress = CampaignPresentationBuilder::progress(
        campaignWithTwoCompletions(), [&] {
            UploadActivitySnapshot s = activity(c.localCount, c.uploadedCount, {});
            s.active = item("/nowhere", c.activeID);
            return s;
        }(),
        std::nullopt, aWeekLater, false);
    ASSERT_TRUE(progress && progress->activeUpload);
    EXPECT_EQ(progress->activeUpload->sessionNumber, c.expected);
}

// A captured collection takes its position in the list whatever the counts say: col_c is 3 even
// with 9 and 9. An unlisted one takes the uploaded count plus one, capped by the local count and
// never below 1: 6 local and 4 uploaded give 5, 3 and 4 give 3, and 0 and 4 give 1.
INSTANTIATE_TEST_SUITE_P(Workspace, SessionNumber,
                         testing::Values(SessionNumberCase{"ThirdCapturedIsThree", "col_c", 9, 9, 3},
                                         SessionNumberCase{"FirstCapturedIsOne", "col_a", 0, 0, 1},
                                         SessionNumberCase{"UnlistedFollowsTheUploaded", "col_x", 6, 4, 5},
                                         SessionNumberCase{"UnlistedNeverPassesTheLocalCount", "col_x", 3, 4, 3},
                                         SessionNumberCase{"UnlistedWithNothingLocalIsOne", "col_x", 0, 4, 1}),
                         [](const testing::TestParamInfo<SessionNumberCase>& c) { return c.param.name; });

}  // namespace

// The records name col_v, col_m and col_u while the queue item is col_c, so the folder alone ties
// an item to its record.
TEST(CampaignPresentationBuilder, PartsComeFromTheUploadRecordWhenItCanBeRead) {
    TestFolder root;
    const auto folder = [&](const std::string& name) {
        const auto path = root.path / name;
        std::filesystem::create_directories(path);
        return path;
    };
    SessionLifecycleFixtures::uploadRecord("col_v", UploadState::remoteVerified, "2026-12-14T06:00:00Z", 1, 3)
        .save(folder("verified"));
    SessionLifecycleFixtures::uploadRecord("col_m", UploadState::manifestUploaded, "2026-12-14T06:00:00Z", 3, 3)
        .save(folder("manifest"));
    SessionLifecycleFixtures::uploadRecord("col_u", UploadState::multipartUploading, "2026-12-14T06:00:00Z", 3, 3)
        .save(folder("uploading"));
    // Cut off in the middle of the JSON, so the record cannot be parsed and the item's own 2 of 5
    // must stand.
    UploadFixtures::writeFile(folder("garbled") / PersistedUploadState::fileName, "{\"schema_version\": 2");
    folder("missing");

    struct Expected {
        const char* folder;
        int confirmed;
        int total;
        bool awaiting;
    };
    // Waiting for the server follows from the record's state, not its counts: "verified" waits
    // with 1 of 3 parts, while "uploading" does not with 3 of 3.
    for (const Expected& e : {Expected{"verified", 1, 3, true}, Expected{"manifest", 3, 3, true},
                              Expected{"uploading", 3, 3, false}, Expected{"garbled", 2, 5, false},
                              Expected{"missing", 2, 5, false}}) {
        SCOPED_TRACE(e.folder);
        UploadActivitySnapshot snapshot = activity(3, 1, {item(root.path / e.folder, "col_c")});
        snapshot.active = item(root.path / e.folder, "col_c");
        const auto progress = CampaignPresentationBuilder::progress(campaignWithTwoCompletions(), snapshot,
                                                                    std::nullopt, aWeekLater, false);
        ASSERT_TRUE(progress && progress->activeUpload);
        EXPECT_EQ(progress->activeUpload->confirmedParts, e.confirmed);
        EXPECT_EQ(progress->activeUpload->totalParts, e.total);
        EXPECT_EQ(progress->activeUpload->awaitingServerConfirmation, e.awaiting);
    }
}

TEST(CampaignPresentationBuilder, ProgressCarriesCountsProblemsAndTheMessageAsGiven) {
    TestFolder root;
    const CollectionCampaign c = campaignWithTwoCompletions();
    UploadActivitySnapshot snapshot = activity(5, 2, {item(root.path, "col_b"), item(root.path, "col_c")});
    snapshot.failures = {{"col_b", UploadProblem::rejected(503)}};
    // The blanks and the newline around the text would reveal any trimming on the way through.
    const CampaignProgressMessage message{"  Saved.\n", CampaignProgressMessage::Tone::success, std::nullopt};

    auto progress = CampaignPresentationBuilder::progress(c, snapshot, message, aWeekLater, true);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->localCount, 5);
    EXPECT_EQ(progress->uploadedCount, 2);
    EXPECT_EQ(progress->pendingCount, 2);
    // With a task the target equals the plan's 8 cards, in place of the 20 used without one.
    EXPECT_EQ(progress->target, 8);
    EXPECT_EQ(progress->message, message) << "passed on untouched";
    EXPECT_EQ(progress->uploadProblem, UploadProblem::rejected(503));
    EXPECT_TRUE(progress->uploadInterrupted) << "a problem and nothing uploading";
    EXPECT_FALSE(progress->uploadRequiresSignIn);
    EXPECT_TRUE(progress->isExitingAfterUpload);
    EXPECT_EQ(progress->task, c.task);
    EXPECT_EQ(progress->cards.size(), 8u);

    // The 503 for col_b stays in the failures. A running upload ends the interrupted state all the
    // same, and the authorization block on col_c takes precedence over that 503 as the reported
    // problem.
    snapshot.active = item(root.path, "col_b");
    snapshot.authorizationBlocked = {"col_c"};
    progress = CampaignPresentationBuilder::progress(c, snapshot, std::nullopt, aWeekLater, false);
    ASSERT_TRUE(progress);
    EXPECT_FALSE(progress->uploadInterrupted) << "an upload is running";
    EXPECT_TRUE(progress->uploadRequiresSignIn);
    EXPECT_EQ(progress->uploadProblem, UploadProblem::authorization());
    EXPECT_FALSE(progress->message);
}

TEST(CampaignPresentationBuilder, AnUploadWaitingForTheConnectionKeepsThePartsItsRecordConfirmed) {
    TestFolder root;
    // The record says 9 of 39 while the queue item below says 0 of 0, so the expected counts can
    // only come from the record.
    SessionLifecycleFixtures::uploadRecord("col_c", UploadState::multipartUploading, "2026-12-14T06:00:00Z", 9, 39)
        .save(root.path);
    // The queue item was scanned before the stop; the record has gone on since.
    UploadActivitySnapshot snapshot = activity(3, 1, {item(root.path, "col_c", 0, 0)});
    snapshot.failures = {{"col_c", UploadProblem::network()}};

    auto progress =
        CampaignPresentationBuilder::progress(campaignWithTwoCompletions(), snapshot, std::nullopt, aWeekLater, false);
    ASSERT_TRUE(progress && progress->waitingUpload);
    EXPECT_EQ(progress->waitingUpload->sessionNumber, 3);
    EXPECT_EQ(progress->waitingUpload->confirmedParts, 9);
    EXPECT_EQ(progress->waitingUpload->totalParts, 39);
    EXPECT_TRUE(progress->uploadInterrupted);
    EXPECT_FALSE(progress->activeUpload);

    // The pending item and its record remain; removing the failure alone must be enough to end the
    // waiting state.
    snapshot.failures.clear();
    progress =
        CampaignPresentationBuilder::progress(campaignWithTwoCompletions(), snapshot, std::nullopt, aWeekLater, false);
    ASSERT_TRUE(progress);
    EXPECT_FALSE(progress->waitingUpload) << "nothing stopped";
}
