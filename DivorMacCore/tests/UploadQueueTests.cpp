/*
 * Tests the scan that decides what is still to be uploaded, by laying out sessions, markers and
 * upload records on disk and comparing the resulting queue with an expected list. Two inputs meet
 * in it: what lies under the data root, and what the campaign lists as captured or completed.
 * EveryState is one arrangement of both, read by three tests, so a session added to it can change
 * the queue, the counts and the discovered IDs together. The remaining tests cover progress, the
 * quit rule and rebuilding a card completion from the configuration of a recording.
 */
#include <gtest/gtest.h>

#include "DivorMacCore/Upload/UploadQueue.h"
#include "DivorMacCore/tests/SessionLifecycleFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace SessionLifecycleFixtures;
using Source = QueuedCollectionSource;

// The part counts default to 0, which is what captured and recoverable items report; only the
// resumable rows fill them in.
struct Expected {
    std::string collectionID;
    Source source;
    std::string folder;
    int confirmed = 0;
    int total = 0;
};

// Compares position by position, so order counts. The size check is an ASSERT, which leaves this
// helper before the loop could index past a shorter queue; the calling test still goes on.
void expectQueue(const UploadQueueSnapshot& snapshot, const std::vector<Expected>& expected) {
    ASSERT_EQ(snapshot.pending.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(expected[index].collectionID);
        const auto& item = snapshot.pending[index];
        EXPECT_EQ(item.collectionID, expected[index].collectionID);
        EXPECT_EQ(rawValue(item.source), rawValue(expected[index].source));
        auto directory = item.directory.lexically_normal();
        // A path ending in a separator has an empty filename, so "sessions/x/" is reduced to
        // "sessions/x" before its last segment is compared.
        if (!directory.has_filename()) directory = directory.parent_path();
        EXPECT_EQ(directory.filename().string(), expected[index].folder);
        EXPECT_EQ(item.confirmedParts, expected[index].confirmed);
        EXPECT_EQ(item.totalParts, expected[index].total);
    }
}

// A data root with a session in every state a restart can meet, and a
// campaign that knows some of them.
struct EveryState {
    TestFolder root;
    CollectionCampaign campaign = CampaignFixtures::campaign(CampaignFixtures::task("S1", 1));

    EveryState() {
        const auto& r = root.path;
        completeSession(r, collection(1));  // captured, recorded whole
        completeSession(r, collection(5));  // captured, upload under way
        uploadingSession(r, collection(5), uploadRecord(collection(5), UploadState::multipartUploading,
                                                        "2026-12-14T05:00:00Z", 3, 8));
        // Uploaded: whatever still lies on disk for it, it never comes back.
        const auto uploaded = completeSession(r, collection(9));
        // This is the earliest marker time in the fixture, so 9 heads the discovered IDs although
        // it stays out of the queue. It also gets an unfinished record further down, which must
        // not bring it back either.
        mark(uploaded, collection(9), "2026-12-14T00:00:00Z");
        recoverableSession(r, collection(7));  // captured, failed on timing only
        // Captured with another profile's unfinished record: not resumable here.
        completeSession(r, collection(10));
        // The recording itself is complete, so the collection is still queued, but as
        // Source::captured with 0 of 0 parts and not with the 1 of 2 in this record.
        uploadingSession(r, collection(10), uploadRecord(collection(10), UploadState::failed, "2026-12-14T05:00:00Z",
                                                         1, 2, "gp_other"));
        // Marked, not known to the campaign: oldest capture first.
        mark(completeSession(r, collection(2)), collection(2), "2026-12-14T02:00:00Z");
        // 3 is created after 2 but marked an hour earlier, so the order of creation and the order
        // of capture differ.
        mark(completeSession(r, collection(3)), collection(3), "2026-12-14T01:00:00Z");
        // Marked but judged failed: nothing to upload from it.
        auto failedConfig = completeConfig(collection(4));
        failedConfig["training_ready"] = false;
        // 4 stays out of the queue, yet it appears among the discovered IDs and in the local count
        // taken without a task.
        mark(completeSession(r, collection(4), failedConfig), collection(4), "2026-12-14T00:30:00Z");
        // Marked by another profile.
        mark(completeSession(r, collection(12)), collection(12), "2026-12-14T00:10:00Z", "gp_other");
        // Marked, but the marker names another folder.
        mark(completeSession(r, collection(13)), collection(14), "2026-12-14T00:20:00Z");
        // Marked, but its name could not travel as one path segment.
        mark(completeSession(r, "col 15"), "col 15", "2026-12-14T00:40:00Z");
        // Unknown unfinished uploads of this profile.
        uploadingSession(r, collection(6), uploadRecord(collection(6), UploadState::failed, "2026-12-14T04:00:00Z", 1, 4));
        uploadingSession(r, collection(9), uploadRecord(collection(9), UploadState::failed, "2026-12-14T03:00:00Z", 1, 4));
        // An unknown recoverable recording.
        recoverableSession(r, collection(11));

        // 8 has no folder and "../outside" is not a plain folder name, so neither is queued,
        // though both count as local IDs when there is no task. The queue keeps the order of this
        // list: 1, 5, 7, 10.
        campaign.capturedCollectionIDs = {collection(1), collection(5), collection(9), collection(7),
                                          collection(8), collection(10), "../outside"};
        campaign.completedCollectionIDs = {collection(9)};
    }
};

