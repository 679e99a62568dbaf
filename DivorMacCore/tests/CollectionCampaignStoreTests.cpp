#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DivorMacCore/Campaign/CampaignRecordText.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"
#include "DivorMacCore/Campaign/InMemoryCollectionCampaignStore.h"
#include "DivorMacCore/Campaign/KeychainCollectionCampaignStore.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

using namespace CampaignFixtures;
namespace fs = std::filesystem;
using TestFiles::writeFile;
using TestFiles::readFile;

CollectionCampaign storedCampaign() {
    auto record = campaign(task("S3", 1), {completion("S1", "c1", 1, day(9) + std::chrono::microseconds{7}),
                                           completion("S3", "c3", 1, day(10))});
    record.lastSeed = 18'446'744'073'709'551'615u;
    record.signaturePNGBase64 = "iVBORw0KGgo=";
    record.mergeCompleted({"c1"});
    return record;
}

CollectionTokenStoreError::Case failureOf(CollectionCampaignStoring& store) {
    try {
        store.load();
    } catch (const CollectionTokenStoreError& error) {
        return error.value;
    }
    ADD_FAILURE() << "loaded";
    return CollectionTokenStoreError::Unreadable{};
}

TEST(CollectionCampaignStoreResolve, FileOverrideChoosesTheFileStore) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string location;
        bool keychain;
    };
    for (const Case& c : std::vector<Case>{
             {"unset", {{"HOME", "/home/p"}}, "desktop-keyring(com.tandrel.DavozuVuzuVevar.campaign)", true},
             {"empty", {{"ZORUZO_DIVOR_CAMPAIGN_FILE", ""}}, "desktop-keyring(com.tandrel.DavozuVuzuVevar.campaign)", true},
             {"absolute path", {{"ZORUZO_DIVOR_CAMPAIGN_FILE", "/tmp/c/campaign.json"}}, "file(/tmp/c/campaign.json)",
              false},
             {"relative path",
              {{"ZORUZO_DIVOR_CAMPAIGN_FILE", "state/campaign.json"}},
              "file(" + (fs::current_path() / "state/campaign.json").string() + ")",
              false},
             {"no tilde expansion", {{"ZORUZO_DIVOR_CAMPAIGN_FILE", "~/c.json"}},
              "file(" + (fs::current_path() / "~/c.json").string() + ")", false},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CollectionCampaignStore::resolve(c.environment)->describesLocation(), c.location);
        EXPECT_EQ(CollectionCampaignStore::usesKeychain(c.environment), c.keychain);
    }
    EXPECT_EQ(InMemoryCollectionCampaignStore().describesLocation(), "memory");
}

TEST(FileCollectionCampaignStoreTest, RoundTripInAPrivateFileInNewFolders) {
    TestFolder folder;
    const fs::path path = folder.path / "a" / "b" / "campaign.json";
    FileCollectionCampaignStore store(path);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_NO_THROW(store.clear());

    const mode_t previous = ::umask(0);  // a permissive umask must not widen the file
    store.save(storedCampaign());
    ::umask(previous);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, SecureFiles::fileMode);
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, SecureFiles::folderMode);
    EXPECT_EQ(store.load(), storedCampaign());

    auto changed = storedCampaign();
    changed.recordCompleted("c3");
    store.save(changed);
    EXPECT_EQ(FileCollectionCampaignStore(path).load(), changed);
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) leftovers.push_back(entry.path());
    EXPECT_EQ(leftovers, std::vector<fs::path>{path}) << "no temporary file stays behind";

    store.clear();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(store.load(), std::nullopt);
}

TEST(FileCollectionCampaignStoreTest, UnreadableFilesNameTheFaultButNoPersonalData) {
    TestFolder folder;
    const fs::path path = folder.path / "campaign.json";
    FileCollectionCampaignStore store(path);
    const std::string text = CampaignRecordText::encode(storedCampaign());
    struct Case {
        const char* name;
        std::string contents;
    };
    std::string truncated = text.substr(0, text.size() / 2);
    for (const Case& c : std::vector<Case>{{"empty object", "{}"},
                                           {"truncated record", truncated},
                                           {"not JSON", "王小明 p7@example.org"},
                                           {"array", "[]"}}) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.contents);
        const auto failure = failureOf(store);
        ASSERT_TRUE(std::holds_alternative<CollectionTokenStoreError::Unreadable>(failure));
        const std::string description = CollectionTokenStoreError::describe(failure);
        EXPECT_TRUE(description.starts_with("无法读取已保存的采集凭证：")) << description;
        for (const char* personal : {"p7@example.org", "王小明", "iVBORw0KGgo"}) {
            EXPECT_EQ(description.find(personal), std::string::npos) << description;
        }
        EXPECT_TRUE(fs::exists(path)) << "an unreadable record stays until saved over or cleared";
    }
    store.save(storedCampaign());
    EXPECT_EQ(store.load(), storedCampaign());
}

