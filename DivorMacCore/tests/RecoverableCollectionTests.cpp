/*
 * Tests how a recording that failed only on timing is found and turned into a complete one. The
 * scanner judges folder names, metadata and timing files; the preparer takes one folder, checks it
 * again and writes config.json from config.partial.json. Tests that need a session build a
 * recoverable one in a temporary root and then change it to see the answer change. The preparer
 * gets its frame counter and clock as arguments, which keeps its output the same from run to run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "DivorMacCore/Upload/RecoverableCollection.h"
#include "DivorMacCore/tests/SessionLifecycleFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace SessionLifecycleFixtures;
using nlohmann::json;

// Gives the same instant at each call, so recovered_at can be compared as an exact string.
const auto fixedClock = [] { return std::chrono::system_clock::time_point{std::chrono::seconds{1'800'000'000}}; };

// Takes the place of counting a video's frames. It ignores the path, and 60 agrees with the frame
// and label row counts of the sessions prepared below.
int countSixty(const fs::path&) {
    return 60;
}

json readJSON(const fs::path& file) {
    return json::parse(UploadFixtures::readFile(file));
}

TEST(RecoverableCollectionScanner, FolderNamesAreColAndSixteenAsciiHexDigits) {
    using RecoverableCollectionScanner::isCollectionFolderName;
    // The accepted form is sixteen lower-case digits, so upper case, fifteen and seventeen digits
    // are refused. The name with Arabic-Indic digits has two of two bytes each and twelve more
    // characters, sixteen bytes in all, so a check of the length in bytes would not catch it.
    EXPECT_TRUE(isCollectionFolderName("col_0123456789abcdef"));
    EXPECT_FALSE(isCollectionFolderName("col_0123456789ABCDEF"));
    EXPECT_FALSE(isCollectionFolderName("col_0123456789abcde"));
    EXPECT_FALSE(isCollectionFolderName("col_0123456789abcdef0"));
    // Arabic-Indic digits are numeric in Unicode, but never part of an id.
    EXPECT_FALSE(isCollectionFolderName("col_\xd9\xa0\xd9\xa1" "23456789abcd"));
    EXPECT_FALSE(isCollectionFolderName("cox_0123456789abcdef"));
}

TEST(RecoverableCollectionScanner, FindsTimingOnlyFailuresAndNothingElse) {
    TestFolder root;
    // The one folder that must be found; each entry made after it breaks a single condition.
    recoverableSession(root.path, collection(1));
    // The name is valid, but only a folder can be a collection.
    write(root.path / "sessions" / collection(2), "a plain file with a valid name");
    const auto uploading = recoverableSession(root.path, collection(3));
    // An upload state file means an upload has begun, which rules the folder out whatever the file
    // holds.
    write(uploading / "upload_state.json", "{}");
    const auto notRecovered = recoverableSession(root.path, collection(4));
    // This config.json was not written by the preparer, so the folder does not count as waiting
    // for recovery.
    write(notRecovered / "config.json", completeConfig(collection(4)).dump());
    const auto cameraFailure = recoverableSession(root.path, collection(5));
    auto partial = partialConfig(collection(5), 60);
    // The quality block still shows a timing failure, but the reason given is a different one and
    // decides the matter.
    partial["client_failure_reason"] = "camera_interrupted";
    write(cameraFailure / "config.partial.json", partial.dump());

    const auto found = RecoverableCollectionScanner::candidates(root.path);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].collectionID, collection(1));
    // A root without a sessions folder gives an empty list, not an exception.
    EXPECT_TRUE(RecoverableCollectionScanner::candidates(root.path / "nowhere").empty());
}

// One edit to metadata that would otherwise qualify, with the answer expected after it.
struct PartialChange {
    const char* name;
    std::function<void(json&)> change;
    bool allowed;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const PartialChange& testCase, std::ostream* out) { *out << testCase.name; }

class RecoveryMetadata : public testing::TestWithParam<PartialChange> {};

TEST_P(RecoveryMetadata, OnlyATimingVerdictOfAnEarlierPolicyQualifies) {
    // Built for 100 frames, so that a total_frames of 95 or 94 in the cases reads directly as a
    // percentage.
    auto partial = partialConfig(collection(1), 100);
    GetParam().change(partial);
    EXPECT_EQ(RecoverableCollectionScanner::metadataAllowsRecovery(partial, collection(1)), GetParam().allowed);
}

// The frame rate bounds are inclusive, 28.5 and 31.5 being 5 percent either side of 30, while the
// interval limit is exclusive: 999.9 ms passes and 1000 does not. A missing policy, interval or
// failure reason does not disqualify, but an empty issue list does, since there is then no timing
// failure to recover from. One issue of another kind beside the timing ones is enough to refuse.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryMetadata,
    testing::Values(
        PartialChange{"AsRecorded", [](json&) {}, true},
        PartialChange{"CurrentPolicy", [](json& p) { p["capture_quality"]["policy"] = "capture-quality-2-percent-v2"; }, false},
        PartialChange{"NoPolicy", [](json& p) { p["capture_quality"].erase("policy"); }, true},
        PartialChange{"FpsAtLowerBound", [](json& p) { p["capture_quality"]["actual_fps"] = 28.5; }, true},
        PartialChange{"FpsAtUpperBound", [](json& p) { p["capture_quality"]["actual_fps"] = 31.5; }, true},
        PartialChange{"FpsBelow", [](json& p) { p["capture_quality"]["actual_fps"] = 28.49; }, false},
        PartialChange{"IntervalOfASecond", [](json& p) { p["capture_quality"]["maximum_frame_interval_ms"] = 1000; }, false},
        PartialChange{"IntervalJustBelow", [](json& p) { p["capture_quality"]["maximum_frame_interval_ms"] = 999.9; }, true},
        PartialChange{"NoInterval", [](json& p) { p["capture_quality"].erase("maximum_frame_interval_ms"); }, true},
        PartialChange{"NoIssues", [](json& p) { p["capture_quality"]["issues"] = json::array(); }, false},
        PartialChange{"LabelAgeIssue", [](json& p) { p["capture_quality"]["issues"] = {"maximum label age 90 ms"}; }, true},
        PartialChange{"AnotherIssueBeside",
                      [](json& p) { p["capture_quality"]["issues"].push_back("dropped camera frame ratio 0.1"); }, false},
        PartialChange{"CameraInterrupted", [](json& p) { p["client_failure_reason"] = "camera_interrupted"; }, false},
        PartialChange{"NoReason", [](json& p) { p.erase("client_failure_reason"); }, true},
        PartialChange{"NinetyFivePercentFrames", [](json& p) { p["total_frames"] = 95; }, true},
        PartialChange{"NinetyFourPercentFrames", [](json& p) { p["total_frames"] = 94; }, false},
        PartialChange{"TrainingReady", [](json& p) { p["training_ready"] = true; }, false},
        PartialChange{"ArtifactsFailed", [](json& p) { p["artifact_validation"]["passed"] = false; }, false},
        PartialChange{"OtherSession", [](json& p) { p["session_id"] = "col_other"; }, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RecoverableCollectionPreparer, WritesTheRecoveredConfigurationOnceAndLeavesItOnASecondRun) {
    TestFolder root;
    const auto folder = recoverableSession(root.path, collection(1));
    // Kept to show at the end that neither run touched the partial configuration.
    const auto partialBefore = UploadFixtures::readFile(folder / "config.partial.json");
    const RecoverableCollection collection1{folder, collection(1)};

    const auto written = RecoverableCollectionPreparer::prepare(collection1, countSixty, fixedClock);
    EXPECT_EQ(written, folder / "config.json");
    const auto config = readJSON(written);
    EXPECT_EQ(config["status"], "complete");
    EXPECT_EQ(config["training_ready"], true);
    EXPECT_FALSE(config.contains("client_failure_reason"));
    // The failed verdict is kept under another key, so the recovered file still shows why the
    // recording was first refused.
    EXPECT_EQ(config["previous_capture_quality"], partialConfig(collection(1), 60)["capture_quality"]);
    EXPECT_EQ(config["artifact_validation"],
              (json{{"passed", true}, {"video_frames", 60}, {"label_rows", 60}, {"issues", json::array()}}));
    EXPECT_EQ(config["recovery"]["policy"], "capture-quality-2-percent-v2");
    EXPECT_EQ(config["recovery"]["source"], "config.partial.json");
    EXPECT_EQ(config["recovery"]["recovered_at"], "2027-01-15T08:00:00Z");
    EXPECT_EQ(config["capture_quality"]["policy"], "capture-quality-2-percent-v2");
    EXPECT_EQ(config["capture_quality"]["passed"], true);
    EXPECT_EQ(config["camera_fps_requested"], 30) << "every other key is kept";

    const auto firstText = UploadFixtures::readFile(written);
    // An hour later, a second write would carry another recovered_at, so equal text shows that the
    // first file was left as it was.
    const auto laterNow = [] { return fixedClock() + std::chrono::hours(1); };
    EXPECT_EQ(RecoverableCollectionPreparer::prepare(collection1, countSixty, laterNow), written);
    EXPECT_EQ(UploadFixtures::readFile(written), firstText) << "a prepared folder is never rewritten";
    EXPECT_EQ(UploadFixtures::readFile(folder / "config.partial.json"), partialBefore);
}

// The label age issue leads to the legacy policy here, where the unchanged session of the test
// before got the current one.
TEST(RecoverableCollectionPreparer, WithoutTimingALabelAgeFailureIsRecoveredAsLegacyComplete) {
    TestFolder root;
    const auto folder = recoverableSession(root.path, collection(1));
    auto partial = partialConfig(collection(1), 60);
    partial["capture_quality"]["issues"] = {"maximum label age 120.0 ms exceeds 66.7 ms"};
    partial["capture_quality"]["abnormal_label_age_count"] = 3;
    // Numbers from the old quality block are carried over, as the count of 3 is, but this text
    // must not be.
    partial["capture_quality"]["note"] = "not a number";
    write(folder / "config.partial.json", partial.dump());

    const auto config =
        readJSON(RecoverableCollectionPreparer::prepare({folder, collection(1)}, countSixty, fixedClock));
    EXPECT_EQ(config["recovery"]["policy"], "legacy-complete-recovery-v1");
    // Compares the whole block, so a key too many fails as surely as one missing.
    EXPECT_EQ(config["capture_quality"],
              (json{{"policy", "legacy-complete-recovery-v1"}, {"passed", true}, {"issues", json::array()},
                    {"warnings", json::array()}, {"timing_diagnostics_available", false}, {"actual_fps", 30.0},
                    {"maximum_frame_interval_ms", 120.0}, {"abnormal_label_age_count", 3}}));
}

// The preparer does not rely on an earlier scan: a folder may change between being listed and
// being prepared, so it checks the conditions itself.
TEST(RecoverableCollectionPreparer, RefusesWhatNoLongerQualifiesAndWritesNothing) {
    using Kind = RecoverableCollectionError::Kind;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        Kind kind;
    };
    // Each damage leads to one kind of error. "[1]" is well-formed JSON but not an object, so it
    // counts as unreadable; 59 label rows against 60 frames count as incomplete files.
    const std::vector<Case> cases{
        {"UploadStarted", [](const fs::path& f) { write(f / "upload_state.json", "{}"); }, Kind::noLongerRecoverable},
        {"ForeignConfig", [](const fs::path& f) { write(f / "config.json", completeConfig(collection(1)).dump()); },
         Kind::noLongerRecoverable},
        {"UnreadablePartial", [](const fs::path& f) { write(f / "config.partial.json", "[1]"); },
         Kind::unreadableConfiguration},
        {"MissingRows", [](const fs::path& f) { write(f / "labels.csv", labels(59)); }, Kind::incompleteFiles},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so that no damage carries over to the next.
        TestFolder root;
        const auto folder = recoverableSession(root.path, collection(1));
        c.damage(folder);
        // ForeignConfig puts a config.json there itself, so the test compares before and after
        // instead of expecting none.
        const bool hadConfig = fs::exists(folder / "config.json");
        try {
            RecoverableCollectionPreparer::prepare({folder, collection(1)}, countSixty, fixedClock);
            // Reached only when prepare did not throw. FAIL returns from the test, so the cases
            // after it are not run.
            FAIL() << "prepared";
        } catch (const RecoverableCollectionError& error) {
            EXPECT_EQ(error.kind, c.kind);
        }
        EXPECT_EQ(fs::exists(folder / "config.json"), hadConfig);
    }
}

// The caller says how many rows it expects, one for each frame. With a different number the times
// could not be matched to frames, so the file is treated as if it were not there.
TEST(RecoverableCollectionScanner, TimingFileWithARowTooFewIsReadAsAbsent) {
    TestFolder root;
    const auto file = root.path / "timing.csv";
    std::string text =
        "frame_id,capture_pts,capture_host_time,scheduled_display_host_time,effective_display_host_time,label_age_ms,"
        "display_callback_lag_ms\n";
    text += "0,0,1.0,1.0,1.0,5.0,0\n1,0,1.1,1.1,1.1,6.0,0\n";
    write(file, text);
    const auto timing = RecoverableCollectionScanner::diagnosticTiming(file, 2);
    ASSERT_TRUE(timing);
    // The first list holds host times and the second label ages, both in row order.
    EXPECT_EQ(timing->first, (std::vector<double>{1.0, 1.1}));
    EXPECT_EQ(timing->second, (std::vector<double>{5.0, 6.0}));
    // The same two rows that were accepted above are refused as a whole when three are expected.
    EXPECT_FALSE(RecoverableCollectionScanner::diagnosticTiming(file, 3));
}

}  // namespace
