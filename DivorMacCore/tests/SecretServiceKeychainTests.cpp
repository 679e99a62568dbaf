/*
 * Exercises saving, loading and removing secrets as Secret Service items, each addressed by a
 * service and an account. The fixture hands a service prefix and the account names to its base
 * class, and the tests then work on the service member they inherit.
 */
#include "DivorMacCore/ControlPlane/SecretServiceKeychain.h"
#include "DivorMacCore/tests/PrivateKeychainService.h"

#include <gtest/gtest.h>


namespace {

class SecretServiceKeychainTest : public PrivateKeychainService {
protected:
    SecretServiceKeychainTest() : PrivateKeychainService("com.tandrel.DavozuVuzuVevar.test-", {"current", "other"}) {}
};

TEST_F(SecretServiceKeychainTest, MissingItemLoadsAsNoneAndRemovesAsNothing) {
    EXPECT_EQ(SecretServiceKeychain::load(service, "current"), std::nullopt);
    // The result of remove says whether there was an item to delete, so absence is an ordinary
    // false and no error.
    EXPECT_FALSE(SecretServiceKeychain::remove(service, "current"));
}

TEST_F(SecretServiceKeychainTest, SecondSaveReplacesTheFirstInPlace) {
    SecretServiceKeychain::save(service, "current", "first");
    // Quotes and non-ASCII characters show that the text comes back unchanged.
    SecretServiceKeychain::save(service, "current", "{\"email\":\"名字@example.org\"}");
    EXPECT_EQ(SecretServiceKeychain::load(service, "current"), "{\"email\":\"名字@example.org\"}");
    EXPECT_TRUE(SecretServiceKeychain::remove(service, "current"));
    // Had the second save added a second item, one would still be found here.
    EXPECT_EQ(SecretServiceKeychain::load(service, "current"), std::nullopt);
}

TEST_F(SecretServiceKeychainTest, AccountsOfOneServiceAreSeparateItems) {
    SecretServiceKeychain::save(service, "current", "a");
    SecretServiceKeychain::save(service, "other", "b");
    EXPECT_EQ(SecretServiceKeychain::load(service, "current"), "a");
    EXPECT_EQ(SecretServiceKeychain::load(service, "other"), "b");
    EXPECT_TRUE(SecretServiceKeychain::remove(service, "other"));
    EXPECT_EQ(SecretServiceKeychain::load(service, "current"), "a");
}

TEST_F(SecretServiceKeychainTest, SecretWithNulIsRefusedWithoutBeingQuoted) {
    // The length is passed because construction from the literal alone would stop at the NUL. It
    // counts 3 characters, the NUL and 14 more, which makes 18.
    const std::string secret("tok\0en-secret-text", 18);
    try {
        SecretServiceKeychain::save(service, "current", secret);
        FAIL() << "a secret with NUL was stored";
    } catch (const SecretServiceError& error) {
        // The refusal is reported as a failed add, and its message must not carry the part of the
        // secret after the NUL.
        EXPECT_EQ(error.operation, SecretServiceError::Operation::add);
        EXPECT_EQ(std::string(error.what()).find("secret-text"), std::string::npos);
    }
    // Nothing may be stored, not even the part before the NUL.
    EXPECT_EQ(SecretServiceKeychain::load(service, "current"), std::nullopt);
}

}  // namespace
