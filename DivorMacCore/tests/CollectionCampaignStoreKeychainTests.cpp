/*
 * Checks the campaign store that keeps its record as one desktop keyring item, addressed by a
 * service name and an account. The tests work on that item from two sides: through the store, and
 * through direct SecretServiceKeychain calls that plant or inspect its raw text. Planting text is
 * how they reach the unreadable and set-aside paths, because the store's own save takes a whole
 * record. Setting aside moves the text to a second account, which a sign-out then lists and
 * removes.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/Campaign/KeychainCollectionCampaignStore.h"
#include "DivorMacCore/ControlPlane/SecretServiceKeychain.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/PrivateKeychainService.h"

namespace {

using namespace CampaignFixtures;

class KeychainCollectionCampaignStoreTest : public PrivateKeychainService {
protected:
    KeychainCollectionCampaignStoreTest()
        : PrivateKeychainService("com.tandrel.DavozuVuzuVevar.campaign-test-",
                                 {"current", KeychainCollectionCampaignStore::setAsideAccount}) {}

    // Initialised after the base class, so `service` already has its value here.
    KeychainCollectionCampaignStore store{service, "current"};
};

CollectionCampaign storedCampaign() {
    // The odd 3 microseconds make the equality checks fail if the stored text rounds times more
    // coarsely.
    auto record = campaign(task("S3", 1), {completion("S1", "c1", 1, day(9) + std::chrono::microseconds{3})});
    record.lastSeed = 42;
    record.mergeCompleted({"c1"});
    return record;
}

TEST_F(KeychainCollectionCampaignStoreTest, NothingStoredLoadsAsNoneAndClearsQuietly) {
    EXPECT_EQ(store.describesLocation(), "desktop-keyring(" + service + ")");
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_NO_THROW(store.clear());
}

TEST_F(KeychainCollectionCampaignStoreTest, FirstSaveAddsLaterSavesUpdate) {
    store.save(campaign());
    EXPECT_EQ(store.load(), campaign());
    store.save(storedCampaign());
    // A second store object has no state in common with `store`, so the record it loads must come
    // from the keyring.
    EXPECT_EQ(KeychainCollectionCampaignStore(service, "current").load(), storedCampaign());
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt) << "one item, not one per save";
    EXPECT_EQ(KeychainCollectionCampaignStore(service, "other").load(), std::nullopt);
}

TEST_F(KeychainCollectionCampaignStoreTest, ItemThatIsNoRecordIsUnreadableUntilOverwritten) {
    // Valid JSON, but without the required keys, so load must throw and not answer "nothing
    // stored".
    SecretServiceKeychain::save(service, "current", "{}");
    try {
        store.load();
        FAIL() << "loaded";
    } catch (const CollectionTokenStoreError& error) {
        EXPECT_TRUE(std::holds_alternative<CollectionTokenStoreError::Unreadable>(error.value)) << error.what();
    }
    EXPECT_EQ(SecretServiceKeychain::load(service, "current"), "{}") << "the item stays";
    store.save(storedCampaign());
    EXPECT_EQ(store.load(), storedCampaign());
}

TEST_F(KeychainCollectionCampaignStoreTest, AnItemSetAsideMovesWholeToItsOwnAccountAndLeavesNothingToLoad) {
    SecretServiceKeychain::save(service, "current", "{ not a campaign");
    // The answer names the account as well as the service, since the text now lies outside the
    // account the store reads.
    EXPECT_EQ(store.setAsideUnreadable(),
              "desktop-keyring(" + service + ", account " + KeychainCollectionCampaignStore::setAsideAccount + ")");
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(SecretServiceKeychain::load(service, KeychainCollectionCampaignStore::setAsideAccount),
              "{ not a campaign");
    store.save(storedCampaign());
    EXPECT_EQ(store.load(), storedCampaign()) << "the store is used again as before";
}

// The item set aside outlived a sign-out, holding the participant's e-mail
// and consent. A sign-out finds it by its account and removes it, and
// nothing else of the service.
TEST_F(KeychainCollectionCampaignStoreTest, ASignOutFindsTheItemSetAsideAndRemovesItAlone) {
    EXPECT_EQ(KeychainCollectionCampaignStore::setAsideAccounts(service), std::vector<std::string>{});
    SecretServiceKeychain::save(service, "current", "{\"email\": \"p7@example.org\"");
    store.setAsideUnreadable();
    // Puts a good record back under "current", so the removal below has an item in use that it
    // must spare.
    store.save(storedCampaign());

    const std::vector<std::string> named = KeychainCollectionCampaignStore::setAsideAccounts(service);
    EXPECT_EQ(named, std::vector<std::string>{KeychainCollectionCampaignStore::setAsideAccount});
    for (const std::string& account : named) KeychainCollectionCampaignStore::removeSetAside(account, service);
    EXPECT_EQ(SecretServiceKeychain::load(service, KeychainCollectionCampaignStore::setAsideAccount), std::nullopt);
    EXPECT_EQ(KeychainCollectionCampaignStore::setAsideAccounts(service), std::vector<std::string>{});
    EXPECT_EQ(store.load(), storedCampaign());

    // The account in use is refused with an exception, and the load after it shows that nothing
    // was deleted first.
    EXPECT_THROW(KeychainCollectionCampaignStore::removeSetAside("current", service), std::invalid_argument);
    EXPECT_EQ(store.load(), storedCampaign()) << "an item in use went as a set-aside one";
}

}  // namespace
