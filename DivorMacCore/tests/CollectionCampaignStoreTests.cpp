/*
 * Checks how a campaign store is chosen from the environment, how the file and in-memory stores
 * keep a record, and how a sign-out clears the token and the campaign together. The file tests
 * work in a TestFolder and look at the disk directly as well as through the store, covering
 * permissions, leftovers, damaged contents and records set aside. The sign-out tests swap both
 * stores for doubles that append to one shared log, so the order of calls across the two can be
 * compared as a single list. Failing doubles then show whether the token is put back when the
 * campaign cannot be cleared.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DivorMacCore/Campaign/CampaignRecordText.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"
#include "DivorMacCore/Campaign/InMemoryCollectionCampaignStore.h"
#include "DivorMacCore/Campaign/KeychainCollectionCampaignStore.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/CollectionTokenFixtures.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

using namespace CampaignFixtures;
namespace fs = std::filesystem;
using TestFiles::writeFile;
using TestFiles::readFile;

// Filled with values that are easy to damage: a time with 7 microseconds, and the largest 64-bit
// seed, 2^64 - 1, which a detour through double would round to 2^64. The signature text also
// serves as a marker that error messages are searched for.
CollectionCampaign storedCampaign() {
    auto record = campaign(task("S3", 1), {completion("S1", "c1", 1, day(9) + std::chrono::microseconds{7}),
                                           completion("S3", "c3", 1, day(10))});
    record.lastSeed = 18'446'744'073'709'551'615u;
    record.signaturePNGBase64 = "iVBORw0KGgo=";
    record.mergeCompleted({"c1"});
    return record;
}

// Returns the error's case for the caller to inspect. If load succeeds, ADD_FAILURE marks the test
// as failed but does not stop it, so a value must still be returned. Exceptions of other types
// pass through to the caller.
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
    // An empty override counts as unset. A relative path is joined to the current folder, and "~"
    // is taken as an ordinary folder name, so "~/c.json" ends up below the current folder. The
    // environment is passed in as a map, which leaves the process's own variables untouched, and
    // usesKeychain has to agree with the store that resolve picks.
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

    // The umask belongs to the whole process, so the earlier value goes back right after this one
    // save.
    const mode_t previous = ::umask(0);  // a permissive umask must not widen the file
    store.save(storedCampaign());
    ::umask(previous);
    // Masking with perms::all keeps the nine read, write and execute bits and drops set-id and
    // sticky bits, which could otherwise upset the comparison.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, SecureFiles::fileMode);
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, SecureFiles::folderMode);
    EXPECT_EQ(store.load(), storedCampaign());

    auto changed = storedCampaign();
    // Adds a completed identifier so the second save differs from the first; loading through a
    // fresh store then proves that the file was replaced.
    changed.recordCompleted("c3");
    store.save(changed);
    EXPECT_EQ(FileCollectionCampaignStore(path).load(), changed);
    std::vector<fs::path> leftovers;
    // Lists the whole folder, so a temporary file of whatever name would show up.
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
    // The cases fail at different depths: "{}" and "[]" are valid JSON of the wrong content or
    // shape, while the other two do not parse. Parser messages can quote the text they stopped at,
    // which is how a name or an e-mail could slip into the description; the loop below searches
    // for them.
    for (const Case& c : std::vector<Case>{{"empty object", "{}"},
                                           {"truncated record", truncated},
                                           {"not JSON", "王小明 p7@example.org"},
                                           {"array", "[]"}}) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.contents);
        const auto failure = failureOf(store);
        // ASSERT leaves the test at once, so the description is checked just for an Unreadable
        // failure.
        ASSERT_TRUE(std::holds_alternative<CollectionTokenStoreError::Unreadable>(failure));
        const std::string description = CollectionTokenStoreError::describe(failure);
        EXPECT_TRUE(description.starts_with("无法读取已保存的采集凭证：")) << description;
        for (const char* personal : {"p7@example.org", "王小明", "iVBORw0KGgo"}) {
            EXPECT_EQ(description.find(personal), std::string::npos) << description;
        }
        EXPECT_TRUE(fs::exists(path)) << "an unreadable record stays until saved over or cleared";
    }
    // The last case left "[]" on disk; saving replaces it without a clear beforehand.
    store.save(storedCampaign());
    EXPECT_EQ(store.load(), storedCampaign());
}

TEST(FileCollectionCampaignStoreTest, FolderInPlaceOfTheFileIsUnreadable) {
    TestFolder folder;
    fs::create_directory(folder.path / "campaign.json");
    FileCollectionCampaignStore store(folder.path / "campaign.json");
    // Something exists at the path, so this must be an error and not the nullopt that stands for
    // nothing stored.
    EXPECT_TRUE(std::holds_alternative<CollectionTokenStoreError::Unreadable>(failureOf(store)));
}

TEST(FileCollectionCampaignStoreTest, AFileSetAsideIsRenamedBesideItselfNeverOverAnEarlierOne) {
    TestFolder folder;
    const fs::path path = folder.path / "campaign.json";
    FileCollectionCampaignStore store(path);
    // Setting aside frees the path, so a new damaged file is written in each round. The first
    // takes the plain suffix and numbering starts at 2, giving .unreadable, .unreadable-2 and
    // .unreadable-3; the contents read back below show that none replaced another.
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

// Each set-aside kept its own name and outlived a sign-out, holding the
// participant's e-mail and consent as text. A sign-out asks for them by the
// names the store gave them and removes them, and nothing else beside the
// campaign file: a link set aside goes as a link, a folder set aside in the
// file's place is no record and stays.
TEST(SetAsideCampaignFiles, EachKeepsItsOwnNameUntilASignOutRemovesThemAndNothingElse) {
    TestFolder folder;
    const fs::path path = folder.path / "campaign.json";
    // Points the static functions at the same file `store` uses, since they find the folder
    // through the environment and not through a store object.
    const std::map<std::string, std::string> environment{
        {CollectionCampaignStore::fileOverrideEnvironmentKey, path.string()}};
    FileCollectionCampaignStore store(path);
    // These two rounds take the names .unreadable and .unreadable-2, so the link that follows
    // becomes -3 and the folder -4.
    for (const std::string damaged : {"{\"email\": \"p7@example.org\"", "{ second"}) {
        writeFile(path, damaged);
        store.setAsideUnreadable();
    }
    writeFile(folder.path / "elsewhere.json", "someone's");
    // The rename moves the link itself, so elsewhere.json must still hold its text after the link
    // has been removed.
    fs::create_symlink(folder.path / "elsewhere.json", path);
    store.setAsideUnreadable();
    fs::create_directory(path);
    writeFile(path / "inside", "kept");
    store.setAsideUnreadable();
    // Past the numbered names, as SetAsideFile names it.
    writeFile(folder.path / "campaign.json.unreadable-0123456789abcdef", "{ fifth");
    // What no set-aside named: the record in use and files of other names.
    store.save(storedCampaign());
    // Near misses for the name match: a suffix that is neither a number nor a hexadecimal marker,
    // an empty suffix, and the right ending on another file's name.
    writeFile(folder.path / "campaign.json.unreadable-notes.txt", "a person's notes");
    writeFile(folder.path / "campaign.json.unreadable-", "no marker");
    writeFile(folder.path / "token.json.unreadable", "{}");

    const std::vector<std::string> named = CollectionCampaignStore::setAsideRecords(environment);
    // The names come sorted as text, which puts -0123456789abcdef before -2. The -4 entry is
    // absent because it is a folder.
    EXPECT_EQ(named, (std::vector<std::string>{"campaign.json.unreadable", "campaign.json.unreadable-0123456789abcdef",
                                               "campaign.json.unreadable-2", "campaign.json.unreadable-3"}));
    CollectionCampaignStore::removeSetAsideRecords(named, environment);

    std::vector<std::string> left;
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    for (const auto& entry : fs::directory_iterator(folder.path)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"campaign.json", "campaign.json.unreadable-",
                                              "campaign.json.unreadable-4", "campaign.json.unreadable-notes.txt",
                                              "elsewhere.json", "token.json.unreadable"}));
    EXPECT_EQ(store.load(), storedCampaign());
    EXPECT_EQ(readFile(folder.path / "campaign.json.unreadable-4" / "inside"), "kept");
    EXPECT_EQ(readFile(folder.path / "elsewhere.json"), "someone's");
    EXPECT_EQ(CollectionCampaignStore::setAsideRecords(environment), std::vector<std::string>{});

    // A name no set-aside gave is refused, and the others are still tried.
    for (const std::string& refused : {std::string("campaign.json"), std::string("campaign.json.unreadable-notes.txt"),
                                       std::string("../campaign.json.unreadable")}) {
        // Each name is passed alone, so its refusal cannot be hidden by another's. The last one
        // would lead out of the campaign's folder.
        EXPECT_THROW(CollectionCampaignStore::removeSetAsideRecords({refused}, environment), std::invalid_argument)
            << refused;
    }
    writeFile(folder.path / "campaign.json.unreadable", "{ again");
    // The refused name stands first on purpose: the second file is gone afterwards, so the
    // exception is held back until the rest of the list has been tried.
    EXPECT_THROW(CollectionCampaignStore::removeSetAsideRecords({"campaign.json", "campaign.json.unreadable"},
                                                                environment),
                 std::invalid_argument);
    EXPECT_FALSE(fs::exists(folder.path / "campaign.json.unreadable"));
    EXPECT_EQ(store.load(), storedCampaign());
}

TEST(FileCollectionCampaignStoreTest, FailedSaveThrowsAndLeavesNothingBehind) {
    TestFolder folder;
    // A regular file where a parent folder is needed, so the save cannot create its folder.
    writeFile(folder.path / "blocker", "not a folder");
    FileCollectionCampaignStore blocked(folder.path / "blocker" / "campaign.json");
    EXPECT_THROW(blocked.save(storedCampaign()), FileWriteError);

    // A folder where the file should be: the rename fails after the write.
    fs::create_directories(folder.path / "taken" / "inner");
    FileCollectionCampaignStore taken(folder.path / "taken");
    EXPECT_THROW(taken.save(storedCampaign()), FileWriteError);
    EXPECT_TRUE(fs::is_directory(folder.path / "taken" / "inner"));
    // The two entries are "blocker" and "taken"; a third would be a temporary file left by the
    // failed rename.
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

// The stores of a sign-out, each with the fault it is named for; they write
// what they were asked to do into one shared log, so its order shows.
using StoreLog = std::vector<std::string>;

// Token double that works normally and logs load, save and clear. The log is held by reference, so
// it must outlive the store, and it is protected so that the failing variants write to the same
// one.
class TokenStoreOfRecord : public CollectionTokenStoring {
public:
    explicit TokenStoreOfRecord(StoreLog& log) : log_(log) {}
    std::optional<CollectionToken> load() override {
        log_.push_back("load token");
        return stored;
    }
    void save(const CollectionToken& token) override {
        log_.push_back("save token");
        stored = token;
    }
    void clear() override {
        log_.push_back("clear token");
        stored.reset();
    }
    std::string setAsideUnreadable() override { return "memory"; }
    std::string describesLocation() const override { return "memory"; }

    // Starts out with a token, as when signed in. It is public so that a test can read the outcome
    // without calling load, which would add to the log and, in one variant, throw.
    std::optional<CollectionToken> stored = CollectionTokenFixtures::full();

protected:
    StoreLog& log_;
};

class TokenStoreThatCannotBeCleared final : public TokenStoreOfRecord {
public:
    using TokenStoreOfRecord::TokenStoreOfRecord;
    // Throws before touching `stored`, so the token is still there after the refusal.
    void clear() override {
        log_.push_back("clear token refused");
        throw CollectionTokenStoreError(CollectionTokenStoreError::Keychain{-1, "delete"});
    }
};

class TokenStoreThatCannotBeRead final : public TokenStoreOfRecord {
public:
    using TokenStoreOfRecord::TokenStoreOfRecord;
    // A sign-out that cannot read the token could not put it back later, so it has to stop here,
    // before anything is cleared.
    std::optional<CollectionToken> load() override {
        log_.push_back("load token refused");
        throw CollectionTokenStoreError(CollectionTokenStoreError::Unreadable{"cannot read token.json: Input/output error", true});
    }
};

// Despite its name, clear is inherited and succeeds; save is what refuses. The token is therefore
// gone once the sign-out has cleared it and cannot be restored.
class TokenStoreThatCannotBeClearedNorSaved final : public TokenStoreOfRecord {
public:
    using TokenStoreOfRecord::TokenStoreOfRecord;
    void save(const CollectionToken&) override {
        log_.push_back("save token refused");
        throw CollectionTokenStoreError(CollectionTokenStoreError::Keychain{-1, "add"});
    }
};

// Campaign double that logs clear alone. A load or save of the campaign during a sign-out would
// leave no trace in the log, which also lets the test call load freely afterwards.
class CampaignStoreOfRecord : public CollectionCampaignStoring {
public:
    explicit CampaignStoreOfRecord(StoreLog& log) : log_(log) {}
    void save(const CollectionCampaign& campaign) override { stored = campaign; }
    std::optional<CollectionCampaign> load() override { return stored; }
    void clear() override {
        log_.push_back("clear campaign");
        stored.reset();
    }
    std::string setAsideUnreadable() override { return "memory"; }
    std::string describesLocation() const override { return "memory"; }

    std::optional<CollectionCampaign> stored = storedCampaign();

protected:
    StoreLog& log_;
};

class CampaignStoreThatCannotBeCleared final : public CampaignStoreOfRecord {
public:
    using CampaignStoreOfRecord::CampaignStoreOfRecord;
    void clear() override {
        log_.push_back("clear campaign refused");
        // The text "delete campaign" differs from the token doubles' "delete" and "add", so a test
        // can tell whose error came through.
        throw CollectionTokenStoreError(CollectionTokenStoreError::Keychain{-1, "delete campaign"});
    }
};

// One row of the sign-out table. It holds makers and not finished stores because the doubles need
// a reference to a log that exists only once the test body runs.
struct SignOutStores {
    const char* name;
    std::function<std::unique_ptr<TokenStoreOfRecord>(StoreLog&)> token;
    std::function<std::unique_ptr<CampaignStoreOfRecord>(StoreLog&)> campaign;
    StoreLog asked;
    // Whether the participant is signed out after it; else wholly signed in.
    bool signedOut;
};

// Found by GoogleTest through the argument type, so that messages show the row's name in place of
// raw bytes.
void PrintTo(const SignOutStores& c, std::ostream* out) { *out << c.name; }

template <typename Store>
auto storeMaker() {
    // The pointer made here is to the concrete double; the std::function members of SignOutStores
    // convert it to the base type.
    return [](StoreLog& log) { return std::make_unique<Store>(log); };
}

// The expected calls fix the order: the token is loaded first, because that copy is what gets
// saved back, then cleared, and the campaign comes last. A refusal ends the list, except in the
// last row, where "save token" follows the campaign's refusal and both stores end up full again.
const std::vector<SignOutStores> signOutStores = {
    {"BothClear", storeMaker<TokenStoreOfRecord>(), storeMaker<CampaignStoreOfRecord>(),
     {"load token", "clear token", "clear campaign"}, true},
    {"TokenCannotBeRead", storeMaker<TokenStoreThatCannotBeRead>(), storeMaker<CampaignStoreOfRecord>(), {"load token refused"},
     false},
    {"TokenCannotBeCleared", storeMaker<TokenStoreThatCannotBeCleared>(), storeMaker<CampaignStoreOfRecord>(),
     {"load token", "clear token refused"}, false},
    // The token used to stay cleared: half a sign-out.
    {"CampaignCannotBeCleared", storeMaker<TokenStoreOfRecord>(), storeMaker<CampaignStoreThatCannotBeCleared>(),
     {"load token", "clear token", "clear campaign refused", "save token"}, false},
};

class CollectionIdentitySessionSignOut : public testing::TestWithParam<SignOutStores> {};

TEST_P(CollectionIdentitySessionSignOut, LeavesTheParticipantWhollySignedInOrWhollyOut) {
    const SignOutStores& c = GetParam();
    StoreLog log;
    const auto token = c.token(log);
    const auto campaigns = c.campaign(log);
    if (c.signedOut) {
        // The campaign store is the first argument, although the token is the first to be cleared.
        CollectionIdentitySession::clearLocalIdentity(*campaigns, *token);
    } else {
        EXPECT_THROW(CollectionIdentitySession::clearLocalIdentity(*campaigns, *token), CollectionTokenStoreError);
    }
    EXPECT_EQ(log, c.asked);
    // Reads the field and not load(), which throws in the row where the token cannot be read.
    EXPECT_EQ(token->stored, c.signedOut ? std::nullopt : std::optional(CollectionTokenFixtures::full()));
    EXPECT_EQ(campaigns->load(), c.signedOut ? std::nullopt : std::optional(storedCampaign()));
}

// GoogleTest builds test names from these, so a row's name must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, CollectionIdentitySessionSignOut, testing::ValuesIn(signOutStores),
                         [](const testing::TestParamInfo<SignOutStores>& c) { return std::string(c.param.name); });

// When the token cannot go back either, the campaign's error is the one
// thrown, and one line says the token is gone: as far as a start can tell,
// the participant is then signed in without a token, which the next claim
// brings back.
TEST(CollectionIdentitySessionSignOutLine, ATokenThatCannotGoBackIsNamed) {
    StoreLog log;
    TokenStoreThatCannotBeClearedNorSaved token(log);
    CampaignStoreThatCannotBeCleared campaigns(log);
    // Capturing has to begin before the sign-out, which prints its line while it runs.
    captureStandardOutput();
    try {
        CollectionIdentitySession::clearLocalIdentity(campaigns, token);
        ADD_FAILURE() << "signed out";
    } catch (const CollectionTokenStoreError& error) {
        // Two errors occur here, "delete campaign" and then "add" from the failed put-back. The
        // first must be the one that gets out.
        EXPECT_EQ(error.value, (CollectionTokenStoreError::Case{CollectionTokenStoreError::Keychain{-1, "delete campaign"}}));
    }
    const std::string output = capturedStandardOutput();
    EXPECT_NE(output.find("sign-out: the collection token could not be put back after the campaign stayed ("),
              std::string::npos)
        << output;
    EXPECT_EQ(log, (StoreLog{"load token", "clear token", "clear campaign refused", "save token refused"}));
}

TEST(CollectionTokenStoreErrorTest, DescriptionsAreTheSystemsTexts) {
    // what() returns a C string, so STREQ is needed to compare characters and not pointers. The
    // temporary error lives until the comparison is done.
    EXPECT_STREQ(CollectionTokenStoreError(CollectionTokenStoreError::Keychain{-25300, "read campaign"}).what(),
                 "桌面密钥环 read campaign 失败（Secret Service 错误码 -25300）");
    EXPECT_STREQ(CollectionTokenStoreError(CollectionTokenStoreError::Unreadable{"missing \"email\""}).what(),
                 "无法读取已保存的采集凭证：missing \"email\"");
}

}  // namespace
