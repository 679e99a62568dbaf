/*
 * Checks how unfinished uploads are found on disk and how the newest of them decides the launch
 * route. The scanner tests start from a throwaway root folder, fill its sessions subfolder through
 * the shared fixtures, and then ask ResumeScanner what it finds there. The ResumableSession tests
 * skip the scan: they build a session from a literal path and a record, and check the progress
 * figures and notice text derived from the two.
 */
#include <gtest/gtest.h>

#include "DivorMacCore/Upload/ResumeScan.h"
#include "DivorMacCore/tests/SessionLifecycleFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace SessionLifecycleFixtures;

// Keeps the order of the input, so one vector comparison checks membership, order and duplicates
// together.
std::vector<std::string> ids(const std::vector<ResumableSession>& sessions) {
    std::vector<std::string> result;
    for (const auto& session : sessions) result.push_back(session.collectionID());
    return result;
}

TEST(ResumeScanner, WithoutASessionsFolderNothingIsFoundAndANewCollectionStarts) {
    TestFolder root;
    // Two kinds of absence are covered: here the root itself does not exist, while in the calls
    // below the root is there but has no sessions folder.
    EXPECT_TRUE(ResumeScanner::resumableSessions(root.path / "missing").empty());
    EXPECT_TRUE(ResumeScanner::trainingReadyCollectionIDs(root.path, gazeProfile).empty());
    EXPECT_EQ(ResumeScanner::route(root.path), AppLaunchRoute::newCollection());
    EXPECT_EQ(ResumeScanner::route(root.path).name(), "new_collection");
}

TEST(ResumeScanner, FindsEveryUnfinishedUploadNewestFirstAndSkipsWhatIsNotOne) {
    TestFolder root;
    // Folder names and stamps are deliberately out of step: b is from 08:00, c from 07:00 and a
    // from 06:00, so neither name order nor creation order can give the expected list. Session d
    // is newer than these but already trainingReady, so it has nothing left to resume.
    uploadingSession(root.path, "a", uploadRecord("col_a", UploadState::multipartUploading, "2026-12-14T06:00:00Z"));
    uploadingSession(root.path, "b", uploadRecord("col_b", UploadState::failed, "2026-12-14T08:00:00Z"));
    uploadingSession(root.path, "c", uploadRecord("col_c", UploadState::remoteVerified, "2026-12-14T07:00:00Z"));
    uploadingSession(root.path, "d", uploadRecord("col_d", UploadState::trainingReady, "2026-12-14T09:00:00Z"));
    // Another profile's unfinished upload is still this machine's to resume.
    uploadingSession(root.path, "e",
                     uploadRecord("col_e", UploadState::uploadPending, "2026-12-14T05:00:00Z", 0, 0, "gp_other"));
    // A record that does not parse must cost only its own session, not end the scan for the
    // others.
    write(sessionFolder(root.path, "malformed") / "upload_state.json", "{");
    // Valid but for its schema version, and stamped later than col_b, so accepting it would put
    // col_f ahead of the expected first entry.
    auto otherSchema = uploadRecord("col_f", UploadState::failed, "2026-12-14T10:00:00Z");
    otherSchema.schemaVersion = "upload-state-1";
    otherSchema.save(sessionFolder(root.path, "f"));
    // An id that would leave the sessions folder never becomes an upload.
    uploadingSession(root.path, "g", uploadRecord("../escape", UploadState::failed, "2026-12-14T11:00:00Z"));
    // The record is valid and has the newest stamp of all, so only the leading dot of the folder
    // name keeps it out.
    uploadingSession(root.path, ".hidden", uploadRecord("col_h", UploadState::failed, "2026-12-14T12:00:00Z"));
    // A plain file among the session folders, and then a session folder without a record, must
    // both be passed over.
    write(root.path / "sessions" / "plain-file", "x");
    sessionFolder(root.path, "no-record");

    const auto sessions = ResumeScanner::resumableSessions(root.path);
    EXPECT_EQ(ids(sessions), (std::vector<std::string>{"col_b", "col_c", "col_a", "col_e"}));
    EXPECT_EQ(sessions[0].directory.filename(), "b");

    // The route carries the head of the sorted list, here col_b, so the sort order also decides
    // which upload is resumed at launch.
    const auto route = ResumeScanner::route(root.path);
    EXPECT_TRUE(route.isResume());
    EXPECT_EQ(route.name(), "resume_upload");
    EXPECT_EQ(route, AppLaunchRoute::resumeUpload(sessions[0]));
}

