/*
 * Checks how an environment map selects where collection tokens are kept, and how the
 * per-collection stores are found and cleared. resolve() returns a keyring store unless the file
 * variable has a non-empty value; with a collection ID it returns a separate place for that
 * collection. For files, that place is a sibling of the plain file whose suffix encodes the ID,
 * and listing and clearing work from those names. The tests pass the environment in as a map, and
 * those that write files do so inside a TestFolder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "CollectionTokenFixtures.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/KeychainCollectionTokenStore.h"
#include "TestFolder.h"

namespace fs = std::filesystem;

namespace {

// The returned reference points into the store and lives only as long as its owner. Passing the
// temporary from resolve() works in the checks below because the field is read before that full
// expression ends. A store of the wrong kind throws, which fails the test with the location in the
// message.
const FileCollectionTokenStore& asFile(const std::unique_ptr<CollectionTokenStoring>& store) {
    const auto* file = dynamic_cast<const FileCollectionTokenStore*>(store.get());
    if (file == nullptr) throw std::logic_error("not a file store: " + store->describesLocation());
    return *file;
}

const KeychainCollectionTokenStore& asKeychain(const std::unique_ptr<CollectionTokenStoring>& store) {
    const auto* keychain = dynamic_cast<const KeychainCollectionTokenStore*>(store.get());
    if (keychain == nullptr) throw std::logic_error("not a keychain store: " + store->describesLocation());
    return *keychain;
}

}  // namespace

// An empty file variable counts as unset, and an unrelated variable has no effect. Both kinds of
// store share one service and differ by account: "current" for the plain one, "collection:" plus
// the ID for the others.
TEST(CollectionTokenStore, WithoutTheFileVariableTheKeyringHoldsTheTokens) {
    for (const CollectionTokenStore::Environment& environment :
         {CollectionTokenStore::Environment{}, CollectionTokenStore::Environment{{"ZORUZO_DIVOR_TOKEN_FILE", ""}},
          CollectionTokenStore::Environment{{"ZORUZO_DIVOR_CAMPAIGN_FILE", "/tmp/campaign.json"}}}) {
        EXPECT_TRUE(CollectionTokenStore::usesKeychain(environment));
        const auto plain = CollectionTokenStore::resolve(environment);
        EXPECT_EQ(asKeychain(plain).service, "com.tandrel.DavozuVuzuVevar.collection-token");
        EXPECT_EQ(asKeychain(plain).account, "current");
        const auto perCollection = CollectionTokenStore::resolve("col_7", environment);
        EXPECT_EQ(asKeychain(perCollection).service, "com.tandrel.DavozuVuzuVevar.collection-token");
        EXPECT_EQ(asKeychain(perCollection).account, "collection:col_7");
        // The account may name a collection; it is never shown.
        EXPECT_EQ(plain->describesLocation(), "desktop-keyring(com.tandrel.DavozuVuzuVevar.collection-token)");
        EXPECT_EQ(perCollection->describesLocation(), plain->describesLocation());
    }
}

TEST(CollectionTokenStore, FileVariableNamesThePlainFileAndTheOnesBesideIt) {
    const CollectionTokenStore::Environment environment{{"ZORUZO_DIVOR_TOKEN_FILE", "/var/lib/divor/token.json"}};
    EXPECT_FALSE(CollectionTokenStore::usesKeychain(environment));
    EXPECT_EQ(asFile(CollectionTokenStore::resolve(environment)).url, fs::path("/var/lib/divor/token.json"));
    struct Case {
        std::string collectionID;
        std::string fileName;
    };
    // The suffix is the ID's bytes in lowercase hex, two digits each: "abc" is 61 62 63. Encoding
    // keeps "../x" from being read as a path, since its slash becomes 2f, and a Chinese character
    // takes six digits for its three UTF-8 bytes. An empty ID leaves just the trailing dot, which
    // still differs from the plain file name.
    for (const Case& testCase :
         {Case{"abc", "token.json.616263"}, Case{"col_0A-z", "token.json.636f6c5f30412d7a"},
          Case{"../x", "token.json.2e2e2f78"}, Case{"采集", "token.json.e98787e99b86"}, Case{"", "token.json."}}) {
        SCOPED_TRACE(testCase.collectionID);
        const auto store = CollectionTokenStore::resolve(testCase.collectionID, environment);
        EXPECT_EQ(asFile(store).url, fs::path("/var/lib/divor") / testCase.fileName);
        EXPECT_EQ(store->describesLocation(), "file(/var/lib/divor/" + testCase.fileName + ")");
    }
}

// The resolved path is absolute, and the suffix is added to the file name after the folder, so
// both files end up in the same place.
TEST(CollectionTokenStore, RelativeFileIsTakenFromTheCurrentFolder) {
    const CollectionTokenStore::Environment environment{{"ZORUZO_DIVOR_TOKEN_FILE", "state/token.json"}};
    EXPECT_EQ(asFile(CollectionTokenStore::resolve(environment)).url, fs::current_path() / "state/token.json");
    EXPECT_EQ(asFile(CollectionTokenStore::resolve("abc", environment)).url,
              fs::current_path() / "state/token.json.616263");
}

TEST(CollectionTokenStore, PlainAndPerCollectionFilesKeepTheirTokensApart) {
    TestFolder folder;
    const CollectionTokenStore::Environment environment{
        {"ZORUZO_DIVOR_TOKEN_FILE", (folder.path / "token.json").string()}};
    const auto plain = CollectionTokenStore::resolve(environment);
    const auto first = CollectionTokenStore::resolve("col_1", environment);
    const auto second = CollectionTokenStore::resolve("col_2", environment);
    // The fixture's own collection ID is replaced so that this token can't be mistaken for another
    // one when it is loaded back.
    CollectionToken other = CollectionTokenFixtures::bare();
    other.collectionID = "col_2";
    plain->save(CollectionTokenFixtures::full());
    second->save(other);
    EXPECT_EQ(plain->load(), CollectionTokenFixtures::full());
    // A store that was never saved to loads as no token; a missing file is not an error.
    EXPECT_EQ(first->load(), std::nullopt);
    EXPECT_EQ(second->load(), other);
    // Clearing the plain store must remove only its own file, although the other names begin with
    // the same text.
    plain->clear();
    EXPECT_EQ(second->load(), other);
}

TEST(CollectionTokenStore, EveryCollectionFileIsFoundAgainAndNothingElseBesideIt) {
    TestFolder folder;
    const CollectionTokenStore::Environment environment{
        {"ZORUZO_DIVOR_TOKEN_FILE", (folder.path / "token.json").string()}};
    // The folder exists but is still empty, so the answer is an empty list.
    EXPECT_TRUE(CollectionTokenStore::storedCollectionIDs(environment).empty());
    const std::vector<std::string> ids{"../x", "abc", "col_0A-z", "采集"};  // sorted by their bytes
    // The same token is saved under every ID, and its own collection ID is none of them. The list
    // expected below can therefore only come from decoding the file names, not from the contents.
    for (const std::string& id : ids) CollectionTokenStore::resolve(id, environment)->save(CollectionTokenFixtures::bare());
    CollectionTokenStore::resolve(environment)->save(CollectionTokenFixtures::full());
    // Names this store never writes, though some begin as its own do.
    for (const char* decoy : {"token.json.unreadable", "token.json.61626", "token.json.6A", "token.json.616263.tmp",
                              ".token.json.616263", "other.json.616263"}) {
        // Each decoy breaks the naming in its own way: letters outside hex, an odd number of
        // digits, an uppercase digit, an extra ending, a leading dot, or another base name.
        // Accepting uppercase would be wrong because encoding an ID never produces it.
        std::ofstream(folder.path / decoy) << "{}";
    }
    // These two names decode properly, to "de" and "fg", so they are left out because of what they
    // are: a directory and a symbolic link. The link's target exists, so following it would
    // wrongly report a collection.
    fs::create_directory(folder.path / "token.json.6465");
    fs::create_symlink(folder.path / "token.json", folder.path / "token.json.6667");

    EXPECT_EQ(CollectionTokenStore::storedCollectionIDs(environment), ids);
}

TEST(CollectionTokenStore, AMissingFolderHoldsNoCollectionFile) {
    TestFolder folder;
    const CollectionTokenStore::Environment environment{
        {"ZORUZO_DIVOR_TOKEN_FILE", (folder.path / "missing" / "token.json").string()}};
    EXPECT_TRUE(CollectionTokenStore::storedCollectionIDs(environment).empty());
}

TEST(CollectionTokenStore, ClearingCollectionStoresKeepsTheKeptAndThePlainFile) {
    TestFolder folder;
    const CollectionTokenStore::Environment environment{
        {"ZORUZO_DIVOR_TOKEN_FILE", (folder.path / "token.json").string()}};
    CollectionTokenStore::resolve(environment)->save(CollectionTokenFixtures::full());
    for (const char* id : {"col_1", "col_2", "col_3"}) {
        CollectionTokenStore::resolve(id, environment)->save(CollectionTokenFixtures::bare());
    }
    // The first argument lists what to keep, and the result names what was cleared. col_9 has no
    // file, so keeping it has no effect and it does not appear in the result.
    EXPECT_EQ(CollectionTokenStore::clearCollectionStores({"col_2", "col_9"}, environment),
              (std::vector<std::string>{"col_1", "col_3"}));
    EXPECT_EQ(CollectionTokenStore::storedCollectionIDs(environment), std::vector<std::string>{"col_2"});
    EXPECT_EQ(CollectionTokenStore::resolve(environment)->load(), CollectionTokenFixtures::full());
}
