// Which collections' stored credentials a sign-out keeps: those that work
// still on this computer needs, whoever recorded it, and no other.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/CollectionCredentialNeeds.h"
#include "DivorMacCore/tests/CollectionTokenFixtures.h"
#include "DivorMacCore/tests/SessionLifecycleFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace SessionLifecycleFixtures;

const std::string leftCollection = collection(3);

struct LeftWork {
    std::string name;
    // Leaves the work for the collection `leftCollection` under the data root.
    std::function<void(const fs::path& dataRoot)> leave;
    bool needsCredential;
};

void PrintTo(const LeftWork& c, std::ostream* out) { *out << c.name; }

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
         uploadingSession(root, leftCollection, uploadRecord(leftCollection, UploadState::failed, "2026-12-14T05:00:00Z", 1, 2, "gp_other"));
     },
     true},
    {"UploadRecordUnreadable",
     [](const fs::path& root) { write(sessionFolder(root, leftCollection) / "upload_state.json", "{not json"); }, true},
    {"FailedOnTimingOnlyAndRecoverable", [](const fs::path& root) { recoverableSession(root, leftCollection); }, true},
    {"CutShortByACrash",
     [](const fs::path& root) {
         write(sessionFolder(root, leftCollection) / "labels.csv",
               "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type\n");
     },
     true},
    {"EventNotYetDelivered",
     [](const fs::path& root) { CollectionClientEventStore(root).save(CollectionClientEvent::userCancelled(leftCollection)); },
     true},
    {"Uploaded",
     [](const fs::path& root) {
         mark(completeSession(root, leftCollection), leftCollection, "2026-12-14T00:00:00Z");
         uploadingSession(root, leftCollection, uploadRecord(leftCollection, UploadState::trainingReady, "2026-12-14T05:00:00Z", 2, 2));
     },
     false},
    {"JudgedFailed",
     [](const fs::path& root) {
         auto config = completeConfig(leftCollection);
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
    const std::set<std::string> expected =
        GetParam().needsCredential ? std::set<std::string>{leftCollection} : std::set<std::string>{};
    EXPECT_EQ(CollectionCredentialNeeds::neededCollectionIDs(root.path), expected);
}

INSTANTIATE_TEST_SUITE_P(Upload, CollectionCredentialNeed, testing::ValuesIn(leftWork),
                         [](const testing::TestParamInfo<LeftWork>& c) { return c.param.name; });

TEST(CollectionCredentialNeeds, ForgettingClearsOnlyTheUnneededCollectionFilesAndNeverThePlainOne) {
    TestFolder root;
    TestFolder home;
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
        token.collectionID = stored;
        CollectionTokenStore::resolve(stored, environment)->save(token);
    }

    EXPECT_EQ(CollectionCredentialNeeds::forgetUnneeded(root.path, environment),
              (std::vector<std::string>{claimed, uploaded}));
    EXPECT_EQ(CollectionTokenStore::storedCollectionIDs(environment), std::vector<std::string>{pending});
    EXPECT_EQ(CollectionTokenStore::resolve(pending, environment)->load()->collectionID, pending);
    // The signed-in identity's own store is its caller's to clear.
    EXPECT_EQ(CollectionTokenStore::resolve(environment)->load(), CollectionTokenFixtures::full());
}

}  // namespace
