/*
 * Checks how a StrictControlPlane lets a participant in, by one-time code or by direct claim, and
 * what the resulting token then opens. Requests go through the driver straight into plane.send,
 * and the tests read the plane's counters, logs and maps afterwards to see what a refusal left
 * behind. A fresh plane is in otp mode, where the claim route is hidden, so tests that claim
 * switch onboardingMode first. For a participant with a plan, the claim also freezes a task with
 * the card and the attempt number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DivorTestSupport/StrictControlPlane.h"
#include "DivorTestSupport/tests/StrictControlPlaneTestSupport.h"

using nlohmann::json;
using namespace StrictPlaneTesting;

namespace {

const std::string notEligibleCodeText =
    "如果这个邮箱在本次采集的邀请名单内，验证码已经发送；若几分钟内没有收到，请联系为您安排采集的同事。";

class StrictControlPlaneOnboardingTest : public testing::Test {
protected:
    StrictControlPlane plane;
    Driver driver{[this](const HTTPRequest& request) { return plane.send(request); }};

    HTTPResponse post(const std::string& path, const json& body) const { return driver.call("POST", path, body); }

    void inviteParticipant(std::int64_t number, std::vector<std::string> cards) {
        // Assigning to the same address replaces the earlier invite, so a test may call this
        // repeatedly with new numbers.
        plane.invites["p@strict.invalid"] =
            StrictControlPlane::Invite{"profile-p", true, number, "阶段1", std::move(cards), "formal-v1"};
        plane.onboardingMode = "email_direct";
    }
};

TEST_F(StrictControlPlaneOnboardingTest, FreshPlaneAnnouncesCodesAndHidesTheClaim) {
    const HTTPResponse capabilities = driver.call("GET", "/v1/onboarding/capabilities");
    EXPECT_EQ(capabilities.statusCode, 200);
    EXPECT_EQ(parsed(capabilities),
              (json{{"onboarding_mode", "otp"}, {"otp_required", true}, {"claim_path", nullptr}, {"code_length", 6}}));
    EXPECT_EQ(capabilities.headers, (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));

    const HTTPResponse claim = post("/v1/onboarding/claim", {{"email", StrictControlPlane::firstSeedEmail}});
    EXPECT_EQ(claim.statusCode, 404);
    EXPECT_EQ(errorText(claim), "no route for POST /v1/onboarding/claim");
    // The hidden route answers like an unknown one and leaves no trace in the claim counters, but
    // both requests are in the general log.
    EXPECT_EQ(plane.claimRequests, 0);
    EXPECT_TRUE(plane.claimBodies.empty());
    EXPECT_EQ(plane.requestLog.size(), 2u);
}

TEST_F(StrictControlPlaneOnboardingTest, DirectClaimsMintAFreshCollectionEachTime) {
    plane.onboardingMode = "email_direct";
    EXPECT_EQ(parsed(driver.call("GET", "/v1/onboarding/capabilities"))["claim_path"], "/v1/onboarding/claim");

    // The address matches regardless of case and is masked in lower case, so mixed-case input is
    // brought to one form before use.
    const json first = driver.claim("INVITED@Strict.Invalid");
    EXPECT_EQ(first["collection_id"], "col_strict_1");
    EXPECT_EQ(first["masked_label"], "i***@strict.invalid");
    EXPECT_EQ(first["expires_at"], "2026-07-29T00:00:00Z");
    EXPECT_FALSE(first.contains("task"));
    const std::string token = first["collection_token"];
    ASSERT_TRUE(plane.issued.contains(token));
    EXPECT_EQ(plane.issued[token],
              (StrictControlPlane::Issued{seedProfile, "col_strict_1", "profiles/" + seedProfile + "/raw/col_strict_1"}));

    EXPECT_EQ(driver.claim()["collection_id"], "col_strict_2");
    EXPECT_EQ(plane.claimRequests, 2);

    const HTTPResponse disabled = post("/v1/onboarding/claim", {{"email", StrictControlPlane::secondSeedEmail}});
    EXPECT_EQ(disabled.statusCode, 403);
    EXPECT_EQ(parsed(disabled)["reason"], "not_eligible");
    EXPECT_EQ(plane.issued.size(), 2u);
}

TEST_F(StrictControlPlaneOnboardingTest, CodeRequestsAreCountedWhoeverAsks) {
    const HTTPResponse stranger = post("/v1/onboarding/request-otp", {{"email", "nobody@strict.invalid"}});
    EXPECT_EQ(stranger.statusCode, 403);
    EXPECT_EQ(errorText(stranger), notEligibleCodeText);
    EXPECT_EQ(plane.otpRequests, 1);
    // The request was counted but no code is pending, so there is nothing this address could
    // verify.
    EXPECT_TRUE(plane.pendingCode.empty());

    // Verifying before a code was requested is refused as not_eligible rather than wrong_code and
    // costs no attempt, so it brings the address no closer to the lock.
    const HTTPResponse early = post("/v1/onboarding/verify", {{"email", StrictControlPlane::firstSeedEmail}, {"code", "1"}});
    EXPECT_EQ(early.statusCode, 403);
    EXPECT_EQ(parsed(early)["reason"], "not_eligible");
    EXPECT_TRUE(plane.failedAttempts.empty());

    const HTTPResponse invited = post("/v1/onboarding/request-otp", {{"email", StrictControlPlane::firstSeedEmail}});
    EXPECT_EQ(invited.statusCode, 200);
    EXPECT_EQ(parsed(invited)["expires_in_seconds"], 600);
    EXPECT_EQ(plane.otpRequests, 2);

    const HTTPResponse verified = post(
        "/v1/onboarding/verify", {{"email", StrictControlPlane::firstSeedEmail}, {"code", StrictControlPlane::oneTimeCode}});
    EXPECT_EQ(verified.statusCode, 200);
    EXPECT_EQ(parsed(verified)["collection_id"], "col_strict_1");
    EXPECT_TRUE(plane.pendingCode.empty());

    // The code is spent: a second verification has nothing to match.
    EXPECT_EQ(post("/v1/onboarding/verify",
                   {{"email", StrictControlPlane::firstSeedEmail}, {"code", StrictControlPlane::oneTimeCode}})
                  .statusCode,
              403);
}

TEST_F(StrictControlPlaneOnboardingTest, FifthWrongCodeLocksTheAddressForGood) {
    const std::string email = StrictControlPlane::firstSeedEmail;
    post("/v1/onboarding/request-otp", {{"email", email}});
    // Wrong codes report what is left, from 4 down to 1, and the fifth is answered with the lock
    // instead of a remaining count of 0.
    for (const std::int64_t remaining : {4, 3, 2, 1}) {
        SCOPED_TRACE(remaining);
        const HTTPResponse wrong = post("/v1/onboarding/verify", {{"email", email}, {"code", "000000"}});
        EXPECT_EQ(wrong.statusCode, 403);
        EXPECT_EQ(parsed(wrong), (json{{"error", "验证码不正确。"}, {"reason", "wrong_code"}, {"attempts_remaining", remaining}}));
    }
    const json locked = {{"error", "尝试次数过多，请稍后再试。"}, {"reason", "locked"}, {"retry_after_seconds", 900}};
    const HTTPResponse fifth = post("/v1/onboarding/verify", {{"email", email}, {"code", "000000"}});
    EXPECT_EQ(fifth.statusCode, 429);
    EXPECT_EQ(parsed(fifth), locked);

    // In otp mode the claim below would get 404 and say nothing about the lock.
    plane.onboardingMode = "email_direct";
    // The correct code, a new code request and a direct claim meet the same lock, so it belongs to
    // the address and not to the code or the route.
    const std::vector<std::pair<std::string, json>> afterwards = {
        {"/v1/onboarding/verify", {{"email", email}, {"code", StrictControlPlane::oneTimeCode}}},
        {"/v1/onboarding/request-otp", {{"email", email}}},
        {"/v1/onboarding/claim", {{"email", email}}},
    };
    for (const auto& [path, body] : afterwards) {
        SCOPED_TRACE(path);
        const HTTPResponse response = post(path, body);
        EXPECT_EQ(response.statusCode, 429);
        EXPECT_EQ(parsed(response), locked);
    }
    EXPECT_TRUE(plane.issued.empty());
}

struct PlanClaimCase {
    std::string name;
    // Cards already recorded; a card in this set is given attempt 2 when it is chosen again.
    std::set<std::string> completed;
    json requested;  // null: the key is left out
    // Sends the key with a null value, which differs from leaving it out once the plan is
    // complete.
    bool sendNullKey;
    int status;
    std::string sessionCode;
    std::int64_t attempt;
    std::string error;
};

class StrictControlPlanePlanClaimTest : public StrictControlPlaneOnboardingTest,
                                        public testing::WithParamInterface<PlanClaimCase> {};

TEST_P(StrictControlPlanePlanClaimTest, FreezesTheNextCardOrRefuses) {
    const PlanClaimCase& item = GetParam();
    inviteParticipant(7, {"S1", "S3", "S5"});
    plane.completedCards = item.completed;
    json body = {{"email", "p@strict.invalid"}};
    if (!item.requested.is_null()) body["requested_session_code"] = item.requested;
    if (item.sendNullKey) body["requested_session_code"] = nullptr;

    const HTTPResponse response = post("/v1/onboarding/claim", body);
    ASSERT_EQ(response.statusCode, item.status) << response.body;
    if (item.status != 200) {
        EXPECT_EQ(errorText(response), item.error);
        EXPECT_TRUE(plane.tasks.empty());
        return;
    }
    const json answer = parsed(response);
    const std::string id = answer["collection_id"];
    const json expectedTask = {{"participant_no", 7},
                               {"participant_label", "P007"},
                               {"batch", "阶段1"},
                               {"plan_version", "formal-v1"},
                               {"cards", {"S1", "S3", "S5"}},
                               {"session_code", item.sessionCode},
                               {"attempt", item.attempt},
                               {"campaign", "formal-v4-2026-08"}};
    EXPECT_EQ(answer["task"], expectedTask);
    // The task is kept under the collection id in the form the client received; identityMismatch
    // later compares formal paths with it.
    EXPECT_EQ(plane.tasks[id], expectedTask);
    // The attempt is not part of the issued prefix; a repeat of S1 is told apart by the collection
    // id at the end.
    EXPECT_EQ(plane.issued[answer["collection_token"]].objectPrefix,
              "participants/P007/sessions/" + item.sessionCode + "/" + id);
}

// With cards S1, S3, S5 and S1 completed, the first open one is S3 at attempt 1, while asking for
// S1 gives attempt 2. Once the plan is complete, a body without the key is refused, but a null key
// gets past that refusal and falls back to the first card, S1, at attempt 2. The number 3 is not
// text, so the choice is made as if no code had been sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictControlPlanePlanClaimTest,
    testing::Values(
        PlanClaimCase{"nextOpenCard", {"S1"}, nullptr, false, 200, "S3", 1, ""},
        PlanClaimCase{"repeatOfACompletedCard", {"S1"}, "S1", false, 200, "S1", 2, ""},
        PlanClaimCase{"cardOutsideThePlan", {"S1"}, "S9", false, 409, "", 0, "session S9 is not part of plan formal-v1"},
        PlanClaimCase{"planComplete",
                      {"S1", "S3", "S5"},
                      nullptr,
                      false,
                      409,
                      "",
                      0,
                      "plan formal-v1 is complete; an explicit staff-requested session code is required for "
                      "re-collection"},
        PlanClaimCase{"planCompleteWithNullCode", {"S1", "S3", "S5"}, nullptr, true, 200, "S1", 2, ""},
        PlanClaimCase{"nonStringCodeIsIgnored", {}, 3, false, 200, "S1", 1, ""}),
    [](const testing::TestParamInfo<PlanClaimCase>& caseInfo) { return caseInfo.param.name; });

TEST_F(StrictControlPlaneOnboardingTest, ParticipantLabelHasAtLeastThreeDigits) {
    // The number is padded with zeros to three digits and longer ones are kept whole, so 1234
    // gives P1234.
    for (const auto& [number, label] : std::vector<std::pair<std::int64_t, std::string>>{
             {7, "P007"}, {999, "P999"}, {1234, "P1234"}}) {
        SCOPED_TRACE(label);
        inviteParticipant(number, {"S1"});
        EXPECT_EQ(driver.claim("p@strict.invalid")["task"]["participant_label"], label);
    }
}

TEST_F(StrictControlPlaneOnboardingTest, PlanRefusalsAreAnsweredWithTheirReasons) {
    inviteParticipant(7, {"S1"});
    plane.completedCards = {"S1"};
    EXPECT_EQ(parsed(post("/v1/onboarding/claim", {{"email", "p@strict.invalid"}}))["reason"], "plan_complete");
    // S2 is outside the plan, which gives a reason of its own even though the plan is complete
    // too.
    EXPECT_EQ(parsed(post("/v1/onboarding/claim", {{"email", "p@strict.invalid"}, {"requested_session_code", "S2"}}))
                  ["reason"],
              "task_unavailable");
}

TEST(StrictControlPlaneMaskTest, KeepsOnlyTheFirstCharacterOfTheLocalPart) {
    // The split is at the first @, so "a@b@c" keeps "b@c" as its domain. If either side is empty
    // or there is no @, nothing of the input is shown. The character kept is a whole one: 张 takes
    // three bytes in UTF-8, and keeping one byte would give broken text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"invited@strict.invalid", "i***@strict.invalid"},
        {"a@b.c", "a***@b.c"},
        {"a@b@c", "a***@b@c"},
        {"@strict.invalid", "***"},
        {"nobody@", "***"},
        {"no-at-sign", "***"},
        {"", "***"},
        {"张三@strict.invalid", "张***@strict.invalid"},
    };
    for (const auto& [email, masked] : cases) {
        SCOPED_TRACE(email);
        EXPECT_EQ(StrictControlPlane::maskEmail(email), masked);
    }
}

TEST_F(StrictControlPlaneOnboardingTest, BearerCheckReadsTheHeaderAnyCaseButTheSchemeExactly) {
    plane.onboardingMode = "email_direct";
    const std::string token = driver.claim()["collection_token"];
    driver.claim();  // col_strict_2, so that a foreign collection exists
    const std::string path = "/v1/collection/col_strict_1";
    // The header name is matched without regard to case, but "Bearer " must be exact, and what
    // follows is compared as it is: with two spaces the token would begin with a blank and match
    // nothing. A valid token used for another collection and a path without an id get the same
    // 401.
    const struct {
        std::string name;
        std::map<std::string, std::string> headers;
        std::string path;
        int status;
    } cases[] = {
        {"lowerCaseHeaderName", {{"authorization", "Bearer " + token}}, path, 200},
        {"lowerCaseScheme", {{"Authorization", "bearer " + token}}, path, 401},
        {"noHeader", {}, path, 401},
        {"unknownToken", {{"Authorization", "Bearer " + token + "x"}}, path, 401},
        {"paddedToken", {{"Authorization", "Bearer  " + token}}, path, 401},
        {"otherCollection", {{"Authorization", "Bearer " + token}}, "/v1/collection/col_strict_2", 401},
        {"tooShortPath", {{"Authorization", "Bearer " + token}}, "/v1/collection/", 401},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const HTTPResponse response = plane.send(HTTPRequest("GET", origin + item.path, item.headers));
        EXPECT_EQ(response.statusCode, item.status);
        if (item.status == 401) {
            EXPECT_EQ(errorText(response), "missing or invalid collection token");
        }
    }
}

TEST_F(StrictControlPlaneOnboardingTest, EveryRequestIsLoggedDecodedBeforeRouting) {
    // The query is dropped and %20 decoded before the path is logged and quoted in the 404. The
    // upper-case header name still yields its value in the log.
    const HTTPResponse unknown =
        plane.send(HTTPRequest("DELETE", origin + "/v1/a%20b?x=1", {{"AUTHORIZATION", "Bearer t"}}));
    EXPECT_EQ(unknown.statusCode, 404);
    EXPECT_EQ(errorText(unknown), "no route for DELETE /v1/a b");
    ASSERT_EQ(plane.requestLog.size(), 1u);
    EXPECT_EQ(plane.requestLog[0], (StrictControlPlane::LoggedRequest{"DELETE", "/v1/a b", "Bearer t"}));

    // A bare request target is read the same as an absolute address.
    EXPECT_EQ(plane.send(HTTPRequest("GET", "/v1/onboarding/capabilities", {})).statusCode, 200);
}

TEST_F(StrictControlPlaneOnboardingTest, BodyThatIsNotJSONIsThrownWhereItIsRead) {
    plane.onboardingMode = "email_direct";
    for (const std::string path : {"/v1/onboarding/claim", "/v1/onboarding/request-otp", "/v1/onboarding/verify"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(plane.send(HTTPRequest("POST", origin + path, {}, "{\"email\":")), StrictControlPlane::MalformedBody);
    }
    // An empty body or one that is not an object reads as an empty object.
    EXPECT_EQ(plane.send(HTTPRequest("POST", origin + "/v1/onboarding/claim", {}, "")).statusCode, 403);
    EXPECT_EQ(plane.send(HTTPRequest("POST", origin + "/v1/onboarding/claim", {}, "[1]")).statusCode, 403);
    // The claim with the truncated body is not counted, so counting happens after the body was
    // read; the two readable ones count although both were refused.
    EXPECT_EQ(plane.claimRequests, 2);
}

}  // namespace
