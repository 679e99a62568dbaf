// The keyring's items of the collection token that do not decode are set
// aside as an unreadable token file is: named in one line each, kept under
// an account of their own, never deleted, and found no more.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/KeychainCollectionTokenStore.h"
#include "DivorMacCore/tests/CollectionTokenFixtures.h"
#include "DivorMacCore/tests/PrivateKeychainService.h"

namespace {

const std::string& tokenService() { return KeychainCollectionTokenStore::defaultService; }

// scripts/with-keyring gives each run a keyring of its own, so the
// program's own service can be used; its items go again afterwards.
class UnreadableTokenItems : public PrivateKeychainService {
protected:
    UnreadableTokenItems() : PrivateKeychainService("unused-", {}) {}

    void TearDown() override {
        for (const char* account : {"current", "collection:col_1", "collection:col_2", "unreadable:current",
                                    "unreadable:collection:col_1", "unreadable-2:current", "unreadable-3:current"}) {
            try {
                SecretServiceKeychain::remove(tokenService(), account);
            } catch (const SecretServiceError&) {
            }
        }
    }

    std::vector<std::string> sweep() const {
        std::vector<std::string> lines;
        CollectionTokenStore::setAsideUnreadable(keyring, [&](const std::string& line) { lines.push_back(line); });
        return lines;
    }

    const CollectionTokenStore::Environment keyring;
};

}  // namespace

TEST_F(UnreadableTokenItems, AreSetAsideWithALineEachAndReadableOnesStay) {
    ASSERT_TRUE(CollectionTokenStore::usesKeychain(keyring));
    SecretServiceKeychain::save(tokenService(), "current", "{ not a token");
    nlohmann::json withoutLabel = CollectionTokenFixtures::full().toJSON();
    withoutLabel.erase("masked_label");
    SecretServiceKeychain::save(tokenService(), "collection:col_1", withoutLabel.dump());
    CollectionToken other = CollectionTokenFixtures::bare();
    other.collectionID = "col_2";
    CollectionTokenStore::resolve("col_2", keyring)->save(other);

    const std::vector<std::string> lines = sweep();
    ASSERT_EQ(lines.size(), 2U) << testing::PrintToString(lines);
    const std::string location = "desktop-keyring(" + tokenService() + ")";
    EXPECT_EQ(lines[0], "collection token " + location +
                            " cannot be read (collection token is not a JSON document); set aside as "
                            "desktop-keyring(" + tokenService() +
                            ", account unreadable:current), claimed anew when it is needed");
    EXPECT_TRUE(lines[1].starts_with("collection token of col_1 " + location + " cannot be read (")) << lines[1];
    EXPECT_NE(lines[1].find("masked_label"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("account unreadable:collection:col_1), claimed anew when it is needed")) << lines[1];
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(CollectionTokenFixtures::secret), std::string::npos) << line;
    }

    EXPECT_EQ(CollectionTokenStore::resolve(keyring)->load(), std::nullopt);
    EXPECT_EQ(SecretServiceKeychain::load(tokenService(), "unreadable:current"), "{ not a token");
    EXPECT_EQ(SecretServiceKeychain::load(tokenService(), "unreadable:collection:col_1"), withoutLabel.dump());
    EXPECT_EQ(CollectionTokenStore::storedCollectionIDs(keyring), std::vector<std::string>{"col_2"});
    EXPECT_EQ(CollectionTokenStore::resolve("col_2", keyring)->load(), other);
    EXPECT_TRUE(sweep().empty()) << "set aside once";
}

// A second set-aside of the same account wrote over the first, and every one
// outlived the sign-out. Now each keeps an account of its own, numbered as a
// set-aside file is, until the sign-out asks for them and removes them all,
// and nothing else of the service.
TEST_F(UnreadableTokenItems, EachKeepsItsOwnAccountUntilASignOutRemovesThemAndNothingElse) {
    SecretServiceKeychain::save(tokenService(), "current", "{ the first");
    SecretServiceKeychain::save(tokenService(), "collection:col_1", "{ of col_1");
    ASSERT_EQ(sweep().size(), 2U);
    SecretServiceKeychain::save(tokenService(), "current", "{ the second");
    const std::vector<std::string> lines = sweep();
    ASSERT_EQ(lines.size(), 1U) << testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].ends_with("account unreadable-2:current), claimed anew when it is needed")) << lines[0];
    EXPECT_EQ(SecretServiceKeychain::load(tokenService(), "unreadable:current"), "{ the first");
    EXPECT_EQ(SecretServiceKeychain::load(tokenService(), "unreadable-2:current"), "{ the second");

    CollectionTokenStore::resolve(keyring)->save(CollectionTokenFixtures::full());
    CollectionToken other = CollectionTokenFixtures::bare();
    other.collectionID = "col_2";
    CollectionTokenStore::resolve("col_2", keyring)->save(other);
    const std::vector<std::string> named = CollectionTokenStore::setAsideTokens(keyring);
    EXPECT_EQ(named, (std::vector<std::string>{"unreadable-2:current", "unreadable:collection:col_1",
                                               "unreadable:current"}));
    CollectionTokenStore::removeSetAsideTokens(named, keyring);

    EXPECT_EQ(SecretServiceKeychain::accounts(tokenService()),
              (std::vector<std::string>{"collection:col_2", "current"}));
    EXPECT_EQ(CollectionTokenStore::resolve(keyring)->load(), CollectionTokenFixtures::full());
    EXPECT_EQ(CollectionTokenStore::resolve("col_2", keyring)->load(), other);
    EXPECT_THROW(CollectionTokenStore::removeSetAsideTokens({"current"}, keyring), std::invalid_argument);
    EXPECT_EQ(CollectionTokenStore::resolve(keyring)->load(), CollectionTokenFixtures::full()) << "only set-asides go";
}
