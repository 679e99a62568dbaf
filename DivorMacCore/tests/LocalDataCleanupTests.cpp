/*
 * Exercises the removal of local videos once the server has confirmed the upload, using real
 * session folders in a temporary root. A preview picks the folders that qualify and returns a
 * plan; execute then takes that plan with callbacks for verification, cancellation, time and
 * progress, and reports what it removed or why it did not. The tests change a folder before the
 * preview, or between preview and execution, and compare its contents before and after. The clock
 * is fixed, so age limits and receipt times can be checked to the second.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Upload/LocalDataCleanup.h"
#include "DivorMacCore/tests/SessionLifecycleFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace SessionLifecycleFixtures;
using nlohmann::json;
using CleanupReason = LocalDataCleanup::FailureReason;
using TimePoint = std::chrono::system_clock::time_point;

// This is 2027-01-15T08:00:00Z, one hour after the date the upload records carry.
const TimePoint fixedNow{std::chrono::seconds{1'800'000'000}};
const std::string controlPlaneURL = "https://control.test";
const std::string videoBytes(3000, 'v');

// Size and digest are measured from the file on disk at the moment of the call, so the file must
// have its final contents first. The single part carries the whole file's size and digest, which
// keeps the part and the object in agreement.
PersistedObject uploaded(const fs::path& folder, const std::string& id, const std::string& name) {
    const auto size = fs::file_size(folder / name);
    const auto digest = FileDigest::sha256HexOfFile(folder / name);
    PersistedPart part{1, 0, static_cast<std::int64_t>(size), digest, "\"etag\"", true};
    return PersistedObject(name, "raw/" + id + "/" + name, size, digest, {part});
}

// A session the server has verified training-ready: everything uploaded,
// the record naming the files as they lie on disk.
fs::path verifiedSession(const fs::path& root, const std::string& id) {
    const auto folder = completeSession(root, id);
    // The files get their contents before the record is built, because the record's sizes and
    // digests are read back from them.
    write(folder / "video.mp4", videoBytes);
    write(folder / "manifest.json", R"({"session_id":")" + id + "\"}");
    auto record = uploadRecord(id, UploadState::trainingReady, "2027-01-15T07:00:00Z");
    record.serverStatus = "training_ready";
    // The trailing slash is deliberate: preview is called with the address without it, and the two
    // must still match.
    record.controlPlaneBaseURL = controlPlaneURL + "/";
    // The video comes first; a case below relies on objects[0] being video.mp4.
    record.objects = {uploaded(folder, id, "video.mp4"), uploaded(folder, id, "labels.csv"),
                      uploaded(folder, id, "config.json")};
    record.manifestObjectKey = "raw/" + id + "/manifest.json";
    record.manifestSHA256 = FileDigest::sha256HexOfFile(folder / "manifest.json");
    record.save(folder);
    return folder;
}

// Vouches for one file, the video, with size and digest computed from videoBytes rather than from
// disk. Changes to the folder therefore never alter what the server claims.
LocalCleanupVerification verification(const std::string& id, const std::string& verifiedAt) {
    return {"local-cleanup-check-1", id, true, verifiedAt, std::nullopt,
            {{"video.mp4", videoBytes.size(), FileDigest::sha256Hex(videoBytes)}}};
}

// Ten seconds old by the fixed clock, well inside the accepted window.
LocalCleanupVerification freshVerification(const std::string& id) {
    return verification(id, DateText::iso8601(fixedNow - std::chrono::seconds(10)));
}

// The task given here has to fit the session's own records, or preview leaves the folder out.
CollectionCampaign campaign() {
    return CampaignFixtures::campaign(CampaignFixtures::task("S1", 1));
}

LocalDataCleanup::Plan preview(const fs::path& root, std::set<std::string> excluding = {}) {
    return LocalDataCleanup::preview(root, campaign(), controlPlaneURL, excluding);
}

// Executes with the fixed clock, no cancellation and progress ignored, so that a test varies only
// the plan and the server's answer.
LocalDataCleanup::Report run(const LocalDataCleanup::Plan& plan,
                             const LocalDataCleanup::Verify& verify = freshVerification) {
    return LocalDataCleanup::execute(
        plan, verify, [] { return false; }, [] { return fixedNow; }, [](int, int) {});
}

// Maps each direct entry's name to its contents. Links are recorded as "-> target" without being
// followed, so a file swapped for a link to identical bytes still shows as a difference, and a
// dangling link can be recorded too.
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files[entry.path().filename().string()] =
            entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string() : UploadFixtures::readFile(entry.path());
    }
    return files;
}

TEST(LocalDataCleanup, RemovesTheVerifiedVideoAndLeavesEverythingElseWithAReceipt) {
    TestFolder root;
    const auto folder = verifiedSession(root.path, collection(1));
    // Taken before the run and compared at the end with the receipt taken out of one side and the
    // video out of the other, so a change to any other file would show.
    auto before = folderContents(folder);

    const auto plan = preview(root.path);
    EXPECT_EQ(plan.collectionCount(), 1);
    EXPECT_EQ(plan.estimatedBytes(), videoBytes.size());
    EXPECT_EQ(plan.verificationCollectionID(), collection(1));

    std::vector<std::pair<int, int>> progress;
    const auto report = LocalDataCleanup::execute(
        plan, freshVerification, [] { return false; }, [] { return fixedNow; },
        [&](int current, int total) { progress.emplace_back(current, total); });

    EXPECT_EQ(report.removedCount, 1);
    EXPECT_EQ(report.removedBytes, videoBytes.size());
    EXPECT_TRUE(report.failures.empty());
    EXPECT_FALSE(report.cancelled);
    // One folder in the plan gives one call, counted from 1.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 1}}));

    auto after = folderContents(folder);
    const auto receipt = json::parse(after.at("local_cleanup.json"));
    after.erase("local_cleanup.json");
    before.erase("video.mp4");
    EXPECT_EQ(after, before) << "only the video is gone";
    // The whole object is compared, so an extra or missing member fails too. cloud_verified_at is
    // the server's time, ten seconds before the request; requested_at and completed_at coincide
    // only because the clock stands still.
    EXPECT_EQ(receipt, (json{{"schema_version", "local-cleanup-1"},
                             {"collection_id", collection(1)},
                             {"relative_path", "video.mp4"},
                             {"size_bytes", videoBytes.size()},
                             {"sha256", FileDigest::sha256Hex(videoBytes)},
                             {"cloud_verified_at", DateText::iso8601(fixedNow - std::chrono::seconds(10))},
                             {"requested_at", DateText::iso8601(fixedNow)},
                             {"status", "removed"},
                             {"completed_at", DateText::iso8601(fixedNow)}}));
    struct stat status {};
    ::stat((folder / "local_cleanup.json").c_str(), &status);
    // The mask keeps the permission bits alone; the receipt must be readable and writable by its
    // owner and nobody else.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    EXPECT_EQ(preview(root.path).collectionCount(), 0) << "a cleaned folder no longer qualifies";
}

// One way to spoil a folder that would otherwise qualify. The change gets the root as well, since
// some cases move the folder or put files outside it.
struct Unfit {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& folder)> change;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const Unfit& testCase, std::ostream* out) { *out << testCase.name; }

class LocalDataCleanupPreview : public testing::TestWithParam<Unfit> {};

TEST_P(LocalDataCleanupPreview, LeavesAnUnfitFolderOutOfThePlan) {
    TestFolder root;
    const auto folder = verifiedSession(root.path, collection(1));
    GetParam().change(root.path, folder);
    // Without the change this folder would be planned, as the removal test shows with a count of
    // 1.
    EXPECT_EQ(preview(root.path, {collection(9)}).collectionCount(), 0);
}

// Three steps up from root/sessions/<id>/video.mp4 is the root, so the copy lands there as
// copy-video.mp4. The bytes stay the same and remain reachable through the link; what changes is
// that the session folder no longer holds the file itself.
void replaceByLink(const fs::path& file) {
    const auto target = file.parent_path().parent_path().parent_path() / ("copy-" + file.filename().string());
    fs::copy_file(file, target);
    fs::remove(file);
    fs::create_symlink(target, file);
}

// Goes through the record's own load and save, so the result is a well-formed record with just the
// given change. The folder must already hold a readable record, since the loaded optional is
// dereferenced unchecked.
void rewriteRecord(const fs::path& folder, const std::function<void(PersistedUploadState&)>& change) {
    auto record = *PersistedUploadState::load(folder);
    change(record);
    record.save(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalDataCleanupPreview,
    testing::Values(
        Unfit{"Excluded",
              [](const fs::path& root, const fs::path& folder) {
                  fs::rename(folder, root / "sessions" / collection(9));
              }},
        Unfit{"UpperCaseName",
              [](const fs::path& root, const fs::path& folder) {
                  fs::rename(folder, root / "sessions" / "col_000000000000000A");
              }},
        Unfit{"SessionsFolderIsALink",
              [](const fs::path& root, const fs::path&) {
                  // The path still leads to the same sessions, so only a check that does not
                  // follow links can notice.
                  fs::rename(root / "sessions", root / "real-sessions");
                  fs::create_directory_symlink(root / "real-sessions", root / "sessions");
              }},
        Unfit{"FolderIsALink",
              [](const fs::path& root, const fs::path& folder) {
                  // Here sessions is a real folder and the session's own entry is the link, so
                  // each level has to be checked.
                  fs::rename(folder, root / "elsewhere");
                  fs::create_directory_symlink(root / "elsewhere", folder);
              }},
        Unfit{"VideoIsALink", [](const fs::path&, const fs::path& folder) { replaceByLink(folder / "video.mp4"); }},
        Unfit{"LabelsAreALink", [](const fs::path&, const fs::path& folder) { replaceByLink(folder / "labels.csv"); }},
        Unfit{"ReceiptIsAFolder",
              [](const fs::path&, const fs::path& folder) { fs::create_directory(folder / "local_cleanup.json"); }},
        Unfit{"ReceiptIsALink",
              [](const fs::path& root, const fs::path& folder) {
                  write(root / "other.json", "{}");
                  fs::create_symlink(root / "other.json", folder / "local_cleanup.json");
              }},
        Unfit{"ReceiptIsADanglingLink",
              [](const fs::path& root, const fs::path& folder) {
                  // The target does not exist, so a plain existence test would follow the link and
                  // report no receipt. The entry itself has to be examined.
                  fs::create_symlink(root / "missing.json", folder / "local_cleanup.json");
              }},
        Unfit{"NoServerStatus",
              [](const fs::path&, const fs::path& folder) {
                  // The local state still says training-ready; without the server's own status
                  // that is not enough.
                  rewriteRecord(folder, [](PersistedUploadState& r) { r.serverStatus.reset(); });
              }},
        Unfit{"UpperCaseVideoDigest",
              [](const fs::path&, const fs::path& folder) {
                  rewriteRecord(folder, [](PersistedUploadState& r) {
                      // The hex value is the same and only its spelling differs, so the digest has
                      // to be in lower case and not merely equal when case is ignored.
                      for (auto& c : r.objects[0].sha256) c = static_cast<char>(std::toupper(c));
                  });
              }},
        Unfit{"FourthObject",
              [](const fs::path&, const fs::path& folder) {
                  rewriteRecord(folder, [&](PersistedUploadState& r) {
                      // The file is written before it is measured, so the extra entry agrees with
                      // the disk. The folder is refused for listing an object beyond the expected
                      // three, not for a mismatch.
                      write(folder / "timing.csv", "x");
                      r.objects.push_back(uploaded(folder, collection(1), "timing.csv"));
                  });
              }},
        Unfit{"OtherControlPlane",
              [](const fs::path&, const fs::path& folder) {
                  // Verification is asked of the current control plane, so a session recorded
                  // against another address does not qualify.
                  rewriteRecord(folder, [](PersistedUploadState& r) { r.controlPlaneBaseURL = "https://other.test"; });
              }},
        Unfit{"OtherProfile",
              [](const fs::path&, const fs::path& folder) {
                  rewriteRecord(folder, [](PersistedUploadState& r) { r.gazeProfileID = "gp_other"; });
              }},
        Unfit{"ManifestChanged",
              [](const fs::path&, const fs::path& folder) { write(folder / "manifest.json", "{}"); }},
        Unfit{"NoTaskRecord",
              [](const fs::path&, const fs::path& folder) {
                  auto config = completeConfig(collection(1));
                  config.erase("task");
                  write(folder / "config.json", config.dump());
              }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(LocalDataCleanup, PreviewIsEmptyWithoutSessionsOrTaskAndKeepsAnEarlierReceipt) {
    TestFolder root;
    // The root has no sessions folder at all; that gives an empty plan with no collection to
    // verify, not an error.
    const auto empty = preview(root.path);
    EXPECT_EQ(empty.collectionCount(), 0);
    EXPECT_EQ(empty.estimatedBytes(), 0u);
    EXPECT_FALSE(empty.verificationCollectionID());

    const auto folder = verifiedSession(root.path, collection(1));
    // The same folder with a campaign that lacks its task: nothing is planned.
    EXPECT_EQ(LocalDataCleanup::preview(root.path, CampaignFixtures::campaign(), controlPlaneURL, {}).collectionCount(),
              0);
    // A receipt still marked "prepared" while the video is in place does not rule the folder out,
    // so a removal that stopped halfway can be taken up again.
    write(folder / "local_cleanup.json", R"({"status":"prepared"})");
    EXPECT_EQ(preview(root.path).collectionCount(), 1);
}

// Something that goes wrong between the preview and the run: a change on disk, a verification time
// that must be refused, and the reason the report has to give.
struct Interference {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& folder)> afterPreview;
    std::string verifiedAt;  // relative to the fixed clock, or a text
    CleanupReason reason;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const Interference& testCase, std::ostream* out) { *out << testCase.name; }

// A negative count lies ahead of the clock: secondsBefore(-6) is 08:00:06Z.
std::string secondsBefore(int seconds) {
    return DateText::iso8601(fixedNow - std::chrono::seconds(seconds));
}

class LocalDataCleanupRun : public testing::TestWithParam<Interference> {};

// Whatever changed since the preview, or whatever the server cannot vouch
// for now, every byte stays and no receipt is written.
TEST_P(LocalDataCleanupRun, KeepsEveryByteWhenAnythingDoesNotHold) {
    TestFolder root;
    const auto folder = verifiedSession(root.path, collection(1));
    const auto plan = preview(root.path);
    ASSERT_EQ(plan.collectionCount(), 1);
    GetParam().afterPreview(root.path, folder);
    // Taken after the interference, so the later comparison shows only what the run itself did.
    const auto before = folderContents(root.path / "sessions" / collection(1));

    const auto verifiedAt = GetParam().verifiedAt;
    const auto report = run(plan, [&](const std::string& id) { return verification(id, verifiedAt); });

    EXPECT_EQ(report.removedCount, 0);
    ASSERT_EQ(report.failures.size(), 1u);
    // Compared as raw values, so a failure prints them instead of an enum the test framework
    // cannot name.
    EXPECT_EQ(LocalDataCleanup::rawValue(report.failures[0].reason), LocalDataCleanup::rawValue(GetParam().reason));
    EXPECT_EQ(folderContents(root.path / "sessions" / collection(1)), before);
    // symlink_status looks at the entry itself, so even a dangling link under the receipt's name
    // would be found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path / "sessions" / collection(1) / "local_cleanup.json")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalDataCleanupRun,
    testing::Values(
        Interference{"VideoTouched",
                     [](const fs::path&, const fs::path& folder) {
                         // UTIME_OMIT leaves the access time alone and only the modification time
                         // is set. Size and bytes still match the plan, so the changed time alone
                         // has to stop the removal.
                         const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
                         ::utimensat(AT_FDCWD, (folder / "video.mp4").c_str(), times, 0);
                     },
                     secondsBefore(10), CleanupReason::localDataChanged},
        Interference{"FolderReplacedByALinkToACopy",
                     [](const fs::path& root, const fs::path& folder) {
                         // Copied before the original is moved away. The path then leads to
                         // identical bytes in a different folder, which must not pass for the one
                         // that was previewed.
                         fs::copy(folder, root / "copy", fs::copy_options::recursive);
                         fs::rename(folder, root / "moved");
                         fs::create_directory_symlink(root / "copy", folder);
                     },
                     secondsBefore(10), CleanupReason::localDataChanged},
        Interference{"VideoReplacedByALink",
                     [](const fs::path&, const fs::path& folder) { replaceByLink(folder / "video.mp4"); },
                     secondsBefore(10), CleanupReason::localDataChanged},
        Interference{"StaleVerification", [](const fs::path&, const fs::path&) {}, secondsBefore(301),
                     CleanupReason::cloudNotVerified},
        Interference{"FutureVerification", [](const fs::path&, const fs::path&) {}, secondsBefore(-6),
                     CleanupReason::cloudNotVerified},
        Interference{"FractionalVerificationTime", [](const fs::path&, const fs::path&) {},
                     "2027-01-15T07:59:50.5Z", CleanupReason::cloudNotVerified}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(LocalDataCleanup, VerificationIsAcceptedFromFiveSecondsAheadToThreeHundredBehind) {
    TestFolder root;
    verifiedSession(root.path, collection(1));
    const auto plan = preview(root.path);
    // Both ends of the window are included: 300 seconds back is 07:55:00Z and 5 seconds ahead is
    // 08:00:05Z. The refused neighbours, 301 back and 6 ahead, are cases of the run above.
    for (const auto& [offset, accepted] : std::vector<std::pair<int, bool>>{{300, true}, {-5, true}, {0, true}}) {
        SCOPED_TRACE(offset);
        // An accepted run deletes the video, so each offset needs a folder of its own.
        TestFolder copy;
        verifiedSession(copy.path, collection(1));
        const auto report =
            run(preview(copy.path), [&](const std::string& id) { return verification(id, secondsBefore(offset)); });
        EXPECT_EQ(report.removedCount, accepted ? 1 : 0);
    }
    // Each of these three answers is fresh and wrong in one respect: a size off by one byte, the
    // eligible flag unset, or a second file listed.
    auto wrongSize = freshVerification(collection(1));
    wrongSize.files[0].sizeBytes += 1;
    auto notEligible = freshVerification(collection(1));
    notEligible.eligible = false;
    auto twoFiles = freshVerification(collection(1));
    twoFiles.files.push_back(twoFiles.files[0]);
    for (const auto& refused : {wrongSize, notEligible, twoFiles}) {
        // The same plan serves all three runs, which works because a refused run leaves the folder
        // as it was.
        const auto report = run(plan, [&](const std::string&) { return refused; });
        ASSERT_EQ(report.failures.size(), 1u);
        EXPECT_EQ(report.failures[0].reason, CleanupReason::cloudNotVerified);
    }
    EXPECT_TRUE(fs::exists(root.path / "sessions" / collection(1) / "video.mp4"));
}

TEST(LocalDataCleanup, AnUnavailableVerificationFailsOnlyItsOwnFolder) {
    TestFolder root;
    verifiedSession(root.path, collection(1));
    verifiedSession(root.path, collection(2));
    const auto report = run(preview(root.path), [](const std::string& id) {
        // An exception from the callback becomes this folder's failure and does not end the run;
        // the second folder is still verified and cleaned.
        if (id == collection(1)) throw std::runtime_error("offline");
        return freshVerification(id);
    });
    EXPECT_EQ(report.removedCount, 1);
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0], (LocalDataCleanup::Failure{collection(1), CleanupReason::verificationUnavailable}));
    EXPECT_TRUE(fs::exists(root.path / "sessions" / collection(1) / "video.mp4"));
    EXPECT_FALSE(fs::exists(root.path / "sessions" / collection(2) / "video.mp4"));
}

TEST(LocalDataCleanup, CancellingDuringTheHashLeavesNoFailureNoReceiptAndTheVideo) {
    TestFolder root;
    const auto folder = verifiedSession(root.path, collection(1));
    // The first two questions are answered no and the third yes, so the run has its verification
    // but has not yet read the video.
    int asked = 0;
    // Asked at the start, after the verification, then before the first read.
    const auto report = LocalDataCleanup::execute(
        preview(root.path), freshVerification, [&] { return ++asked >= 3; }, [] { return fixedNow; },
        [](int, int) {});
    // Cancelling is reported by its own flag and does not count as a failure of the folder.
    EXPECT_TRUE(report.cancelled);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.removedCount, 0);
    EXPECT_TRUE(fs::exists(folder / "video.mp4"));
    EXPECT_FALSE(fs::exists(folder / "local_cleanup.json"));
}

TEST(LocalDataCleanup, AnEmptyPlanAsksNoServerAndReportsNoProgress) {
    TestFolder root;
    // Shared by the verification and progress callbacks, so a single check covers both.
    bool called = false;
    const auto report = LocalDataCleanup::execute(
        preview(root.path),
        [&](const std::string& id) {
            called = true;
            return freshVerification(id);
        },
        [] { return true; }, [] { return fixedNow; }, [&](int, int) { called = true; });
    EXPECT_FALSE(called);
    // The cancel callback says yes from the start, and the report must carry that even though
    // there was nothing to do.
    EXPECT_TRUE(report.cancelled);
}

TEST(LocalDataCleanup, ReceiptFollowsItsOpenFolderAndFailsCleanlyInAReadOnlyOne) {
    TestFolder root;
    fs::create_directory(root.path / "a");
    // A directory descriptor stays with the folder itself, not its name. After the rename to b the
    // receipt must appear there, which would fail if the path were looked up again.
    const int fd = ::open((root.path / "a").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    fs::rename(root.path / "a", root.path / "b");
    LocalDataCleanup::saveReceipt(json{{"status", "prepared"}}, fd);
    // The second receipt replaces the first completely: no "prepared" is left, and the keys come
    // out sorted.
    LocalDataCleanup::saveReceipt(json{{"status", "removed"}, {"completed_at", "t"}}, fd);
    EXPECT_EQ(folderContents(root.path / "b"),
              (std::map<std::string, std::string>{{"local_cleanup.json", R"({"completed_at":"t","status":"removed"})"}}));

    // Without write permission no entry can be created in the folder, so saving has to fail with
    // receiptFailed.
    fs::permissions(root.path / "b", fs::perms::owner_read | fs::perms::owner_exec);
    try {
        LocalDataCleanup::saveReceipt(json{{"status", "again"}}, fd);
        // Root is not held back by permission bits, so there the save may succeed.
        if (::geteuid() != 0) FAIL() << "a read-only folder took a receipt";
    } catch (const LocalDataCleanup::FailureError& error) {
        EXPECT_EQ(error.reason, CleanupReason::receiptFailed);
    }
    // Write permission is given back so that the folder's contents can be deleted afterwards.
    fs::permissions(root.path / "b", fs::perms::owner_all);
    ::close(fd);
    // The one entry is the receipt, so the failed save has left nothing beside it.
    EXPECT_EQ(folderContents(root.path / "b").size(), 1u) << "no temporary file is left";
}

}  // namespace
