#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DivorMacCore/ControlPlane/ConsentPolicy.h"
#include "DivorMacCore/Foundation/WireJSON.h"

using nlohmann::json;

namespace {

// A policy as a server might spell it: members in another order, indented,
// every non-ASCII character and "/" escaped, a null optional member and
// members this client does not know.
const char* const serverPolicyJSON = R"json({
 "body": {
  "signature": {
   "required": false,
   "legal_name_required": true,
   "drawn_signature_required": false,
   "statement": "\u672c\u4eba\u7b7e\u5b57"
  },
  "collecting_party": "",
  "required_acknowledgements": [
   {
    "id": "ack_b",
    "text": "\u6211\u5df2\u77e5\u6653"
   },
   {
    "id": "ack_a",
    "text": "emoji \ud83d\udc69\u200d\ud83d\udcbb"
   }
  ],
  "shared_model_notice": "\u6a21\u578b\u2028\u5171\u4eab",
  "deletion_description": "\u968f\u65f6\u53ef\u5220\u9664",
  "retention_options": [
   {
    "id": "keep_1y",
    "title": "\u4fdd\u7559\u4e00\u5e74",
    "detail": "\u4e00\u5e74\u540e\u5220\u9664 \/ deleted",
    "tradeoff": "\u65e0"
   },
   {
    "id": "keep_3y",
    "title": "\u4e09\u5e74",
    "detail": "d",
    "tradeoff": "t"
   }
  ],
  "retention_default_id": "keep_1y",
  "uploaded_artifacts": [
   "video.mp4",
   "labels.csv",
   "config.json"
  ],
  "purpose": "\u91c7\u96c6 \"gaze\" \u6570\u636e\\\u8def\u5f84 a\/b\n\u7b2c\u4e8c\u884c\t\u5236\u8868\r\b\f\u0001\u001f\u007f end",
  "version": "2026-v3\/\u6b63\u5f0f",
  "data_location": null,
  "extra_member": {
   "x": 1
  }
 },
 "hash": "stated-by-server",
 "unknown": true
})json";

// What Python's json.dumps(body, sort_keys=True, separators=(",", ":"),
// ensure_ascii=False) writes for the same body, and its SHA-256.
const std::string expectedCanonical = "{\"collecting_party\":\"\",\"deletion_description\":\"随时可删除\",\"purpose\":\"采集 \\\"gaze\\\" 数据\\\\路径 a/b\\n第二行\\t制表\\r\\b\\f\\u0001\\u001f\x7f"" end\",\"required_acknowledgements\":[{\"id\":\"ack_b\",\"text\":\"我已知晓\"},{\"id\":\"ack_a\",\"text\":\"emoji 👩‍💻\"}],\"retention_default_id\":\"keep_1y\",\"retention_options\":[{\"detail\":\"一年后删除 / deleted\",\"id\":\"keep_1y\",\"title\":\"保留一年\",\"tradeoff\":\"无\"},{\"detail\":\"d\",\"id\":\"keep_3y\",\"title\":\"三年\",\"tradeoff\":\"t\"}],\"shared_model_notice\":\"模型 共享\",\"signature\":{\"drawn_signature_required\":false,\"legal_name_required\":true,\"required\":false,\"statement\":\"本人签字\"},\"uploaded_artifacts\":[\"video.mp4\",\"labels.csv\",\"config.json\"],\"version\":\"2026-v3/正式\"}";
const char* const expectedHash = "9fdafa281b2115e24e976368667d44890c4a73e4cb60b9c3445e534600a2ff85";

ConsentPolicy::Body minimalBody() {
    ConsentPolicy::Body body;
    body.version = "1";
    body.purpose = "p";
    body.retentionDefaultID = "r";
    body.deletionDescription = "d";
    body.sharedModelNotice = "s";
    return body;
}

TEST(ConsentPolicy, CanonicalBytesAndHashMatchAnIndependentEncoder) {
    const ConsentPolicy policy = ConsentPolicy::fromJSON(json::parse(serverPolicyJSON));
    EXPECT_EQ(policy.hash, "stated-by-server");
    EXPECT_EQ(ConsentPolicy::canonicalData(policy.body), expectedCanonical);
    EXPECT_EQ(ConsentPolicy::hashOf(policy.body), expectedHash);
    EXPECT_EQ(policy.computedHash(), expectedHash);
    EXPECT_EQ(policy.dataLocation(), std::nullopt);
    EXPECT_EQ(policy.collectingParty(), "");
}

TEST(ConsentPolicy, DecodingTheCanonicalFormGivesTheSameBody) {
    const ConsentPolicy received = ConsentPolicy::fromJSON(json::parse(serverPolicyJSON));
    const auto body = ConsentPolicy::bodyFromJSON(json::parse(expectedCanonical));
    EXPECT_EQ(body, received.body);
    const ConsentPolicy roundTrip = ConsentPolicy::fromJSON(received.toJSON());
    EXPECT_EQ(roundTrip, received);
}