TEST(UploadQueueScanner, QueuesEachCollectionOnceInPassOrderFromItsBestSource) {
    EveryState data;
    const auto snapshot = UploadQueueScanner::snapshot(data.root.path, data.campaign);
    // The campaign's captured collections come first, then marked folders by capture time, then
    // unfinished uploads, then recoverable recordings. Collection 5 is both a complete recording
    // and an unfinished upload; it is listed once, as resumable with 3 of 8 parts.
    expectQueue(snapshot, {{collection(1), Source::captured, collection(1)},
                           {collection(5), Source::resumable, collection(5), 3, 8},
                           {collection(7), Source::legacyRecovery, collection(7)},
                           {collection(10), Source::captured, collection(10)},
                           {collection(3), Source::captured, collection(3)},
                           {collection(2), Source::captured, collection(2)},
                           {collection(6), Source::resumable, collection(6), 1, 4},
                           {collection(11), Source::legacyRecovery, collection(11)}});
    EXPECT_EQ(snapshot.pendingCount(), 8);
    EXPECT_EQ(snapshot.localCount, data.campaign.localCollectionCount());
    EXPECT_EQ(snapshot.uploadedCount, data.campaign.completedCount());
}

TEST(UploadQueueScanner, WithoutATaskCountsEveryDistinctLocalIdUpToTwenty) {
    EveryState data;
    // With no task the count is taken over distinct IDs: 1 completed, 6 captured, 3 marked and 2
    // queued make 12. Collection 9 is completed, captured and marked and still adds only one.
    data.campaign.task.reset();
    const auto snapshot = UploadQueueScanner::snapshot(data.root.path, data.campaign);
    // completed 9; captured 1 5 7 8 10 and the unsafe id; marked 2 3 4; queued 6 11.
    EXPECT_EQ(snapshot.localCount, 12);

    TestFolder empty;
    auto campaign = CampaignFixtures::campaign();
    // a and b stand in both lists, so the seven entries are 5 IDs. The 30 added afterwards make
    // 35, which is cut to 20.
    campaign.completedCollectionIDs = {"a", "b", "c"};
    campaign.capturedCollectionIDs = {"a", "b", "d", "e"};
    EXPECT_EQ(UploadQueueScanner::snapshot(empty.path, campaign).localCount, 5);
    for (int n = 0; n < 30; ++n) campaign.capturedCollectionIDs.push_back("x" + std::to_string(n));
    EXPECT_EQ(UploadQueueScanner::snapshot(empty.path, campaign).localCount, 20);
}

