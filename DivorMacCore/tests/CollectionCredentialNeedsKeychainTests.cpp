// The sign-out's sweep in the keyring the program itself uses: the items of
// collections that no work left on this computer needs go, the rest stay.
#include <gtest/gtest.h>

#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/KeychainCollectionTokenStore.h"
#include "DivorMacCore/Upload/CollectionCredentialNeeds.h"
#include "DivorMacCore/tests/CollectionTokenFixtures.h"
#include "DivorMacCore/tests/PrivateKeychainService.h"
#include "DivorMacCore/tests/SessionLifecycleFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

using namespace SessionLifecycleFixtures;

const std::string pending = collection(1);
const std::string claimed = collection(2);

// scripts/with-keyring gives each run a keyring of its own, so the
// program's own service can be used; its items go again afterwards.
class DefaultKeyringService : public PrivateKeychainService {
protected:
    DefaultKeyringService()
        : PrivateKeychainService("unused-", {}) {}

    void TearDown() override {
        for (const std::string& account : {std::string("current"), "collection:" + pending, "collection:" + claimed}) {
            try {
                SecretServiceKeychain::remove(KeychainCollectionTokenStore::defaultService, account);
            } catch (const SecretServiceError&) {
            }
        }
    }
};

}  // namespace

TEST_F(DefaultKeyringService, SignOutSweepRemovesTheClaimedCollectionsItemAndKeepsThePendingOne) {
    TestFolder root;
    mark(completeSession(root.path, pending), pending, "2026-12-14T00:00:00Z");
    const CollectionTokenStore::Environment keyring;
    ASSERT_TRUE(CollectionTokenStore::usesKeychain(keyring));
    CollectionTokenStore::resolve(keyring)->save(CollectionTokenFixtures::full());
    for (const std::string& id : {pending, claimed}) {
        CollectionToken token = CollectionTokenFixtures::bare();
        token.collectionID = id;
        CollectionTokenStore::resolve(id, keyring)->save(token);
    }

    EXPECT_EQ(CollectionCredentialNeeds::forgetUnneeded(root.path, keyring), std::vector<std::string>{claimed});
    EXPECT_EQ(CollectionTokenStore::storedCollectionIDs(keyring), std::vector<std::string>{pending});
    EXPECT_EQ(CollectionTokenStore::resolve(claimed, keyring)->load(), std::nullopt);
    EXPECT_EQ(CollectionTokenStore::resolve(pending, keyring)->load()->collectionID, pending);
    EXPECT_EQ(CollectionTokenStore::resolve(keyring)->load(), CollectionTokenFixtures::full());
}