TEST(ConsentPolicy, MinimalBodyWritesEightMembersAndEmptyLists) {
    EXPECT_EQ(ConsentPolicy::canonicalData(minimalBody()),
              R"({"deletion_description":"d","purpose":"p","required_acknowledgements":[],"retention_default_id":"r",)"
              R"("retention_options":[],"shared_model_notice":"s","uploaded_artifacts":[],"version":"1"})");
    EXPECT_EQ(ConsentPolicy::hashOf(minimalBody()), "695ad307b692fa72d159fc9eb1d152e98cee2daf9c7644c21eb5561077cd5529");
}

TEST(ConsentPolicy, NullAndAbsentOptionalsAgreeButAnEmptyTextDiffers) {
    json withNull = json::parse(ConsentPolicy::canonicalData(minimalBody()));
    withNull["license_grant"] = nullptr;
    json withEmpty = withNull;
    withEmpty["license_grant"] = "";
    const auto fromNull = ConsentPolicy::bodyFromJSON(withNull);
    const auto fromEmpty = ConsentPolicy::bodyFromJSON(withEmpty);
    EXPECT_EQ(fromNull, minimalBody());
    EXPECT_EQ(ConsentPolicy::hashOf(fromNull), ConsentPolicy::hashOf(minimalBody()));
    EXPECT_NE(fromEmpty, minimalBody());
    EXPECT_NE(ConsentPolicy::hashOf(fromEmpty), ConsentPolicy::hashOf(minimalBody()));
}

TEST(ConsentPolicy, ListOrderCountsButMemberOrderDoesNot) {
    const ConsentPolicy base = ConsentPolicy::fromJSON(json::parse(serverPolicyJSON));
    auto swapped = base.body;
    std::swap(swapped.retentionOptions[0], swapped.retentionOptions[1]);
    EXPECT_NE(ConsentPolicy::hashOf(swapped), base.computedHash());
    swapped = base.body;
    std::swap(swapped.requiredAcknowledgements[0], swapped.requiredAcknowledgements[1]);
    EXPECT_NE(ConsentPolicy::hashOf(swapped), base.computedHash());
    swapped = base.body;
    std::swap(swapped.uploadedArtifacts[0], swapped.uploadedArtifacts[2]);
    EXPECT_NE(ConsentPolicy::hashOf(swapped), base.computedHash());
}

TEST(ConsentPolicy, HashIsSixtyFourLowercaseHexAndTheBodyConstructorStatesIt) {
    const ConsentPolicy policy(minimalBody());
    EXPECT_EQ(policy.hash, policy.computedHash());
    EXPECT_EQ(policy.hash.size(), 64U);
    EXPECT_EQ(policy.hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ConsentPolicy, DecodingRefusesMissingRequiredMembersAndWrongTypes) {
    const json valid = ConsentPolicy(minimalBody()).toJSON();
    const struct {
        const char* name;
        json policy;
    } cases[] = {
        {"no acknowledgements", [&] { json j = valid; j["body"].erase("required_acknowledgements"); return j; }()},
        {"signature without statement",
         [&] {
             json j = valid;
             j["body"]["signature"] = {{"required", true}, {"legal_name_required", false},
                                       {"drawn_signature_required", false}};
             return j;
         }()},
        {"number as version", [&] { json j = valid; j["body"]["version"] = 3; return j; }()},
        {"null purpose", [&] { json j = valid; j["body"]["purpose"] = nullptr; return j; }()},
        {"string flag",
         [&] {
             json j = valid;
             j["body"]["signature"] = {{"required", "yes"}, {"legal_name_required", false},
                                       {"drawn_signature_required", false}, {"statement", "s"}};
             return j;
         }()},
        {"no hash", [&] { json j = valid; j.erase("hash"); return j; }()},
        {"body not an object", [&] { json j = valid; j["body"] = json::array(); return j; }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(ConsentPolicy::fromJSON(c.policy), WireDecodingError);
    }
}

TEST(ConsentPolicy, RetentionOptionIsTheFirstExactMatch) {
    auto body = minimalBody();
    body.retentionOptions = {{"keep", "first", "d1", "t1"}, {"keep", "second", "d2", "t2"}};
    const ConsentPolicy policy(body);
    ASSERT_TRUE(policy.retentionOption("keep").has_value());
    EXPECT_EQ(policy.retentionOption("keep")->title, "first");
    EXPECT_FALSE(policy.retentionOption("KEEP").has_value());
}

TEST(ConsentPolicy, SignatureDemandsFollowTheFlags) {
    const struct {
        std::optional<ConsentPolicy::SignatureRequirement> signature;
        bool name;
        bool drawing;
    } cases[] = {
        {std::nullopt, false, false},
        {ConsentPolicy::SignatureRequirement{true, false, false, "s"}, true, true},
        {ConsentPolicy::SignatureRequirement{false, true, false, "s"}, true, false},
        {ConsentPolicy::SignatureRequirement{false, false, true, "s"}, false, true},
        {ConsentPolicy::SignatureRequirement{false, false, false, "s"}, false, false},
    };
    for (const auto& c : cases) {
        auto body = minimalBody();
        body.signature = c.signature;
        const ConsentPolicy policy(body);
        EXPECT_EQ(policy.requiresSignerName(), c.name);
        EXPECT_EQ(policy.requiresDrawnSignature(), c.drawing);
    }
}

}  // namespace