TEST(FileCollectionCampaignStoreTest, FolderInPlaceOfTheFileIsUnreadable) {
    TestFolder folder;
    fs::create_directory(folder.path / "campaign.json");
    FileCollectionCampaignStore store(folder.path / "campaign.json");
    EXPECT_TRUE(std::holds_alternative<CollectionTokenStoreError::Unreadable>(failureOf(store)));
}

TEST(FileCollectionCampaignStoreTest, AFileSetAsideIsRenamedBesideItselfNeverOverAnEarlierOne) {
    TestFolder folder;
    const fs::path path = folder.path / "campaign.json";
    FileCollectionCampaignStore store(path);
    for (const std::string damaged : {"{ first", "{ second", "{ third"}) {
        writeFile(path, damaged);
        store.setAsideUnreadable();
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(store.load(), std::nullopt);
    }
    EXPECT_EQ(readFile(folder.path / "campaign.json.unreadable"), "{ first");
    EXPECT_EQ(readFile(folder.path / "campaign.json.unreadable-2"), "{ second");
    EXPECT_EQ(readFile(folder.path / "campaign.json.unreadable-3"), "{ third");
    writeFile(path, "{ fourth");
    EXPECT_EQ(store.setAsideUnreadable(), "file(" + (folder.path / "campaign.json.unreadable-4").string() + ")");
    store.save(storedCampaign());
    EXPECT_EQ(store.load(), storedCampaign()) << "the file is used again as before";
}

TEST(FileCollectionCampaignStoreTest, FailedSaveThrowsAndLeavesNothingBehind) {
    TestFolder folder;
    writeFile(folder.path / "blocker", "not a folder");
    FileCollectionCampaignStore blocked(folder.path / "blocker" / "campaign.json");
    EXPECT_THROW(blocked.save(storedCampaign()), FileWriteError);

    // A folder where the file should be: the rename fails after the write.
    fs::create_directories(folder.path / "taken" / "inner");
    FileCollectionCampaignStore taken(folder.path / "taken");
    EXPECT_THROW(taken.save(storedCampaign()), FileWriteError);
    EXPECT_TRUE(fs::is_directory(folder.path / "taken" / "inner"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 2)
        << "the temporary file is removed";
}

TEST(InMemoryCollectionCampaignStoreTest, HoldsWhatWasSaved) {
    InMemoryCollectionCampaignStore store(storedCampaign());
    EXPECT_EQ(store.load(), storedCampaign());
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
    store.save(campaign());
    EXPECT_EQ(store.load(), campaign());
}

struct TokenStoreStub {
    bool fails = false;
    int clears = 0;
    void clear() {
        ++clears;
        if (fails) throw CollectionTokenStoreError(CollectionTokenStoreError::Keychain{-1, "delete token"});
    }
};

TEST(CollectionIdentitySessionTest, TokenFailureLeavesTheCampaignInPlace) {
    InMemoryCollectionCampaignStore campaigns(storedCampaign());
    TokenStoreStub failing{true};
    EXPECT_THROW(CollectionIdentitySession::clearLocalIdentity(campaigns, failing), CollectionTokenStoreError);
    EXPECT_EQ(campaigns.load(), storedCampaign());

    TokenStoreStub working;
    CollectionIdentitySession::clearLocalIdentity(campaigns, working);
    EXPECT_EQ(working.clears, 1);
    EXPECT_EQ(campaigns.load(), std::nullopt);
}

TEST(CollectionTokenStoreErrorTest, DescriptionsAreTheSystemsTexts) {
    EXPECT_STREQ(CollectionTokenStoreError(CollectionTokenStoreError::Keychain{-25300, "read campaign"}).what(),
                 "桌面密钥环 read campaign 失败（Secret Service 错误码 -25300）");
    EXPECT_STREQ(CollectionTokenStoreError(CollectionTokenStoreError::Unreadable{"missing \"email\""}).what(),
                 "无法读取已保存的采集凭证：missing \"email\"");
}

}  // namespace