TEST(UploadQueueScanner, WithoutASessionsFolderOnlyTheCampaignCounts) {
    TestFolder empty;
    auto campaign = CampaignFixtures::campaign(CampaignFixtures::task("S1", 1));
    // This collection has no folder on disk, so it can be counted but not queued.
    campaign.capturedCollectionIDs = {collection(1)};
    const auto snapshot = UploadQueueScanner::snapshot(empty.path, campaign);
    EXPECT_TRUE(snapshot.pending.empty());
    EXPECT_EQ(snapshot.localCount, campaign.localCollectionCount());
    EXPECT_EQ(snapshot.uploadedCount, campaign.completedCount());
}

TEST(UploadQueueScanner, AMarkedFolderWhoseRecordIsTrainingReadyIsQueuedAsCapturedUntilCompleted) {
    TestFolder root;
    const auto folder = completeSession(root.path, collection(1));
    mark(folder, collection(1), "2026-12-14T00:00:00Z");
    // The record already says trainingReady while the campaign knows of no completion. The marker
    // keeps the folder in the queue, and it is the campaign's completed list, not the record, that
    // takes it out.
    uploadingSession(root.path, collection(1), uploadRecord(collection(1), UploadState::trainingReady, "t"));
    auto campaign = CampaignFixtures::campaign(CampaignFixtures::task("S1", 1));
    expectQueue(UploadQueueScanner::snapshot(root.path, campaign), {{collection(1), Source::captured, collection(1)}});
    campaign.recordCompleted(collection(1));
    EXPECT_TRUE(UploadQueueScanner::snapshot(root.path, campaign).pending.empty());
}

TEST(UploadQueueScanner, DiscoveredIdsAreTheMarkedFoldersOfTheProfileOldestFirst) {
    // The lookup receives a profile and no campaign, so the completed 9 and the failed 4 are
    // included. Marker times 00:00, 00:30, 01:00 and 02:00 set the order. 12 belongs to another
    // profile, the marker in 13 names 14, and "col 15" is no usable name.
    EveryState data;
    EXPECT_EQ(UploadQueueScanner::discoveredCapturedCollectionIDs(data.root.path, gazeProfile),
              (std::vector<std::string>{collection(9), collection(4), collection(3), collection(2)}));
}

TEST(QueuedCollection, ProgressStaysWithinZeroAndOne) {
    // A total of 0 gives 0 instead of a division by zero, and 9 of 8 is held at 1. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_DOUBLE_EQ((QueuedCollection{"/x", "c", Source::resumable, 3, 8}.progressFraction()), 0.375);
    EXPECT_DOUBLE_EQ((QueuedCollection{"/x", "c", Source::resumable, 0, 0}.progressFraction()), 0);
    EXPECT_DOUBLE_EQ((QueuedCollection{"/x", "c", Source::resumable, 9, 8}.progressFraction()), 1);
}

TEST(UploadQueue, SourcesQuitRule) {
    for (auto source : {Source::captured, Source::resumable, Source::legacyRecovery}) {
        // A raw value must convert back to the source it came from. Spelling is exact, so
        // "legacy_recovery" yields nothing.
        EXPECT_EQ(queuedCollectionSourceFromRawValue(rawValue(source)), source);
    }
    EXPECT_EQ(rawValue(Source::legacyRecovery), "legacyRecovery");
    EXPECT_FALSE(queuedCollectionSourceFromRawValue("legacy_recovery"));
    // A count of zero or below quits at once; a single pending item is enough to ask.
    EXPECT_EQ(UploadQueueQuitPolicy::action(0), UploadQueueQuitAction::quitImmediately);
    EXPECT_EQ(UploadQueueQuitPolicy::action(-1), UploadQueueQuitAction::quitImmediately);
    EXPECT_EQ(UploadQueueQuitPolicy::action(1), UploadQueueQuitAction::askUser);
}

// A row edits a complete configuration in place, before the folder is written, and says whether a
// completion can still be rebuilt from it.
struct ConfigChange {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    bool recovers;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const ConfigChange& testCase, std::ostream* out) { *out << testCase.name; }

class RecoveredCardCompletion : public testing::TestWithParam<ConfigChange> {};

