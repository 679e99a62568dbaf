// Which collections' stored credentials a sign-out keeps: those that work
// still on this computer needs, whoever recorded it, and no other.
#include <gtest/gtest.h>

#include <functional>
#include <cstdlib>
#include <ostream>

#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/CollectionCredentialNeeds.h"
#include "DivorMacCore/Upload/UploadQueue.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/CollectionTokenFixtures.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/SessionLifecycleFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace SessionLifecycleFixtures;

// Every row below leaves its work for this one collection, so the expected answer is either a set
// holding just this id or an empty one.
const std::string leftCollection = collection(3);

// One situation a data root can be in at sign-out. leave starts from an empty root, and
// needsCredential says whether the collection's credential must then be kept.
struct LeftWork {
    std::string name;
    // Leaves the work for the collection `leftCollection` under the data root.
    std::function<void(const fs::path& dataRoot)> leave;
    bool needsCredential;
};

void PrintTo(const LeftWork& c, std::ostream* out) { *out << c.name; }

// The rows expecting true leave something to upload, recover or deliver, or a record that cannot
// be read and so cannot prove the work is finished. The rows expecting false have a finished
// upload, a recording judged failed, or no recording at all.
const LeftWork leftWork[] = {
    {"RecordedNotYetUploaded",
     [](const fs::path& root) { mark(completeSession(root, leftCollection), leftCollection, "2026-12-14T00:00:00Z"); }, true},
    {"RecordedBeforeMarkersExisted", [](const fs::path& root) { completeSession(root, leftCollection); }, true},
    {"UploadUnderWay",
     [](const fs::path& root) {
         completeSession(root, leftCollection);
         uploadingSession(root, leftCollection, uploadRecord(leftCollection, UploadState::multipartUploading, "2026-12-14T05:00:00Z", 9, 39));
     },
     true},
    // Another participant's upload still has to finish after their next sign-in.
    {"AnotherProfilesUploadFailed",
     [](const fs::path& root) {
         // The profile is given explicitly here, so the answer must not depend on whose upload the
         // record describes.
         uploadingSession(root, leftCollection, uploadRecord(leftCollection, UploadState::failed, "2026-12-14T05:00:00Z", 1, 2, "gp_other"));
     },
     true},
    {"UploadRecordUnreadable",
     [](const fs::path& root) { write(sessionFolder(root, leftCollection) / "upload_state.json", "{not json"); }, true},
    {"FailedOnTimingOnlyAndRecoverable", [](const fs::path& root) { recoverableSession(root, leftCollection); }, true},
    {"CutShortByACrash",
     [](const fs::path& root) {
         // The file holds its header and not one data row, yet the session still counts as work
         // left.
         write(sessionFolder(root, leftCollection) / "labels.csv",
               "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type\n");
     },
     true},
    {"EventNotYetDelivered",
     [](const fs::path& root) { CollectionClientEventStore(root).save(CollectionClientEvent::userCancelled(leftCollection)); },
     true},
    {"Uploaded",
     [](const fs::path& root) {
         // The recording is laid out just as in the first row. Only the upload record in the state
         // trainingReady turns the answer from needed to not needed.
         mark(completeSession(root, leftCollection), leftCollection, "2026-12-14T00:00:00Z");
         uploadingSession(root, leftCollection, uploadRecord(leftCollection, UploadState::trainingReady, "2026-12-14T05:00:00Z", 2, 2));
     },
     false},
    {"JudgedFailed",
     [](const fs::path& root) {
         auto config = completeConfig(leftCollection);
         // The config is otherwise a complete one, so this flag alone makes the recording one that
         // will not be uploaded.
         config["training_ready"] = false;
         completeSession(root, leftCollection, config);
     },
     false},
    // The collection a sign-in claims and no card was ever recorded into.
    {"NeverRecorded", [](const fs::path& root) { fs::create_directories(root / "sessions"); }, false},
    {"NoDataFolderYet", [](const fs::path&) {}, false},
};

class CollectionCredentialNeed : public testing::TestWithParam<LeftWork> {};

