/*
 * Checks how control-plane JSON becomes typed records and how records are written back. A table of
 * named cases starts mainly from the shared fixtures, edits a key or two, and expects either a
 * decode without exceptions or a WireDecodingError. That table looks only at the outcome, so the
 * separate tests after it compare decoded values, the exact text of a request, and what survives
 * when a session is encoded and decoded again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "DivorMacCore/ControlPlane/ControlPlaneRecords.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/tests/ControlPlaneFixtures.h"
#include "DivorMacCore/tests/JSONEdits.h"

using nlohmann::json;

namespace {

using JSONEdits::with;
using JSONEdits::without;

struct DecodeCase {
    // Becomes the last part of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Runs only inside the test body, so an exception from a bad answer reaches the expectation
    // there instead of escaping while the table is being built.
    std::function<void()> decode;
    bool decodes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// DecodeCase. Without it a failure would show the raw bytes of the struct instead of the case
// name.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class AnswerDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(AnswerDecoding, DecodesOrFailsAsAWhole) {
    if (GetParam().decodes) {
        EXPECT_NO_THROW(GetParam().decode());
    } else {
        // The exception type matters: a JSON library exception that leaks out of a decoder fails
        // the case just as a successful decode does.
        EXPECT_THROW(GetParam().decode(), WireDecodingError);
    }
}

// Shared by several cases and const, so the edits work on a separate value and no case can see
// another's change.
const json readyStatus = {{"collection_id", "col_1"}, {"status", "training_ready"}};

// The final lambda turns each case name into the test suffix, for example
// Answers/AnswerDecoding.DecodesOrFailsAsAWhole/SignedPartComplete, which can be used to run one
// case alone.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerDecoding,
    testing::Values(
        DecodeCase{"SignedPartComplete", [] { SignedPart::fromJSON(ControlPlaneFixtures::signedPartAnswer()); }, true},
        DecodeCase{"SignedPartWithoutExpiry",
                   [] { SignedPart::fromJSON(without(ControlPlaneFixtures::signedPartAnswer(), "expires_at")); }, true},
        DecodeCase{"SignedPartNullExpiry",
                   [] { SignedPart::fromJSON(with(ControlPlaneFixtures::signedPartAnswer(), "expires_at", nullptr)); },
                   true},
        DecodeCase{"SignedPartEmptyMethodAndHeaders",
                   [] {
                       // Present but empty is accepted: the decoder asks for the right type here,
                       // not for content. json::object() is spelled out so that the value is an
                       // empty object and not null.
                       SignedPart::fromJSON(with(with(ControlPlaneFixtures::signedPartAnswer(), "method", ""),
                                                 "headers", json::object()));
                   },
                   true},
        DecodeCase{"SignedPartWithoutMaxBytes",
                   [] { SignedPart::fromJSON(without(ControlPlaneFixtures::signedPartAnswer(), "max_bytes")); }, false},
        DecodeCase{"SignedPartWithoutUploadURL",
                   [] { SignedPart::fromJSON(without(ControlPlaneFixtures::signedPartAnswer(), "upload_url")); }, false},
        DecodeCase{"SignedPartNumericHeaderValue",
                   [] {
                       // The double braces make an object with one pair. Its value is the number
                       // 5, which must be refused rather than turned into the text "5".
                       SignedPart::fromJSON(
                           with(ControlPlaneFixtures::signedPartAnswer(), "headers", json{{"content-length", 5}}));
                   },
                   false},
        DecodeCase{"SignedPartFractionalPartNumber",
                   [] { SignedPart::fromJSON(with(ControlPlaneFixtures::signedPartAnswer(), "part_number", 1.5)); },
                   false},
        DecodeCase{"SignedPartStringPartNumber",
                   [] { SignedPart::fromJSON(with(ControlPlaneFixtures::signedPartAnswer(), "part_number", "3")); },
                   false},
        DecodeCase{"SignedPartIsAnArray", [] { SignedPart::fromJSON(json::array()); }, false},
        DecodeCase{"StatusWithExtraKeys",
                   [] { CollectionStatusResponse::fromJSON(with(readyStatus, "updated_at", "2026-12-14T00:00:00Z")); },
                   true},
        DecodeCase{"StatusWithoutStatus", [] { CollectionStatusResponse::fromJSON(without(readyStatus, "status")); },
                   false},
        DecodeCase{"StatusIssuesNotStrings",
                   [] { CollectionStatusResponse::fromJSON(with(readyStatus, "issues", json::array({1}))); },
                   false},
        DecodeCase{"CreateSessionMinimal",
                   [] {
                       // Both keys are removed at once, which shows that neither is required and
                       // that neither depends on the other.
                       CreateSessionResponse::fromJSON(
                           without(without(ControlPlaneFixtures::createSessionAnswer(), "part_size_bytes"), "task"));
                   },
                   true},
        DecodeCase{"CreateSessionWithoutObjectPrefix",
                   [] {
                       CreateSessionResponse::fromJSON(without(ControlPlaneFixtures::createSessionAnswer(), "object_prefix"));
                   },
                   false},
        DecodeCase{"CreateSessionUnsafeCollectionID",
                   [] {
                       // An ID that steps to a parent directory fails while decoding, so no record
                       // is ever produced with it.
                       CreateSessionResponse::fromJSON(
                           with(ControlPlaneFixtures::createSessionAnswer(), "collection_id", "../other"));
                   },
                   false},
        DecodeCase{"CreateSessionTaskBreaksItsContract",
                   [] {
                       // The inner edit breaks the task and the outer one puts it back into the
                       // answer. S9 is not among the task's cards S1 to S8. Although a missing
                       // task is fine, a present but invalid one must fail the whole answer, not
                       // decode as if it were absent.
                       CreateSessionResponse::fromJSON(with(ControlPlaneFixtures::createSessionAnswer(), "task",
                                                            with(ControlPlaneFixtures::task(), "session_code", "S9")));
                   },
                   false},
        DecodeCase{"CreateSessionPolicyWithoutBody",
                   [] {
                       CreateSessionResponse::fromJSON(
                           with(ControlPlaneFixtures::createSessionAnswer(), "policy", json{{"hash", "x"}}));
                   },
                   false},
        DecodeCase{"ConsentMissingRecordedAt",
                   [] {
                       // The other four values are present and are strings, so the missing
                       // recording time alone has to cause the failure.
                       ConsentResponse::fromJSON(json{{"consent_record_id", "c"},
                                                      {"policy_version", "v"},
                                                      {"policy_hash", "h"},
                                                      {"retention_option_id", "r"}});
                   },
                   false},
        DecodeCase{"CleanupCheckNegativeSize",
                   [] {
                       // Sizes are unsigned 64-bit. If -1 were simply converted it would wrap to
                       // 18446744073709551615, a size that a later test accepts as valid, so the
                       // sign has to be checked before conversion.
                       LocalCleanupVerification::fromJSON(
                           json{{"schema_version", "local-cleanup-check-1"},
                                {"collection_id", "col_1"},
                                {"eligible", true},
                                {"files", {{{"relative_path", "video.mp4"}, {"size_bytes", -1}, {"sha256", "a"}}}}});
                   },
                   false},
        DecodeCase{"CleanupCheckEligibleAsText",
                   [] {
                       // The quoted text "true" must not count as the boolean true; the flag has
                       // to arrive as a JSON boolean.
                       LocalCleanupVerification::fromJSON(json{{"schema_version", "local-cleanup-check-1"},
                                                               {"collection_id", "col_1"},
                                                               {"eligible", "true"},
                                                               {"files", json::array()}});
                   },
                   false},
        DecodeCase{"CleanupAccessWithoutExpiry",
                   [] { LocalCleanupAccess::fromJSON(json{{"cleanup_token", "t"}}); }, false}),
    [](const testing::TestParamInfo<DecodeCase>& param) { return std::string(param.param.name); });

TEST(ControlPlaneRecords, SignedPartKeepsEveryField) {
    // A null expiry is used here so that the last check can show it becomes an empty optional and
    // not an empty string.
    const auto part = SignedPart::fromJSON(with(ControlPlaneFixtures::signedPartAnswer(), "expires_at", nullptr));
    EXPECT_EQ(part.objectKey, "raw/x/video.mp4");
    EXPECT_EQ(part.partNumber, 3);
    EXPECT_EQ(part.method, "PUT");
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // arguments at the commas inside the template list and braces.
    EXPECT_EQ(part.headers, (std::map<std::string, std::string>{{"x-amz-checksum-sha256", "abc="}}));
    EXPECT_EQ(part.maxBytes, 8388608);
    EXPECT_EQ(part.expiresAt, std::nullopt);
}

TEST(ControlPlaneRecords, StatusWithOnlyRequiredKeysHasNoDetailOrIssues) {
    const auto decoded = CollectionStatusResponse::fromJSON(readyStatus);
    // Comparing the whole record also pins the two optional fields: keys that are absent from the
    // JSON must give nullopt, not an empty string or an empty list.
    EXPECT_EQ(decoded, (CollectionStatusResponse{"col_1", "training_ready", std::nullopt, std::nullopt}));
}

TEST(ControlPlaneRecords, PendingSessionCopiesTheCreateSessionAnswer) {
    const auto answer = CreateSessionResponse::fromJSON(ControlPlaneFixtures::createSessionAnswer());
    const PendingCollectionSession pending(answer);
    EXPECT_EQ(pending.collectionID, "col_0123456789abcdef");
    EXPECT_EQ(pending.recommendedPartSizeBytes, 8388608);
    // The policy has been written to JSON, decoded and then copied into the pending session, so
    // equality here also covers the policy's own round trip.
    EXPECT_EQ(pending.policy, ControlPlaneFixtures::policy());
    // ASSERT ends the test at this point, so the next line never dereferences an empty optional.
    ASSERT_TRUE(pending.task.has_value());
    EXPECT_EQ(pending.task->sessionCode, "S5");
}

// The token lives only in memory. Encoding leaves it out, so a decoded session is incomplete until
// the caller sets the token again.
TEST(ControlPlaneRecords, AuthorizedSessionNeverWritesItsToken) {
    const AuthorizedCollectionSession session("col_1", "gp", "raw/", ControlPlaneFixtures::policy(),
                                              ConsentReference{"rec", "consent-v3", "h", "keep_1y", "t"},
                                              std::string("secret-token"));
    const json encoded = session.toJSON();
    // Searches the complete text rather than one key, so the token is caught under any name and at
    // any depth.
    EXPECT_EQ(JSONText::compact(encoded).find("secret-token"), std::string::npos);
    auto decoded = AuthorizedCollectionSession::fromJSON(encoded);
    EXPECT_EQ(decoded.collectionToken, std::nullopt);
    // Equality includes the token. Restoring it below makes the sessions equal, which proves that
    // it was the only compared field lost in the round trip.
    EXPECT_NE(decoded, session);
    decoded.collectionToken = "secret-token";
    EXPECT_EQ(decoded, session);
    EXPECT_THROW(AuthorizedCollectionSession::fromJSON(without(encoded, "consent")), WireDecodingError);
}

// The largest unsigned 64-bit size is used because it exposes a wrong number type: a signed
// conversion would print -1, and a double would lose the last digits.
TEST(ControlPlaneRecords, CompleteRequestWritesEveryFieldAndUnsignedSizes) {
    const CompleteRequest request{"raw/x/manifest.json",
                                  "collection-manifest-1",
                                  {CompletedObject{"raw/x/video.mp4",
                                                   "video.mp4",
                                                   std::numeric_limits<std::uint64_t>::max(),
                                                   "digest",
                                                   {CompletedPart{1, 5, "p1", "\"e1\""}}}}};
    // Keys are expected in alphabetical order at each level, not in the order the fields are
    // declared. The quotes around e1 belong to the ETag value itself, so they appear escaped in
    // the text. The adjacent raw strings join into one line without spaces.
    EXPECT_EQ(JSONText::compact(request.toJSON()),
              R"({"manifest_object_key":"raw/x/manifest.json","objects":[{"object_key":"raw/x/video.mp4",)"
              R"("parts":[{"etag":"\"e1\"","part_number":1,"sha256":"p1","size_bytes":5}],"relative_path":"video.mp4",)"
              R"("sha256":"digest","size_bytes":18446744073709551615}],"schema_version":"collection-manifest-1"})");
}

TEST(ControlPlaneRecords, CleanupRecordsDecodeWhatTheServerSends) {
    // In the files value, the outer braces form an array and the next ones its single object. The
    // ULL suffix keeps the size unsigned, since it does not fit a signed 64-bit integer.
    const auto verification = LocalCleanupVerification::fromJSON(
        json{{"schema_version", "local-cleanup-check-1"},
             {"collection_id", "col_0123456789abcdef"},
             {"eligible", true},
             {"verified_at", nullptr},
             {"files", {{{"relative_path", "video.mp4"}, {"size_bytes", 18446744073709551615ULL}, {"sha256", "d"}}}}});
    EXPECT_TRUE(verification.eligible);
    EXPECT_EQ(verification.verifiedAt, std::nullopt);
    // Stops the test before files[0] is read if the list came back empty.
    ASSERT_EQ(verification.files.size(), 1U);
    EXPECT_EQ(verification.files[0].sizeBytes, std::numeric_limits<std::uint64_t>::max());
    const auto access = LocalCleanupAccess::fromJSON(json{{"cleanup_token", "tok"}, {"expires_at", "later"}});
    EXPECT_EQ(access.token, "tok");
    // The word "later" is no timestamp, yet it decodes: the expiry is kept as the text received
    // and is not parsed here.
    EXPECT_EQ(access.expiresAt, "later");
}

}  // namespace
