/*
 * Runs the token store against a keychain service set aside for tests and checks what survives a
 * save, an update, a clear and a listing. Tokens go in through the store, or as raw text through
 * SecretServiceKeychain where an item must be undecodable. One service holds several accounts, so
 * the tests also check that work on one account leaves the others alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DivorMacCore/ControlPlane/KeychainCollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/SecretServiceKeychain.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/tests/CollectionTokenFixtures.h"
#include "DivorMacCore/tests/PrivateKeychainService.h"

namespace {

class KeychainCollectionTokenStoreTest : public PrivateKeychainService {
protected:
    KeychainCollectionTokenStoreTest()
        : PrivateKeychainService("com.tandrel.DavozuVuzuVevar.collection-token.test-",
                                 {"current", "collection:col_1", "collection:col_2", "unreadable"}) {}

    // Built after the base class, so the service name it takes is already set.
    KeychainCollectionTokenStore store{service, "current"};
};

}  // namespace

TEST_F(KeychainCollectionTokenStoreTest, EmptyKeyringLoadsNothingAndClearsWithoutFailing) {
    EXPECT_EQ(store.load(), std::nullopt);
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
}

// If the second save added an item instead of replacing the first, the clear could leave one
// behind for the last load to find.
TEST_F(KeychainCollectionTokenStoreTest, AddThenUpdateLeavesOneItemWithTheSecondToken) {
    store.save(CollectionTokenFixtures::bare());
    EXPECT_EQ(store.load(), CollectionTokenFixtures::bare());
    store.save(CollectionTokenFixtures::full());
    // Reads through a new store object, so the token has to come from the keychain and not from
    // memory.
    EXPECT_EQ(KeychainCollectionTokenStore(service, "current").load(), CollectionTokenFixtures::full());
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
}

TEST_F(KeychainCollectionTokenStoreTest, AccountsKeepTheirTokensApart) {
    KeychainCollectionTokenStore perCollection(service, "collection:col_1");
    CollectionToken other = CollectionTokenFixtures::bare();
    other.token = "tok_other";
    store.save(CollectionTokenFixtures::full());
    perCollection.save(other);
    EXPECT_EQ(store.load(), CollectionTokenFixtures::full());
    EXPECT_EQ(perCollection.load(), other);
    perCollection.clear();
    EXPECT_EQ(store.load(), CollectionTokenFixtures::full());
}

TEST_F(KeychainCollectionTokenStoreTest, UndecodableItemsFailWithTheDecodersOwnError) {
    // Saved past the store, since save() takes only a complete token.
    nlohmann::json withoutLabel = CollectionTokenFixtures::full().toJSON();
    withoutLabel.erase("masked_label");
    SecretServiceKeychain::save(service, "current", withoutLabel.dump());
    EXPECT_THROW(store.load(), WireDecodingError);

    nlohmann::json badTask = CollectionTokenFixtures::full().toJSON();
    badTask["task"]["session_code"] = "S9";
    SecretServiceKeychain::save(service, "current", badTask.dump());
    EXPECT_THROW(store.load(), SessionTaskSnapshotDecodingError);

    // The JSON stops inside the token string. Parser messages often quote the text they stopped
    // at, so the error is checked for the secret.
    SecretServiceKeychain::save(service, "current", std::string("{\"token\":\"") + CollectionTokenFixtures::secret);
    try {
        store.load();
        FAIL() << "decoded";
    } catch (const WireDecodingError& error) {
        EXPECT_EQ(std::string(error.what()).find(CollectionTokenFixtures::secret), std::string::npos);
    }
}

TEST_F(KeychainCollectionTokenStoreTest, OnlyTheCollectionAccountsOfItsServiceAreListed) {
    EXPECT_TRUE(KeychainCollectionTokenStore::storedCollectionIDs(service).empty());
    store.save(CollectionTokenFixtures::full());
    SecretServiceKeychain::save(service, "unreadable", "{}");
    KeychainCollectionTokenStore(service, "collection:col_2").save(CollectionTokenFixtures::bare());
    KeychainCollectionTokenStore(service, "collection:col_1").save(CollectionTokenFixtures::bare());
    const std::string elsewhere = service + "-elsewhere";
    KeychainCollectionTokenStore(elsewhere, "collection:col_3").save(CollectionTokenFixtures::bare());

    // col_2 was saved first, so the expected order is that of the IDs. Accounts without the
    // "collection:" prefix are left out.
    EXPECT_EQ(KeychainCollectionTokenStore::storedCollectionIDs(service), (std::vector<std::string>{"col_1", "col_2"}));
    // This item lies under a second service name, so the test removes it itself.
    SecretServiceKeychain::remove(elsewhere, "collection:col_3");
}