TEST_P(CollectionCredentialNeed, IsKeptExactlyWhileWorkLeftOnThisComputerNeedsIt) {
    TestFolder root;
    GetParam().leave(root.path);
    // The whole set is compared rather than one membership, so an unrelated id in the answer fails
    // the row too.
    const std::set<std::string> expected =
        GetParam().needsCredential ? std::set<std::string>{leftCollection} : std::set<std::string>{};
    EXPECT_EQ(CollectionCredentialNeeds::neededCollectionIDs(root.path), expected);
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Upload, CollectionCredentialNeed, testing::ValuesIn(leftWork),
                         [](const testing::TestParamInfo<LeftWork>& c) { return c.param.name; });

// Three collections have a stored token: pending still has a recording to upload, claimed has no
// session at all, and uploaded has finished. Only the first may keep its token, and the store
// resolved without a collection id must be left as it was.
TEST(CollectionCredentialNeeds, ForgettingClearsOnlyTheUnneededCollectionFilesAndNeverThePlainOne) {
    TestFolder root;
    TestFolder home;
    // The override points the token stores at a file in a temporary folder of their own, apart
    // from the data root that is being scanned.
    const CollectionTokenStore::Environment environment{
        {CollectionTokenStore::fileOverrideEnvironmentKey, (home.path / "divor-token.json").string()}};
    const std::string pending = collection(1);
    const std::string claimed = collection(2);
    const std::string uploaded = collection(4);
    mark(completeSession(root.path, pending), pending, "2026-12-14T00:00:00Z");
    uploadingSession(root.path, uploaded, uploadRecord(uploaded, UploadState::trainingReady, "2026-12-14T05:00:00Z"));
    CollectionTokenStore::resolve(environment)->save(CollectionTokenFixtures::full());
    for (const std::string& stored : {pending, claimed, uploaded}) {
        CollectionToken token = CollectionTokenFixtures::bare();
        // The fixture token is given the id of the store it goes into, so that the load at the end
        // can tell whose token came back.
        token.collectionID = stored;
        CollectionTokenStore::resolve(stored, environment)->save(token);
    }

    // The result names what was cleared. It is compared as a vector, so the order, collection 2
    // before collection 4, counts as well.
    EXPECT_EQ(CollectionCredentialNeeds::forgetUnneeded(root.path, environment),
              (std::vector<std::string>{claimed, uploaded}));
    EXPECT_EQ(CollectionTokenStore::storedCollectionIDs(environment), std::vector<std::string>{pending});
    EXPECT_EQ(CollectionTokenStore::resolve(pending, environment)->load()->collectionID, pending);
    // The signed-in identity's own store is its caller's to clear.
    EXPECT_EQ(CollectionTokenStore::resolve(environment)->load(), CollectionTokenFixtures::full());
}

// A sessions folder that exists but cannot be listed, with a recording in
// it still waiting to upload: what it holds is unknown, never "nothing".
struct UnlistableFolder {
    std::string name;
    // Makes `sessions` unlistable beside the real folder `held`, which holds
    // the recording; empty for the case that needs a refusing file system.
    std::function<void(const fs::path& sessions, const fs::path& held)> make;
    // What the failure says after the folder's name.
    std::string reason;
};

void PrintTo(const UnlistableFolder& c, std::ostream* out) { *out << c.name; }

// The link leads to a readable folder with a recording in it, so following it would work, yet it
// must be refused for being a link. The first row has no make function, which is how the test
// recognises the case that needs a child process.
const UnlistableFolder unlistableFolders[] = {
    // Mode 000 refuses its owner, though not a superuser: the refusing file
    // system stands in for it, so the case runs as root too.
    {"RefusedLikeModeZero", {}, "Permission denied"},
    {"ALink", [](const fs::path& sessions, const fs::path& held) { fs::create_directory_symlink(held, sessions); },
     "it is a link"},
    {"AFile", [](const fs::path& sessions, const fs::path&) { write(sessions, "not a folder"); }, "Not a directory"},
};

class UnlistableSessionsFolder : public testing::TestWithParam<UnlistableFolder> {};

