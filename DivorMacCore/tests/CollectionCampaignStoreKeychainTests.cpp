#include <gtest/gtest.h>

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

    KeychainCollectionCampaignStore store{service, "current"};
};

CollectionCampaign storedCampaign() {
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
    EXPECT_EQ(KeychainCollectionCampaignStore(service, "current").load(), storedCampaign());
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt) << "one item, not one per save";
    EXPECT_EQ(KeychainCollectionCampaignStore(service, "other").load(), std::nullopt);
}

TEST_F(KeychainCollectionCampaignStoreTest, ItemThatIsNoRecordIsUnreadableUntilOverwritten) {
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
    EXPECT_EQ(store.setAsideUnreadable(),
              "desktop-keyring(" + service + ", account " + KeychainCollectionCampaignStore::setAsideAccount + ")");
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(SecretServiceKeychain::load(service, KeychainCollectionCampaignStore::setAsideAccount),
              "{ not a campaign");
    store.save(storedCampaign());
    EXPECT_EQ(store.load(), storedCampaign()) << "the store is used again as before";
}

}  // namespace
