/*
 * Checks the stored JSON form of a collection token, the errors for input that can't be read, and
 * the in-memory store. Tokens from the shared fixtures are encoded and decoded back, while damaged
 * variants are built by changing one part of a full token. A decoding failure must not repeat the
 * secret in its message, because such texts can end up in logs or on screen. The store tests then
 * rely on token equality, which is checked field by field here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CollectionTokenFixtures.h"
#include "DivorMacCore/ControlPlane/InMemoryCollectionTokenStore.h"
#include "DivorMacCore/Foundation/WireJSON.h"

using nlohmann::json;

TEST(CollectionToken, BareTokenWritesExactlyItsThreeTextsAndReadsBackEqual) {
    const CollectionToken token = CollectionTokenFixtures::bare();
    const json written = json::parse(token.encoded());
    // Comparing the whole object shows that absent optionals are left out, not written as null.
    // The extra parentheses are needed because the preprocessor does not group commas inside
    // braces and would split the macro's arguments.
    EXPECT_EQ(written, (json{{"token", CollectionTokenFixtures::secret},
                             {"collection_id", "col_0123456789abcdef"},
                             {"masked_label", "p***@example.com"}}));
    EXPECT_EQ(CollectionToken::decode(token.encoded()), token);
}

TEST(CollectionToken, FullTokenRoundTripsWithConsentAndTaskUnderTheirOwnForms) {
    const CollectionToken token = CollectionTokenFixtures::full();
    const std::string bytes = token.encoded();
    EXPECT_EQ(bytes.find('\n'), std::string::npos) << "the stored form is compact";
    const json written = json::parse(bytes);
    EXPECT_EQ(written.at("existing_consent"), token.existingConsent->toJSON());
    // The task goes back out in the same JSON form it was read from, so nothing is lost or renamed
    // on the way through the token.
    EXPECT_EQ(written.at("task"), ControlPlaneFixtures::task());
    EXPECT_EQ(written.at("expires_at"), "2026-12-31T00:00:00Z");
    EXPECT_EQ(CollectionToken::decode(bytes), token);
}

// Writing leaves absent parts out, but reading also takes an explicit null as absent. Unknown keys
// are ignored, so a file with extra fields still loads.
TEST(CollectionToken, NullOptionalsAndUnknownKeysReadAsAbsent) {
    json stored = CollectionTokenFixtures::bare().toJSON();
    stored["expires_at"] = nullptr;
    stored["existing_consent"] = nullptr;
    stored["task"] = nullptr;
    stored["something_new"] = 5;
    EXPECT_EQ(CollectionToken::fromJSON(stored), CollectionTokenFixtures::bare());
}

TEST(CollectionToken, EqualityLooksAtEveryField) {
    const CollectionToken base = CollectionTokenFixtures::full();
    // One copy for each field of the token, each with a single change. The consent and the task
    // are altered inside rather than removed, so an equality that only compared their presence
    // would fail. A field added to the token needs another copy here.
    std::vector<CollectionToken> changed(6, base);
    changed[0].token = "other";
    changed[1].collectionID = "other";
    changed[2].maskedLabel = "other";
    changed[3].expiresAt.reset();
    changed[4].existingConsent->policyHash = std::string(64, 'b');
    changed[5].task->attempt = 2;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(changed[i], base);
    }
}

struct UnreadableTokenCase {
    const char* name;
    json stored;
};

// Readable test names in ctest's listing instead of the bytes of the case.
void PrintTo(const UnreadableTokenCase& testCase, std::ostream* out) { *out << testCase.name; }

class UnreadableToken : public testing::TestWithParam<UnreadableTokenCase> {};

// Any std::exception will do here, since the cases fail at different depths: a missing key, a
// wrong type, or a task that breaks its own rules. What they share is that the message must not
// contain the secret. FAIL() returns from the test, so a successful decode is reported and not
// caught below.
TEST_P(UnreadableToken, FailsTheReadAndNeverQuotesTheSecret) {
    const std::string bytes = GetParam().stored.dump();
    try {
        CollectionToken::decode(bytes);
        FAIL() << "decoded";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()).find(CollectionTokenFixtures::secret), std::string::npos) << error.what();
    }
}

namespace {

// The helpers start from a full token, which decodes, so the one altered key is the only reason a
// case can fail.
json storedWith(const char* key, json value) {
    json stored = CollectionTokenFixtures::full().toJSON();
    stored[key] = std::move(value);
    return stored;
}

json storedWithout(const char* key) {
    json stored = CollectionTokenFixtures::full().toJSON();
    stored.erase(key);
    return stored;
}

// Changes a key inside the nested task and leaves the outer token intact, so the failure has to
// come from reading the task.
json taskWith(const char* key, json value) {
    json stored = CollectionTokenFixtures::full().toJSON();
    stored["task"][key] = std::move(value);
    return stored;
}

}  // namespace

// The final function turns each case name into part of the test name. GoogleTest requires these to
// be unique and made of ASCII letters, digits and underscores, so new names can't have spaces. The
// array case holds the secret itself, to catch a message that echoes a document of the wrong
// shape.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableToken,
    testing::Values(UnreadableTokenCase{"MissingMaskedLabel", storedWithout("masked_label")},
                    UnreadableTokenCase{"MissingToken", storedWithout("token")},
                    UnreadableTokenCase{"MissingCollectionID", storedWithout("collection_id")},
                    UnreadableTokenCase{"NullToken", storedWith("token", nullptr)},
                    UnreadableTokenCase{"NumericCollectionID", storedWith("collection_id", 12)},
                    UnreadableTokenCase{"NumericExpiry", storedWith("expires_at", 12)},
                    UnreadableTokenCase{"ConsentWithoutRecordedAt",
                                        storedWith("existing_consent", json{{"consent_record_id", "cr_1"},
                                                                            {"policy_version", "v"},
                                                                            {"policy_hash", "h"},
                                                                            {"retention_option_id", "r"}})},
                    UnreadableTokenCase{"TaskAsText", storedWith("task", "S1")},
                    UnreadableTokenCase{"TaskBreakingItsContract", taskWith("session_code", "S9")},
                    UnreadableTokenCase{"TaskWithoutCards", taskWith("cards", nullptr)},
                    UnreadableTokenCase{"TopLevelArray", json::array({CollectionTokenFixtures::secret})}),
    [](const testing::TestParamInfo<UnreadableTokenCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(CollectionToken, BytesThatAreNotJSONFailWithoutQuotingThem) {
    // A file cut short in the middle of the token text.
    const std::string cut = std::string("{\"token\":\"") + CollectionTokenFixtures::secret;
    // The JSON library's own parse errors quote the text last read, so passing them on could leak
    // part of a token. The empty string stands for an empty file.
    for (const std::string& bytes : {cut, std::string(), std::string(CollectionTokenFixtures::secret)}) {
        SCOPED_TRACE(bytes);
        try {
            CollectionToken::decode(bytes);
            FAIL() << "decoded";
        } catch (const WireDecodingError& error) {
            // Searching for a fragment, not the whole secret, also catches a message that quotes
            // only part of it. Any exception type other than WireDecodingError fails the test.
            EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
        }
    }
}

TEST(CollectionTokenStoreError, TextsCarryTheOperationOrTheCause) {
    EXPECT_EQ(CollectionTokenStoreError(CollectionTokenStoreError::Unreadable{"missing \"masked_label\""}).what(),
              std::string("无法读取已保存的采集凭证：missing \"masked_label\""));
    const std::string keychain = CollectionTokenStoreError(CollectionTokenStoreError::Keychain{5, "add"}).what();
    // rfind with position 0 is a prefix test. The text after the opening bracket is left unchecked
    // apart from the status number, 5, which must appear somewhere.
    EXPECT_EQ(keychain.rfind("桌面密钥环 add 失败（", 0), 0u) << keychain;
    EXPECT_NE(keychain.find('5'), std::string::npos);
}

// A second save replaces the first instead of adding to it, and clearing an already empty store
// does nothing and must not throw.
TEST(InMemoryCollectionTokenStore, KeepsReplacesAndClearsOneToken) {
    InMemoryCollectionTokenStore store;
    EXPECT_EQ(store.load(), std::nullopt);
    store.save(CollectionTokenFixtures::bare());
    store.save(CollectionTokenFixtures::full());
    EXPECT_EQ(store.load(), CollectionTokenFixtures::full());
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
    store.clear();
    EXPECT_EQ(store.describesLocation(), "memory");
    EXPECT_EQ(InMemoryCollectionTokenStore(CollectionTokenFixtures::bare()).load(), CollectionTokenFixtures::bare());
}