// The refused case runs this body twice. The parent lays out the data and starts the same test in
// a child process, which finds the folder unlistable and carries out the checks. The other cases
// prepare their folder and check it in one process.
TEST_P(UnlistableSessionsFolder, IsNeitherEmptyNorUploadedAndASweepClearsNothing) {
    const UnlistableFolder& c = GetParam();
    // An empty std::function converts to false, so this is true only for the row without a make
    // function.
    const bool refused = !c.make;
    // The child runs the same test, so without the isTestChild check it would start a further
    // child instead of doing the checks.
    if (refused && !isTestChild()) {
        // The parent lays the data out; the child, refused the folder, reads it.
        TestFolder root;
        const std::string waiting = collection(1);
        mark(completeSession(root.path, waiting), waiting, "2026-12-14T00:00:00Z");
        // The call has to stay inside this block, while the temporary folder the child reads still
        // exists.
        EXPECT_EQ(runTestInChild(currentTestName(), RefusingFileSystem::unlistableFolder(root.path / "sessions")), 0);
        return;
    }
    TestFolder own;
    // The variable holds the path of the sessions folder itself, so the data root is its parent.
    const fs::path root = refused ? fs::path(std::getenv("DIVOR_TEST_UNLISTABLE_FOLDER")).parent_path() : own.path;
    const fs::path sessions = root / "sessions";
    if (refused) {
        // If listing still worked, the checks below would be testing an ordinary folder, so the
        // test stops here.
        ASSERT_TRUE(RefusingFileSystem::refusesListing(sessions)) << "the refusing library is not preloaded";
    } else {
        const fs::path elsewhere = root / "elsewhere";
        // The recording is made under another root so that nothing is yet at the sessions path,
        // where make then puts its link or file.
        mark(completeSession(elsewhere, collection(1)), collection(1), "2026-12-14T00:00:00Z");
        c.make(sessions, elsewhere / "sessions");
    }
    TestFolder home;
    const CollectionTokenStore::Environment environment{
        {CollectionTokenStore::fileOverrideEnvironmentKey, (home.path / "divor-token.json").string()}};
    CollectionToken token = CollectionTokenFixtures::bare();
    token.collectionID = collection(1);
    // Gives the sweep a credential it could wrongly clear. Its collection is the one with the
    // waiting recording.
    CollectionTokenStore::resolve(collection(1), environment)->save(token);

    // The same text is expected twice: from the exception here and in the queue snapshot at the
    // end.
    const std::string named = "cannot list " + sessions.string() + ": " + c.reason;
    try {
        CollectionCredentialNeeds::neededCollectionIDs(root);
        ADD_FAILURE() << "an unlistable folder was read as one without sessions";
    } catch (const FileReadError& error) {
        EXPECT_EQ(std::string(error.what()), named);
    }
    // The failure has to pass through both calls. If it were taken as an empty set of needs, the
    // stored credential would count as unneeded and be cleared.
    EXPECT_THROW(CollectionCredentialNeeds::unneededStoredIDs(root, environment), FileReadError);
    EXPECT_THROW(CollectionCredentialNeeds::forgetUnneeded(root, environment), FileReadError);
    EXPECT_EQ(CollectionTokenStore::storedCollectionIDs(environment), std::vector<std::string>{collection(1)});

    CollectionCampaign campaign = CampaignFixtures::campaign(CampaignFixtures::task("S1", 1));
    campaign.capturedCollectionIDs = {collection(1)};
    // Unlike the credential functions, the snapshot does not throw: it returns the failure text in
    // a field.
    EXPECT_EQ(UploadQueueScanner::snapshot(root, campaign).sessionsUnreadable, named);
    // Comes last because a failed ASSERT leaves the body early, so this is reached only when the
    // checks above were all carried out.
    childRan();
}

INSTANTIATE_TEST_SUITE_P(Upload, UnlistableSessionsFolder, testing::ValuesIn(unlistableFolders),
                         [](const testing::TestParamInfo<UnlistableFolder>& c) { return c.param.name; });

}  // namespace