TEST_P(RecoveredCardCompletion, RebuildsACompletionOnlyFromAMatchingCompleteRecording) {
    TestFolder root;
    auto config = completeConfig(collection(1));
    GetParam().change(config);
    const auto folder = completeSession(root.path, collection(1), config);
    // The task handed in is made with "S3" and 2, while the recording holds S1 and attempt 1. The
    // completion must carry the recording's own values.
    const auto completion = UploadQueueScanner::recoveredCardCompletion(folder, CampaignFixtures::task("S3", 2));
    ASSERT_EQ(completion.has_value(), GetParam().recovers);
    if (completion) {
        EXPECT_EQ(completion->sessionCode, "S1");
        EXPECT_EQ(completion->attempt, 1);
        EXPECT_EQ(completion->collectionID, collection(1));
        EXPECT_EQ(completion->timeZoneIdentifier, "Asia/Shanghai");
    }
}

// Numbers are taken by value, so 7.0 passes as a participant number, but true is refused although
// C++ would convert it to 1. An end_time is needed: absent and null are refused alike. OtherFolder
// makes session_id disagree with the name of the folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveredCardCompletion,
    testing::Values(
        ConfigChange{"AsRecorded", [](auto&) {}, true},
        ConfigChange{"ParticipantAsWholeDouble", [](auto& c) { c["task"]["participant_no"] = 7.0; }, true},
        ConfigChange{"FractionalStart", [](auto& c) { c["start_time"] = "2026-03-02T01:00:00.250Z"; }, true},
        ConfigChange{"AttemptZero", [](auto& c) { c["task"]["attempt"] = 0; }, false},
        ConfigChange{"ParticipantIsBoolean", [](auto& c) { c["task"]["participant_no"] = true; }, false},
        ConfigChange{"CardNotInPlan", [](auto& c) { c["task"]["session_code"] = "S9"; }, false},
        ConfigChange{"NoEndTime", [](auto& c) { c.erase("end_time"); }, false},
        ConfigChange{"NullEndTime", [](auto& c) { c["end_time"] = nullptr; }, false},
        ConfigChange{"OtherFolder", [](auto& c) { c["session_id"] = "col_other"; }, false},
        ConfigChange{"NotTrainingReady", [](auto& c) { c["training_ready"] = false; }, false},
        ConfigChange{"OtherRotation", [](auto& c) { c["task"]["rotation_slot"] = 3; }, false},
        ConfigChange{"EmptyTimeZone", [](auto& c) { c["task"]["timezone"] = ""; }, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(UploadQueueScanner, LabelMapsKeepOnlyTextLabelFields) {
    TestFolder root;
    auto config = completeConfig(collection(1));
    // colour is text but no label field, and the value of lighting is a number. Both are dropped
    // without refusing the completion, which leaves hinge_angle alone.
    config["task"]["target"] = {{"hinge_angle", "90"}, {"colour", "red"}, {"lighting", 3}};
    const auto folder = completeSession(root.path, collection(1), config);
    const auto completion = UploadQueueScanner::recoveredCardCompletion(folder, CampaignFixtures::task("S1", 1));
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->target, (std::map<std::string, std::string>{{"hinge_angle", "90"}}));
}

TEST(UploadQueueScanner, RecoveredCompletionsNeedATaskAndComeEarliestEndFirst) {
    TestFolder root;
    auto later = completeConfig(collection(1));
    // This end lies after the fixture's own, so collection 1, although written first, must come
    // second.
    later["end_time"] = "2026-03-03T01:00:00Z";
    completeSession(root.path, collection(1), later);
    completeSession(root.path, collection(2));
    // Both folders are complete, but a campaign without a task gets no completions from them.
    EXPECT_TRUE(UploadQueueScanner::recoveredCardCompletions(root.path, CampaignFixtures::campaign()).empty());
    const auto completions = UploadQueueScanner::recoveredCardCompletions(
        root.path, CampaignFixtures::campaign(CampaignFixtures::task("S1", 1)));
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].collectionID, collection(2));
    EXPECT_EQ(completions[1].collectionID, collection(1));
}

}  // namespace
