/*
 * Drives a StrictControlPlane in memory through the life of one collection, from claim through
 * session, consent and signed uploads to completion, and checks its answers and the state it
 * keeps. The shared fixture claims a token in SetUp, and its driver hands requests straight to
 * plane.send. Order matters: signing and completion are refused until a session is open and
 * consent is recorded on it, which authorize() does. The parameterized suites run tables of inputs
 * and expected answers; the formal path tests call identityMismatch directly on a plane of their
 * own.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorTestSupport/ConsentPolicyFixture.h"
#include "DivorTestSupport/ConsentPolicyFixtures.h"
#include "DivorTestSupport/StrictControlPlane.h"
#include "DivorTestSupport/tests/StrictControlPlaneTestSupport.h"

using nlohmann::json;
using namespace StrictPlaneTesting;

namespace {

const std::string withheld = "no valid consent record; upload capability withheld";

// One claimed collection, col_strict_1, with the seed profile.
class StrictControlPlaneCollectionTest : public testing::Test {
protected:
    // The claim route answers 404 in the default mode, so the mode is set before the claim. As the
    // first claim on a new plane it gets number 1, which is why id can be a constant.
    void SetUp() override {
        plane.onboardingMode = "email_direct";
        token = driver.claim()["collection_token"];
        prefix = "profiles/" + seedProfile + "/raw/" + id;
    }

    // Opened and consented: the collection may upload.
    void authorize() {
        // The session must come first: consent sent without one is answered 200 but leaves signing
        // withheld. ASSERT_EQ returns from this helper alone, so after a failed consent the
        // calling test still runs on.
        driver.openSession(token);
        ASSERT_EQ(driver.consent(token, id, plane.policy.hash).statusCode, 200);
    }

    json manifest() const { return {{"collection_id", id}, {"session_id", id}, {"gaze_profile_id", seedProfile}}; }

    // Uploads the manifest and one video, and answers the completion that lists the video.
    HTTPResponse completeWith(const json& manifestValue, const json& objects = nullptr) {
        const std::string manifestBytes = manifestValue.dump();
        driver.upload(token, id, prefix + "/manifest.json", manifestBytes);
        driver.upload(token, id, prefix + "/video.mp4", "video-bytes");
        // Null stands for the default list, the video as uploaded. An empty array is not null and
        // is sent as it is, so a caller can complete with no objects.
        const json listed =
            objects.is_null() ? json::array({Driver::object(prefix + "/video.mp4", "video-bytes")}) : objects;
        return driver.call("POST", "/v1/collection/" + id + "/complete",
                           json{{"manifest_object_key", prefix + "/manifest.json"}, {"objects", listed}}, token);
    }

    StrictControlPlane plane;
    // The lambda reaches plane through this at each call, so replacing plane.policy or setting a
    // flag such as consentRevoked takes effect with the next request.
    Driver driver{[this](const HTTPRequest& request) { return plane.send(request); }};
    std::string token;
    std::string id = "col_strict_1";
    std::string prefix;
};

// Presence alone makes a field forbidden: session_id is refused although its value is null,
// whereas collector is not among the rejected fields. The refused names come back in alphabetical
// order.
TEST_F(StrictControlPlaneCollectionTest, SessionRefusesIdentityTheClientMadeUp) {
    const HTTPResponse refused =
        driver.call("POST", "/v1/collection-session", json{{"session_id", nullptr}, {"email", "x"}, {"collector", {}}}, token);
    EXPECT_EQ(refused.statusCode, 400);
    EXPECT_EQ(parsed(refused),
              (json{{"error",
                     "identity is derived from the collection token; remove client-submitted field(s): email, session_id"},
                    {"rejected_fields", {"email", "session_id"}}}));
    EXPECT_TRUE(plane.sessions.empty());
    // The refused body is still recorded, so this list counts requests, not sessions.
    EXPECT_EQ(plane.createSessionBodies.size(), 1u);

    const json opened = driver.openSession(token);
    EXPECT_EQ(opened["collection_id"], id);
    EXPECT_EQ(opened["gaze_profile_id"], seedProfile);
    EXPECT_EQ(opened["status"], "pending_consent");
    EXPECT_EQ(opened["object_prefix"], prefix);
    EXPECT_EQ(opened["part_size_bytes"], 4);
    EXPECT_EQ(opened["policy"], plane.policy.toJSON());
    // A client can rebuild the policy from the answer and recompute its hash; a hashed field lost
    // in the JSON form would show up here.
    EXPECT_EQ(ConsentPolicy::fromJSON(opened["policy"]).computedHash(), plane.policy.hash);
    EXPECT_FALSE(opened.contains("task"));
    EXPECT_EQ(plane.sessions[id], (StrictControlPlane::Session{seedProfile, prefix, std::nullopt}));
}

TEST_F(StrictControlPlaneCollectionTest, UploadCapabilityFollowsConsentAndItsWithdrawal) {
    const auto sign = [&] { return driver.signPart(token, id, prefix + "/video.mp4", 10); };
    driver.openSession(token);
    EXPECT_EQ(sign().statusCode, 403);
    EXPECT_EQ(errorText(sign()), withheld);

    ASSERT_EQ(driver.consent(token, id, plane.policy.hash).statusCode, 200);
    EXPECT_EQ(sign().statusCode, 200);

    // Revocation is a switch beside the recorded consent, not an erasure of it: signing is
    // withheld while it is set and works again once it is cleared, without a second consent.
    plane.consentRevoked = true;
    EXPECT_EQ(errorText(sign()), withheld);
    // The empty body names no manifest, yet the answer is about consent, so the revocation is
    // looked at first. Its text differs from the one signing gives.
    const HTTPResponse finalize = driver.call("POST", "/v1/collection/" + id + "/complete", json::object(), token);
    EXPECT_EQ(finalize.statusCode, 403);
    EXPECT_EQ(errorText(finalize), "consent revoked; refusing to finalize");
    plane.consentRevoked = false;
    EXPECT_EQ(sign().statusCode, 200);

    // Opening the session again drops the recorded consent, so the client must consent anew before
    // it can sign.
    driver.openSession(token);
    EXPECT_EQ(errorText(sign()), withheld);
}

// The answer looks like a successful consent, with a record id and upload_pending, but there is no
// session to attach it to, so signing stays withheld. The retention option 5 is a number, not
// text, and comes back as an empty string.
TEST_F(StrictControlPlaneCollectionTest, ConsentWithoutASessionIsAnsweredButGrantsNothing) {
    const HTTPResponse consent = driver.consent(token, id, plane.policy.hash, {{"retention_option_id", 5}});
    EXPECT_EQ(consent.statusCode, 200);
    EXPECT_EQ(parsed(consent), (json{{"consent_record_id", "consent_strict_1"},
                                     {"policy_version", "2026-07-31.v3"},
                                     {"policy_hash", plane.policy.hash},
                                     {"retention_option_id", ""},
                                     {"recorded_at", "2026-07-28T00:31:00Z"},
                                     {"status", "upload_pending"}}));
    EXPECT_TRUE(plane.sessions.empty());
    EXPECT_EQ(errorText(driver.signPart(token, id, prefix + "/video.mp4", 10)), withheld);
}

struct ConsentCase {
    std::string name;
    bool signaturePolicy;
    // The text "current" as policy_hash is a placeholder that the test replaces with the hash of
    // the policy in use.
    json body;
    int status;
    std::string error;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ConsentCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const ConsentCase& value, std::ostream* out) { *out << value.name; }

class StrictControlPlaneConsentTest : public StrictControlPlaneCollectionTest,
                                      public testing::WithParamInterface<ConsentCase> {};

TEST_P(StrictControlPlaneConsentTest, ChecksAcceptanceThenHashThenSignature) {
    // The v4 policy asks for a signature. It must be in place before the session opens and before
    // the placeholder is filled, so that both refer to the same version.
    if (GetParam().signaturePolicy) plane.policy = ConsentPolicyFixtures::v4();
    driver.openSession(token);
    json body = GetParam().body;
    // The case table is built without a plane at hand, so the real hash is filled in here. Other
    // values, such as the number 1, pass through untouched.
    if (body.contains("policy_hash") && body["policy_hash"] == "current") body["policy_hash"] = plane.policy.hash;
    const HTTPResponse response = driver.call("POST", "/v1/collection/" + id + "/consent", body, token);
    EXPECT_EQ(response.statusCode, GetParam().status) << response.body;
    if (GetParam().status != 200) {
        EXPECT_EQ(errorText(response), GetParam().error);
        EXPECT_FALSE(plane.sessions[id].consentID.has_value());
    } else {
        EXPECT_EQ(plane.sessions[id].consentID, "consent_strict_1");
    }
    // Refused and accepted requests are both recorded, so the count is one in either outcome.
    EXPECT_EQ(plane.consentBodies.size(), 1u);
}

const std::string otherVersionHash = ConsentPolicyFixture::fixtureForTesting("2026-07-31.v2").hash;

// The first case is wrong twice, declined and with hash "x", and expects 400 instead of 409, which
// fixes that acceptance is checked before the hash. Acceptance must be the JSON boolean true; the
// text "true" is declined. For the signature, non-empty text is enough: a single blank as the name
// and "x" as the drawing are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictControlPlaneConsentTest,
    testing::Values(
        ConsentCase{"declinedBeforeAWrongHash", false, {{"accepted", false}, {"policy_hash", "x"}}, 400, "consent not accepted"},
        ConsentCase{"acceptedAsText", false, {{"accepted", "true"}, {"policy_hash", "current"}}, 400, "consent not accepted"},
        ConsentCase{"acceptanceMissing", false, {{"policy_hash", "current"}}, 400, "consent not accepted"},
        ConsentCase{"hashOfAnotherVersion", false, {{"accepted", true}, {"policy_hash", otherVersionHash}}, 409, "policy hash mismatch"},
        ConsentCase{"hashMissing", false, {{"accepted", true}}, 409, "policy hash mismatch"},
        ConsentCase{"hashNotText", false, {{"accepted", true}, {"policy_hash", 1}}, 409, "policy hash mismatch"},
        ConsentCase{"noSignatureAsked", false, {{"accepted", true}, {"policy_hash", "current"}}, 200, ""},
        ConsentCase{"signerMissing", true, {{"accepted", true}, {"policy_hash", "current"}, {"signature_png_base64", "x"}},
                    400, "signer_name is required by this consent policy"},
        ConsentCase{"signerEmpty", true,
                    {{"accepted", true}, {"policy_hash", "current"}, {"signer_name", ""}, {"signature_png_base64", "x"}},
                    400, "signer_name is required by this consent policy"},
        ConsentCase{"drawingMissing", true, {{"accepted", true}, {"policy_hash", "current"}, {"signer_name", "Li"}}, 400,
                    "signature_png_base64 is required by this consent policy"},
        ConsentCase{"signedWithBlanks", true,
                    {{"accepted", true}, {"policy_hash", "current"}, {"signer_name", " "}, {"signature_png_base64", "x"}},
                    200, ""}),
    [](const testing::TestParamInfo<ConsentCase>& caseInfo) { return caseInfo.param.name; });

struct SignCase {
    std::string name;
    // Held as json so that a case can send null, text or a fraction where a whole number belongs.
    json sizeBytes;
    std::string keySuffix;  // appended to the issued prefix
    int status;
    std::string error;
};

void PrintTo(const SignCase& value, std::ostream* out) { *out << value.name; }

class StrictControlPlaneSignTest : public StrictControlPlaneCollectionTest,
                                   public testing::WithParamInterface<SignCase> {};

TEST_P(StrictControlPlaneSignTest, CapsThePartAndConfinesTheKey) {
    authorize();
    const HTTPResponse response = driver.signPart(token, id, prefix + GetParam().keySuffix, GetParam().sizeBytes);
    EXPECT_EQ(response.statusCode, GetParam().status) << response.body;
    if (GetParam().status != 200) {
        EXPECT_EQ(errorText(response), GetParam().error);
    } else {
        // The address is granted for the size asked for, not for the cap: a request for 0 bytes
        // answers max_bytes 0.
        EXPECT_EQ(parsed(response)["max_bytes"], GetParam().sizeBytes);
    }
}

const std::string capError = "part exceeds the per-part cap of 8388608 bytes";

// The cap itself is allowed and one byte more is not. sizeCheckedBeforeKey is wrong in both size
// and key and expects 413, so the size is judged first. siblingPrefix yields a key under
// col_strict_10, which starts with the same characters as col_strict_1; a comparison without the
// following slash would let one collection write into another.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictControlPlaneSignTest,
    testing::Values(SignCase{"atTheCap", 8388608, "/video.mp4", 200, ""},
                    SignCase{"empty", 0, "/video.mp4", 200, ""},
                    SignCase{"oneOverTheCap", 8388609, "/video.mp4", 413, capError},
                    SignCase{"negative", -1, "/video.mp4", 413, capError},
                    SignCase{"missing", nullptr, "/video.mp4", 413, capError},
                    SignCase{"text", "10", "/video.mp4", 413, capError},
                    SignCase{"fraction", 1.5, "/video.mp4", 413, capError},
                    SignCase{"sizeCheckedBeforeKey", 8388609, "-elsewhere/video.mp4", 413, capError},
                    SignCase{"prefixWithoutSlash", 10, "", 403, "object key outside the granted prefix"},
                    SignCase{"siblingPrefix", 10, "0/video.mp4", 403, "object key outside the granted prefix"}),
    [](const testing::TestParamInfo<SignCase>& caseInfo) { return caseInfo.param.name; });

TEST_F(StrictControlPlaneCollectionTest, SignedAddressEncodesEveryByteButLettersAndDigits) {
    authorize();
    plane.maxPartBytes = 100;
    const json answer = parsed(driver.signPart(token, id, prefix + "/video.mp4", 7, 3));
    // Slash, hyphen, underscore and dot in the key turn into %2F, %2D, %5F and %2E, so the whole
    // key is a single path segment after /_store/. max_bytes is the 7 bytes asked for rather than
    // the cap of 100.
    EXPECT_EQ(answer, (json{{"object_key", prefix + "/video.mp4"},
                            {"part_number", 3},
                            {"method", "PUT"},
                            {"upload_url", StrictControlPlane::defaultUploadOrigin + "/_store/profiles%2F8f14e45f%2Dceea%2D467a%2D9575%2D0e3f1c2b7b11%2Fraw%2Fcol%5Fstrict%5F1%2Fvideo%2Emp4?part_number=3"},
                            {"headers", json::object()},
                            {"max_bytes", 7},
                            {"expires_at", "2026-07-28T01:00:00Z"}}));
    EXPECT_EQ(errorText(driver.signPart(token, id, prefix + "/video.mp4", 101)),
              "part exceeds the per-part cap of 100 bytes");
}

TEST_F(StrictControlPlaneCollectionTest, StoredPartsAssembleInPartOrderAndTheLastUploadWins) {
    authorize();
    const std::string key = prefix + "/video.mp4";
    // Parts arrive as 10, 2, 1, 2. Sorting the numbers gives 1, 2, 10 and thus "one-two-ten";
    // sorting them as text would put 10 before 2. The second upload of part 2 replaces "old".
    driver.upload(token, id, key, "ten", 10);
    driver.upload(token, id, key, "old", 2);
    driver.upload(token, id, key, "one-", 1);
    const HTTPResponse stored = driver.upload(token, id, key, "two-", 2);
    EXPECT_EQ(stored.statusCode, 200);
    EXPECT_EQ(stored.headers, (std::map<std::string, std::string>{
                                  {"ETag", "\"" + FileDigest::sha256Hex("two-").substr(0, 32) + "\""}}));
    EXPECT_TRUE(stored.body.empty());
    EXPECT_EQ(plane.assembledData(key), "one-two-ten");
    // The log counts uploads, not stored parts: four entries for three parts, since the
    // overwritten one stays in it.
    EXPECT_EQ(plane.putPartLog.size(), 4u);
    EXPECT_EQ(plane.putPartLog.back(), (StrictControlPlane::LoggedPart{key, 2}));
    EXPECT_EQ(plane.assembledData(prefix + "/other"), std::nullopt);
}

TEST_F(StrictControlPlaneCollectionTest, StoreNeedsNoTokenAndReadsThePartNumberLeniently) {
    // The first part_number in the query is used, so 7 beats the later 9, and %2B7 is decoded to
    // "+7" before it is read as a number. Negative numbers are kept. Trailing characters, a name
    // without a value and a missing query give 0 instead of a refusal.
    const struct {
        std::string query;
        std::int64_t partNumber;
    } cases[] = {{"?part_number=5", 5}, {"?x=1&part_number=%2B7&part_number=9", 7}, {"?part_number=-2", -2},
                 {"?part_number=5x", 0}, {"?part_number", 0},   {"", 0}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.query);
        const HTTPResponse response = plane.send(HTTPRequest("PUT", origin + "/_store/k%2Fv" + item.query, {}));
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_EQ(plane.putPartLog.back(), (StrictControlPlane::LoggedPart{"k/v", item.partNumber}));
    }
    const std::string emptyDigest = FileDigest::sha256Hex("");
    // The last three cases stored their empty bodies under part 0, so that is the entry read here.
    // Its ETag is 32 hex digits plus two quotes, 34 characters.
    EXPECT_EQ(plane.storage["k/v"][0].etag, "\"" + emptyDigest.substr(0, 32) + "\"");
    EXPECT_EQ(plane.storage["k/v"][0].etag.size(), 34u);
}

TEST_F(StrictControlPlaneCollectionTest, KeyWithAPercentSignIsStoredUnderItself) {
    // The signed address encodes the key once; the store must decode it once,
    // or "%41" would come back as "A" and the completion would miss the object.
    authorize();
    // In the signed address the percent sign becomes %25, giving "100%2541%2Ebin"; decoding that
    // once yields "100%41.bin", decoding it twice "100A.bin".
    const std::string key = prefix + "/100%41.bin";
    ASSERT_EQ(driver.upload(token, id, key, "bytes").statusCode, 200);
    EXPECT_EQ(plane.assembledData(key), "bytes");
    EXPECT_EQ(plane.storage.count(prefix + "/100A.bin"), 0u);
}

TEST_F(StrictControlPlaneCollectionTest, CompletionAcceptsMatchingUploadsAndChangesNothing) {
    authorize();
    const HTTPResponse first = completeWith(manifest());
    EXPECT_EQ(first.statusCode, 200) << first.body;
    EXPECT_EQ(parsed(first), (json{{"collection_id", id}, {"status", "remote_verified"}}));
    // Taken after the first completion to show that a repeated one is accepted and leaves the
    // stored parts alone. The repeat lists no objects, which passes because the manifest is stored
    // and matches.
    const auto storageBefore = plane.storage;
    const HTTPResponse again = driver.call(
        "POST", "/v1/collection/" + id + "/complete",
        json{{"manifest_object_key", prefix + "/manifest.json"}, {"objects", json::array()}}, token);
    EXPECT_EQ(again.statusCode, 200);
    EXPECT_EQ(plane.storage, storageBefore);
}

struct CompletionCase {
    std::string name;
    json objects;
    // A text ending in " for " is completed by the test with the full key of the offending object.
    std::string error;
};

void PrintTo(const CompletionCase& value, std::ostream* out) { *out << value.name; }

class StrictControlPlaneCompletionTest : public StrictControlPlaneCollectionTest,
                                         public testing::WithParamInterface<CompletionCase> {};

TEST_P(StrictControlPlaneCompletionTest, RefusesObjectsThatDoNotMatchTheirUpload) {
    authorize();
    json objects = GetParam().objects;
    for (auto& object : objects) {
        if (object.contains("object_key")) object["object_key"] = prefix + object["object_key"].get<std::string>();
    }
    const HTTPResponse response = completeWith(manifest(), objects);
    EXPECT_EQ(response.statusCode, 409);
    std::string expected = GetParam().error;
    // The offending object is other.mp4 in the neverUploaded case and video.mp4 otherwise; in
    // firstFailureWins the first one listed is named. A new case that fails on another object
    // needs its name handled here.
    if (expected.ends_with(" for ")) expected += prefix + "/" + (GetParam().name == "neverUploaded" ? "other.mp4" : "video.mp4");
    EXPECT_EQ(errorText(response), expected);
}

const std::string videoDigest = FileDigest::sha256Hex("video-bytes");
std::string upperCased(std::string text) {
    // std::toupper needs a value that fits an unsigned char; passing a negative char without the
    // cast is undefined behaviour.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "video-bytes" is 11 bytes long, so size 10 is off by one, and 11 lets a case fail on the digest
// instead. A missing size is reported as a mismatch, not as an error of its own. Digests are
// compared case-sensitively, so the right digest in capitals is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictControlPlaneCompletionTest,
    testing::Values(
        CompletionCase{"neverUploaded", {{{"object_key", "/other.mp4"}, {"size_bytes", 1}, {"sha256", videoDigest}}},
                       "no uploaded parts for "},
        CompletionCase{"sizeDiffers", {{{"object_key", "/video.mp4"}, {"size_bytes", 10}, {"sha256", videoDigest}}},
                       "size mismatch for "},
        CompletionCase{"sizeMissing", {{{"object_key", "/video.mp4"}, {"sha256", videoDigest}}}, "size mismatch for "},
        CompletionCase{"upperCaseDigest",
                       {{{"object_key", "/video.mp4"}, {"size_bytes", 11}, {"sha256", upperCased(videoDigest)}}},
                       "sha256 mismatch for "},
        CompletionCase{"firstFailureWins",
                       {{{"object_key", "/video.mp4"}, {"size_bytes", 11}, {"sha256", "0"}},
                        {{"object_key", "/other.mp4"}}},
                       "sha256 mismatch for "}),
    [](const testing::TestParamInfo<CompletionCase>& caseInfo) { return caseInfo.param.name; });

TEST_F(StrictControlPlaneCollectionTest, CompletionNeedsAnUploadedManifestObject) {
    authorize();
    // The text sent as objects is treated like an empty list, so the outcome depends on the
    // manifest alone.
    const auto completeNaming = [&](const std::string& key) {
        return driver.call("POST", "/v1/collection/" + id + "/complete",
                           json{{"manifest_object_key", key}, {"objects", "not a list"}}, token);
    };
    EXPECT_EQ(errorText(completeNaming(prefix + "/manifest.json")), "manifest.json was not uploaded");
    driver.upload(token, id, prefix + "/list.json", "[1]");
    EXPECT_EQ(errorText(completeNaming(prefix + "/list.json")), "manifest.json was not uploaded");
    driver.upload(token, id, prefix + "/manifest.json", "{}");
    // An empty object list still reaches the identity check.
    EXPECT_EQ(errorText(completeNaming(prefix + "/manifest.json")),
              "session identity mismatch: manifest collection_id is nil but this collection is col_strict_1");
}

struct ManifestCase {
    std::string name;
    // Fields to overwrite in the accepted manifest; the text "absent" removes the field instead,
    // so it cannot serve as a real value.
    json changes;
    std::string mismatch;
};

void PrintTo(const ManifestCase& value, std::ostream* out) { *out << value.name; }

class StrictControlPlaneManifestTest : public StrictControlPlaneCollectionTest,
                                       public testing::WithParamInterface<ManifestCase> {};

TEST_P(StrictControlPlaneManifestTest, ManifestMustNameTheTokensCollectionAndProfile) {
    authorize();
    json value = manifest();
    for (const auto& [key, changed] : GetParam().changes.items()) {
        if (changed == "absent") {
            value.erase(key);
        } else {
            value[key] = changed;
        }
    }
    // The video is uploaded and listed correctly, so the 409 comes from the manifest alone.
    const HTTPResponse response = completeWith(value);
    EXPECT_EQ(response.statusCode, 409);
    EXPECT_EQ(errorText(response), "session identity mismatch: " + GetParam().mismatch);
}

// collectionCheckedFirst changes two fields and expects the complaint about collection_id, which
// fixes the order of these checks. Numbers and text are printed without quotes, and a missing
// field reads nil.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictControlPlaneManifestTest,
    testing::Values(
        ManifestCase{"sessionMissing", {{"session_id", "absent"}},
                     "manifest session_id is nil but the object path and the collection are col_strict_1"},
        ManifestCase{"collectionAsNumber", {{"collection_id", 12}},
                     "manifest collection_id is 12 but this collection is col_strict_1"},
        ManifestCase{"collectionCheckedFirst", {{"collection_id", "col_strict_9"}, {"gaze_profile_id", "x"}},
                     "manifest collection_id is col_strict_9 but this collection is col_strict_1"},
        ManifestCase{"otherProfile", {{"gaze_profile_id", "3d2f9c81"}}, "manifest gaze_profile_id is 3d2f9c81"}),
    [](const testing::TestParamInfo<ManifestCase>& caseInfo) { return caseInfo.param.name; });

TEST_F(StrictControlPlaneCollectionTest, OverriddenPrefixIsAnnouncedAndCheckedButNotGrantedForSigning) {
    // The override changes what the session announces and what the identity check compares, but
    // signing still confines keys to the prefix issued with the claim.
    plane.objectPrefixOverride = "profiles/x/raw/col_strict_7";
    EXPECT_EQ(driver.openSession(token)["object_prefix"], "profiles/x/raw/col_strict_7");
    ASSERT_EQ(driver.consent(token, id, plane.policy.hash).statusCode, 200);
    EXPECT_EQ(errorText(driver.signPart(token, id, "profiles/x/raw/col_strict_7/video.mp4", 1)),
              "object key outside the granted prefix");
    EXPECT_EQ(errorText(completeWith(manifest())),
              "session identity mismatch: object path names session col_strict_7 but the collection is col_strict_1");
}

struct FormalPathCase {
    std::string name;
    std::string prefix;
    std::string batch;
    std::int64_t attempt;
    std::string mismatch;  // empty: accepted
};

void PrintTo(const FormalPathCase& value, std::ostream* out) { *out << value.name; }

class StrictControlPlaneFormalPathTest : public testing::TestWithParam<FormalPathCase> {};

TEST_P(StrictControlPlaneFormalPathTest, FormalPrefixMustNameTheFrozenTask) {
    StrictControlPlane plane;
    const FormalPathCase& item = GetParam();
    // The third member is the prefix issued with the claim; the override set below takes its
    // place, so its text does not matter.
    const StrictControlPlane::Issued claims{"profile", "col_strict_4", "unused"};
    plane.tasks["col_strict_4"] = {
        {"participant_label", "P007"}, {"batch", item.batch}, {"session_code", "S3"}, {"attempt", item.attempt}};
    plane.objectPrefixOverride = item.prefix;
    const json manifest = {{"collection_id", "col_strict_4"}, {"session_id", "col_strict_4"}, {"gaze_profile_id", "profile"}};
    EXPECT_EQ(plane.identityMismatch(claims, manifest).value_or(""), item.mismatch);
}

const std::string noMatch = " does not match P007/sessions/S3/col_strict_4";

// Four forms of path are accepted here. In the stage form the batch picks the folder, 阶段1 giving
// stage1, and attempt 2 adds "-02" to the session code while attempt 1 adds nothing, so stage1/S3
// fits attempt 1 but not attempt 2. An unknown batch gets its own error instead of a path
// mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictControlPlaneFormalPathTest,
    testing::Values(
        FormalPathCase{"issuedForm", "participants/P007/sessions/S3/col_strict_4", "阶段1", 1, ""},
        FormalPathCase{"stageForm", "participants/P007/stage1/S3", "阶段1", 1, ""},
        FormalPathCase{"stageFormSecondAttempt", "participants/P007/stage0/S3-02", "阶段0", 2, ""},
        FormalPathCase{"attemptLabelForm", "participants/P007/sessions/S3-02", "阶段3", 2, ""},
        FormalPathCase{"attemptFolderForm", "participants/P007/sessions/S3/attempt-01/col_strict_4", "阶段2", 1, ""},
        FormalPathCase{"unknownStageFolder", "participants/P007/stage9/S3", "阶段1", 1,
                       "object path participants/P007/stage9/S3" + noMatch},
        FormalPathCase{"attemptNotLabelled", "participants/P007/stage1/S3", "阶段1", 2,
                       "object path participants/P007/stage1/S3" + noMatch},
        FormalPathCase{"unknownBatch", "participants/P007/stage1/S3", "阶段9", 1,
                       "formal object path has an invalid stage"}),
    [](const testing::TestParamInfo<FormalPathCase>& caseInfo) { return caseInfo.param.name; });

TEST(StrictControlPlaneFormalTaskTest, FormalPrefixWithoutACompleteTaskIsRefused) {
    StrictControlPlane plane;
    // No override is set here, so the claimed prefix itself is checked against the task.
    const StrictControlPlane::Issued claims{"profile", "col_strict_4", "participants/P007/sessions/S3/col_strict_4"};
    const json manifest = {{"collection_id", "col_strict_4"}, {"session_id", "col_strict_4"}, {"gaze_profile_id", "profile"}};
    EXPECT_EQ(plane.identityMismatch(claims, manifest), "formal object path has no frozen task");
    // The attempt is the text "1" instead of a number, and a task with such a field counts as
    // missing. Storing the number 1 below is the single change that makes the same prefix
    // acceptable.
    plane.tasks["col_strict_4"] = {{"participant_label", "P007"}, {"batch", "阶段1"}, {"session_code", "S3"}, {"attempt", "1"}};
    EXPECT_EQ(plane.identityMismatch(claims, manifest), "formal object path has no frozen task");
    plane.tasks["col_strict_4"]["attempt"] = 1;
    EXPECT_EQ(plane.identityMismatch(claims, manifest), std::nullopt);
}

// A test that polls the status must be able to fail on a missing or broken
// upload: the status follows what the plane has received and checked, and
// only a completion that passed makes the collection training ready.
TEST_F(StrictControlPlaneCollectionTest, StatusSaysHowFarTheUploadHasComeAndIsTrainingReadyOnlyOnceVerified) {
    const auto statusOf = [&](const std::string& suffix = "") {
        const HTTPResponse response = driver.call("GET", "/v1/collection/" + id + suffix, std::nullopt, token);
        EXPECT_EQ(response.statusCode, 200) << response.body;
        const json body = parsed(response);
        EXPECT_EQ(body.value("collection_id", ""), id);
        return body.value("status", "");
    };
    EXPECT_EQ(statusOf(), "pending_consent") << "never received a byte";
    driver.openSession(token);
    EXPECT_EQ(statusOf(), "pending_consent");
    ASSERT_EQ(driver.consent(token, id, plane.policy.hash).statusCode, 200);
    EXPECT_EQ(statusOf(), "upload_pending");
    // Parts of another collection are not this one's.
    plane.storage["profiles/" + seedProfile + "/raw/col_strict_10/video.mp4"][1] = {"x", "\"e\""};
    // The part stored above belongs to col_strict_10, whose name begins with col_strict_1;
    // matching without the closing slash would count it here and report multipart_uploading.
    EXPECT_EQ(statusOf(), "upload_pending");

    // Parts and a manifest that do not check out leave the upload unfinished.
    EXPECT_EQ(completeWith(manifest(), json::array({Driver::object(prefix + "/video.mp4", "other-bytes")})).statusCode,
              409);
    // "other-bytes" is as long as "video-bytes", 11 characters, so the listing above differs in
    // content and not in length. The failed completion leaves the uploaded parts in place, and the
    // status reflects them.
    EXPECT_EQ(statusOf(), "multipart_uploading");
    json strangerManifest = manifest();
    strangerManifest["gaze_profile_id"] = "someone-else";
    EXPECT_EQ(completeWith(strangerManifest).statusCode, 409);
    EXPECT_EQ(statusOf(), "multipart_uploading");

    // completeWith uploads the manifest again, and since the last upload of a part wins, the
    // stranger's manifest is replaced and the check can pass.
    ASSERT_EQ(completeWith(manifest()).statusCode, 200);
    for (const std::string suffix : {"", "/local-cleanup-check"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(statusOf(suffix), "training_ready");
    }
    // Verified once, it stays so when the session is opened again.
    driver.openSession(token);
    // Reopening drops the consent, yet the verified result is kept and outranks it in the status.
    EXPECT_EQ(statusOf(), "training_ready");

    // Another collection's token never reads this one, and its own upload has not begun.
    const std::string second = driver.claim()["collection_token"];
    EXPECT_EQ(driver.call("GET", "/v1/collection/col_strict_2", std::nullopt, token).statusCode, 401);
    EXPECT_EQ(parsed(driver.call("GET", "/v1/collection/col_strict_2", std::nullopt, second))["status"],
              "pending_consent");
}

TEST_F(StrictControlPlaneCollectionTest, RefusalsComeBeforeTheBodyIsRead) {
    const std::string bearer = "Bearer " + token;
    const struct {
        std::string path;
        int statusWithoutCapability;  // 0: the body is read, and thrown out
    } cases[] = {{"/v1/collection-session", 0},
                 {"/v1/collection/col_strict_1/consent", 0},
                 {"/v1/collection/col_strict_1/sign-part", 403},
                 {"/v1/collection/col_strict_1/complete", 403}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.path);
        EXPECT_EQ(plane.send(HTTPRequest("POST", origin + item.path, {}, "not json")).statusCode, 401);
        const HTTPRequest request("POST", origin + item.path, {{"Authorization", bearer}}, "not json");
        if (item.statusWithoutCapability == 0) {
            // The exception leaves plane.send instead of being turned into an answer, so the
            // caller of send has to deal with it.
            EXPECT_THROW(plane.send(request), StrictControlPlane::MalformedBody);
        } else {
            EXPECT_EQ(plane.send(request).statusCode, item.statusWithoutCapability);
        }
    }
    // Must come after the loop above, which relies on a collection without consent. With the
    // capability granted, sign-part and complete go on to read the body and throw as well.
    authorize();
    for (const std::string path : {"/v1/collection/col_strict_1/sign-part", "/v1/collection/col_strict_1/complete"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(plane.send(HTTPRequest("POST", origin + path, {{"Authorization", bearer}}, "not json")),
                     StrictControlPlane::MalformedBody);
    }
}

}  // namespace
