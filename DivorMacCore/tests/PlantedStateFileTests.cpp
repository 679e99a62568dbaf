// State files that someone planted in place of the real ones: a FIFO, which
// would block a reader for ever, and a link to /dev/zero, which would be read
// until memory runs out. Each reader must end at once with its own "cannot
// read" answer, and each scan must go on without the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/ResumeScan.h"
#include "DivorMacCore/Upload/UploadQueue.h"
#include "DivorMacCore/tests/SessionLifecycleFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace SessionLifecycleFixtures;

enum class Plant { fifo, linkToDevZero };

struct PlantCase {
    std::string name;
    Plant plant;
};

void PrintTo(const PlantCase& c, std::ostream* out) { *out << c.name; }

// Expects nothing at the path yet, as neither mkfifo nor create_symlink replaces an existing
// entry. The parent is created because the outbox folder may not exist when its event is planted.
void plant(Plant kind, const fs::path& file) {
    fs::create_directories(file.parent_path());
    if (kind == Plant::fifo) {
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
    } else {
        fs::create_symlink("/dev/zero", file);
    }
}

class PlantedStateFile : public testing::TestWithParam<PlantCase> {
protected:
    TestFolder root;
    const std::string id = collection(1);
};

TEST_P(PlantedStateFile, UploadStateIsUnreadableAndTheLaunchScanGoesOn) {
    const fs::path folder = sessionFolder(root.path, id);
    plant(GetParam().plant, PersistedUploadState::url(folder));
    // A healthy session beside the planted one. Finding exactly this one shows that the scan
    // skipped the unreadable record and neither stopped nor listed it.
    uploadingSession(root.path, collection(2), uploadRecord(collection(2), UploadState::failed, "2026-12-14T08:00:00Z"));
    // It fails alike at every read: its reader sets it aside.
    EXPECT_THROW(PersistedUploadState::load(folder), UndecodableRecordError);
    const auto resumable = ResumeScanner::resumableSessions(root.path);
    ASSERT_EQ(resumable.size(), 1U);
    EXPECT_EQ(resumable[0].collectionID(), collection(2));
}

TEST_P(PlantedStateFile, PendingUploadMarkerIsAbsentAndTheQueueScanGoesOn) {
    const fs::path folder = sessionFolder(root.path, id);
    plant(GetParam().plant, PendingUploadMarker::url(folder));
    // Unlike the upload state, an unreadable marker is no error: it reads as absent, so the
    // session is neither listed as marked nor counted as pending.
    EXPECT_EQ(PendingUploadMarker::load(folder), std::nullopt);
    EXPECT_TRUE(UploadQueueScanner::markedSessions(root.path, gazeProfile).empty());
    EXPECT_EQ(UploadQueueScanner::snapshot(root.path, CampaignFixtures::campaign()).pendingCount(), 0);
}

TEST_P(PlantedStateFile, OutboxEventIsSetAsideAndTheListingGoesOn) {
    const CollectionClientEventStore store(root.path);
    // The name has the form of an event file, so that the listing picks it up and has to deal with
    // it.
    const fs::path file = store.directory() / ("evt_" + std::string(32, 'a') + ".json");
    plant(GetParam().plant, file);
    EXPECT_TRUE(store.pendingEvents().empty());
    // Looks at the entry itself without following it. For the link case a plain exists would ask
    // about /dev/zero instead of the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    fs::path setAside = file;
    // Appends to the file name without a separator, so the file set aside stays in the same folder
    // under its old name plus the suffix.
    setAside += CollectionClientEventStore::setAsideSuffix;
    EXPECT_TRUE(fs::exists(fs::symlink_status(setAside)));
}

TEST_P(PlantedStateFile, TokenAndCampaignFilesAreUnreadable) {
    const fs::path token = root.path / "token.json";
    const fs::path campaign = root.path / "campaign.json";
    plant(GetParam().plant, token);
    plant(GetParam().plant, campaign);
    FileCollectionTokenStore tokens(token);
    FileCollectionCampaignStore campaigns(campaign);
    // Both stores must report the same error type, so one loop checks them. A load that returns is
    // recorded with ADD_FAILURE, which lets the loop go on to the second store, where FAIL would
    // end the test.
    for (const auto& load : std::vector<std::function<void()>>{[&] { tokens.load(); }, [&] { campaigns.load(); }}) {
        try {
            load();
            ADD_FAILURE() << "read";
        } catch (const CollectionTokenStoreError& error) {
            EXPECT_TRUE(std::holds_alternative<CollectionTokenStoreError::Unreadable>(error.value)) << error.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedStateFile,
                         testing::Values(PlantCase{"FIFO", Plant::fifo},
                                         PlantCase{"LinkToDevZero", Plant::linkToDevZero}),
                         [](const testing::TestParamInfo<PlantCase>& param) { return param.param.name; });

// Scans enter only folders of this user that are no links: a planted link
// would hand them another place's files as a session of this machine.
TEST(PlantedSessionFolder, LinksAreNeverEnteredByTheScans) {
    TestFolder root;
    TestFolder elsewhere;
    // A session that would be resumable in its own place, so an empty result below can only come
    // from the links leading to it.
    uploadingSession(elsewhere.path, collection(1), uploadRecord(collection(1), UploadState::failed, "2026-12-14T08:00:00Z"));
    fs::create_directories(root.path / "sessions");
    fs::create_symlink(elsewhere.path / "sessions" / collection(1), root.path / "sessions" / collection(1));
    EXPECT_TRUE(ResumeScanner::resumableSessions(root.path).empty());

    TestFolder linkedRoot;
    // Here the sessions folder itself is the link and the session inside it is a real folder, so
    // checking only the session folders would not be enough.
    fs::create_symlink(elsewhere.path / "sessions", linkedRoot.path / "sessions");
    EXPECT_TRUE(ResumeScanner::resumableSessions(linkedRoot.path).empty());
    // The counterpart: through its real path the same session is found.
    EXPECT_EQ(ResumeScanner::resumableSessions(elsewhere.path).size(), 1U);
}

TEST(PlantedSessionFolder, AnOutboxThatIsALinkIsNeverListed) {
    TestFolder root;
    TestFolder elsewhere;
    const fs::path victim = elsewhere.path / ("evt_" + std::string(32, 'b') + ".json");
    // The content is no event on purpose. A listing that followed the link would set this file
    // aside under another name, and the last check would miss it. The temporary stream closes at
    // the end of the statement, so the file is complete before the listing.
    std::ofstream(victim) << "not an event";
    fs::create_directories(root.path / "discarded_sessions");
    fs::create_symlink(elsewhere.path, root.path / "discarded_sessions" / CollectionClientEventStore::directoryName);
    const CollectionClientEventStore store(root.path);
    // A linked outbox has to throw, not look empty, so the caller can tell it from an outbox
    // without events. Creating the store above does not throw; the refusal comes with the listing.
    EXPECT_THROW(store.pendingEvents(), FileWriteError);
    EXPECT_TRUE(fs::exists(victim)) << "a file behind the link was set aside";
}

}  // namespace