TEST(ResumeScanner, EqualStampsKeepTheListingOrder) {
    TestFolder root;
    for (const auto* name : {"x1", "x2", "x3"}) {
        uploadingSession(root.path, name,
                         uploadRecord(std::string("col_") + name, UploadState::failed, "2026-12-14T06:00:00Z"));
    }
    // The order of directory_iterator is unspecified, so the expectation is read from the same
    // folder instead of being written down. Sorting by stamp has to leave ties as they were
    // listed.
    std::vector<std::string> listing;
    for (const auto& entry : fs::directory_iterator(root.path / "sessions")) {
        listing.push_back("col_" + entry.path().filename().string());
    }
    EXPECT_EQ(ids(ResumeScanner::resumableSessions(root.path)), listing);
}

TEST(ResumeScanner, TrainingReadyIdsOfTheProfileOnceEachInAscendingOrder) {
    TestFolder root;
    // col_b comes first and occurs twice, so the result needs both sorting and removal of
    // duplicates. col_c belongs to another profile and col_d is only remoteVerified, so neither
    // counts.
    uploadingSession(root.path, "1", uploadRecord("col_b", UploadState::trainingReady, "t"));
    uploadingSession(root.path, "2", uploadRecord("col_a", UploadState::trainingReady, "t"));
    uploadingSession(root.path, "3", uploadRecord("col_b", UploadState::trainingReady, "t"));
    uploadingSession(root.path, "4", uploadRecord("col_c", UploadState::trainingReady, "t", 0, 0, "gp_other"));
    uploadingSession(root.path, "5", uploadRecord("col_d", UploadState::remoteVerified, "t"));
    EXPECT_EQ(ResumeScanner::trainingReadyCollectionIDs(root.path, gazeProfile),
              (std::vector<std::string>{"col_a", "col_b"}));
}

// One row: the confirmed and total counts put into the record, then the fraction and text expected
// back.
struct Progress {
    int confirmed;
    int total;
    double fraction;
    std::string description;
};

TEST(ResumableSession, ProgressIsAFractionAndARoundedPercentage) {
    // 3 of 8 is 37.5% and reads 38%, 1 of 8 is 12.5% and reads 13%: halves go up, where rounding
    // to even would give 12%. A total of zero must give 0 instead of dividing by it.
    const std::vector<Progress> cases{{3, 8, 0.375, "38% uploaded"}, {0, 0, 0, "0% uploaded"},
                                      {1, 3, 1.0 / 3, "33% uploaded"}, {2, 3, 2.0 / 3, "67% uploaded"},
                                      {3, 3, 1, "100% uploaded"},     {1, 8, 0.125, "13% uploaded"}};
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.description);
        const ResumableSession session(
            "/data/sessions/x", uploadRecord("col_x", UploadState::failed, "t", expected.confirmed, expected.total));
        EXPECT_DOUBLE_EQ(session.progressFraction(), expected.fraction);
        EXPECT_EQ(session.progressDescription(), expected.description);
    }
}

TEST(ResumableSession, DiscardNoticeNamesTheFolderBetweenTheTwoLanguages) {
    const ResumableSession session("/data/sessions/col_x", uploadRecord("col_x", UploadState::failed, "t"));
    const auto notice = session.discardNotice();
    // The three checks fix the Chinese opening, the path on a line of its own before the English
    // part, and the closing sentence, while leaving the wording between them free.
    EXPECT_TRUE(notice.starts_with("放弃后，本次采集将不再继续上传"));
    EXPECT_NE(notice.find("\n本机文件仍然保留在\n/data/sessions/col_x\nIf you discard, "), std::string::npos);
    EXPECT_TRUE(notice.ends_with("The local files stay at the path above."));
}

}  // namespace
