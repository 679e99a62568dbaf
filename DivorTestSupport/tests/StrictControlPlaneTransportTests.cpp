/*
 * Checks what the transport adds around the plane: injected failures, overridden statuses, error
 * answers in place of exceptions, and control requests under /_test/. Each test gets a fresh
 * transport whose plane has already served one claim, so token belongs to col_strict_1.
 * Well-formed requests go through driver, malformed ones straight to transport.send, and both
 * reach the same plane. withPlane gives the tests direct access to the plane's state, to set it up
 * or to see what a request left behind.
 */
#include "DivorTestSupport/StrictControlPlaneTransport.h"

#include <gtest/gtest.h>

#include <string>

#include "DivorMacCore/tests/HostileInput.h"
#include "DivorTestSupport/tests/StrictControlPlaneTestSupport.h"

using nlohmann::json;
using namespace StrictPlaneTesting;

namespace {

class StrictControlPlaneTransportTest : public testing::Test {
protected:
    void SetUp() override {
        // The mode has to change before the claim, because the plane does not serve this claim in
        // "otp" mode.
        transport.withPlane([](StrictControlPlane& plane) { plane.onboardingMode = "email_direct"; });
        token = driver.claim()["collection_token"];
    }

    std::size_t loggedRequests() {
        return transport.withPlane([](StrictControlPlane& plane) { return plane.requestLog.size(); });
    }

    StrictControlPlaneTransport transport;
    // The lambda looks up transport through the fixture on each call, so failures and statuses set
    // on transport also apply to what driver sends.
    Driver driver{[this](const HTTPRequest& request) { return transport.send(request); }};
    std::string token;
};

TEST_F(StrictControlPlaneTransportTest, InjectedFailuresAnswerInPlaceOfThePlaneThenStop) {
    transport.failNext(StrictControlPlane::Route::status, 2, 503);
    // Failures for one route queue up in the order they were added: two 503s, then one 429, and
    // the fourth request gets the plane's own 200.
    transport.failNext(StrictControlPlane::Route::status, 1, 429);
    // The claim in SetUp may already be in the log, so the test compares against this count
    // instead of an absolute number.
    const std::size_t before = loggedRequests();
    const auto status = [&] { return driver.call("GET", "/v1/collection/col_strict_1", std::nullopt, token); };

    for (const int expected : {503, 503, 429, 200}) {
        SCOPED_TRACE(expected);
        const HTTPResponse response = status();
        EXPECT_EQ(response.statusCode, expected);
        if (expected != 200) {
            EXPECT_EQ(errorText(response), "injected failure");
        }
    }
    // Only the request that went through reached the plane; other routes were never touched.
    EXPECT_EQ(loggedRequests(), before + 1);
    EXPECT_EQ(driver.call("GET", "/v1/onboarding/capabilities").statusCode, 200);
}

TEST_F(StrictControlPlaneTransportTest, ReportedStatusReplacesThePlanesOwnForThatCollectionOnly) {
    // The second claim creates col_strict_2, so there is a collection whose status was not
    // overridden.
    driver.claim();
    transport.setReportedStatus("col_strict_1", "processing");
    const json reported = parsed(driver.call("GET", "/v1/collection/col_strict_1", std::nullopt, token));
    // Comparing the whole object also shows that the answer has no other members. The extra
    // parentheses keep the preprocessor from splitting the macro argument at the commas inside the
    // braces.
    EXPECT_EQ(reported, (json{{"collection_id", "col_strict_1"}, {"status", "processing"}}));

    // The second claim's token was not kept, so it is looked up by collection in the plane's
    // issued tokens. Both returns must deduce the same type, hence std::string() and not a
    // literal.
    const std::string other = transport.withPlane([](StrictControlPlane& plane) {
        for (const auto& [candidate, issued] : plane.issued) {
            if (issued.collectionID == "col_strict_2") return candidate;
        }
        return std::string();
    });
    EXPECT_EQ(parsed(driver.call("GET", "/v1/collection/col_strict_2", std::nullopt, other))["status"], "pending_consent");
    // A refusal stays a refusal.
    EXPECT_EQ(driver.call("GET", "/v1/collection/col_strict_1", std::nullopt, other).statusCode, 401);
}

TEST_F(StrictControlPlaneTransportTest, BrokenBodiesAreAnsweredNotThrown) {
    // Sent without driver.call, which dumps a JSON value and so cannot produce a broken body.
    const HTTPResponse claim = transport.send(HTTPRequest("POST", origin + "/v1/onboarding/claim", {}, "{"));
    EXPECT_EQ(claim.statusCode, 400);
    EXPECT_EQ(errorText(claim), "request body is not valid JSON");
    // The byte 0xff never occurs in valid UTF-8. The token is a good one, so the 400 comes from
    // the body and not from a missing authorization.
    const HTTPResponse session = transport.send(
        HTTPRequest("POST", origin + "/v1/collection-session", {{"Authorization", "Bearer " + token}}, "\xff"));
    EXPECT_EQ(session.statusCode, 400);
}

// A number beyond a double's range and nesting beyond the reader's bound are
// malformed bodies like any other: 400, never a 500 or a stack overflow.
TEST_F(StrictControlPlaneTransportTest, OutOfRangeNumbersAndDeepNestingAre400s) {
    const std::string bearer = "Bearer " + token;
    const struct {
        const char* name;
        const char* path;
        std::string body;
    } cases[] = {
        {"claim with 1e400", "/v1/onboarding/claim", R"({"email":"invited@strict.invalid","n":1e400})"},
        {"session with 1e400", "/v1/collection-session", R"({"collector":{"build":1e400}})"},
        {"claim of nested arrays", "/v1/onboarding/claim", HostileInput::nestedArrays()},
        {"consent with a nested member", "/v1/collection/col_strict_1/consent",
         HostileInput::withMember(R"({"accepted":true})", "extra", HostileInput::nestedObjects())},
    };
    // A double ends near 1.8e308, so 1e400 overflows; nlohmann::json reports that as out_of_range
    // and not as parse_error, and a handler for parse errors alone would miss it. All four bodies
    // must give the same message as plain broken JSON.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HTTPResponse answer =
            transport.send(HTTPRequest("POST", origin + c.path, {{"Authorization", bearer}}, c.body));
        EXPECT_EQ(answer.statusCode, 400);
        EXPECT_EQ(errorText(answer), "request body is not valid JSON");
    }
    // The plane lives on.
    EXPECT_EQ(driver.call("GET", "/v1/onboarding/capabilities").statusCode, 200);
}

// The byte 0xff makes the policy text invalid UTF-8, which nlohmann::json refuses to dump by
// default. The session is stored before the answer is encoded, so a client that sees this 500 may
// still have a session on the plane.
TEST_F(StrictControlPlaneTransportTest, PolicyThatCannotBeEncodedIsA500AfterTheSessionIsStored) {
    transport.withPlane([](StrictControlPlane& plane) { plane.policy.body.purpose = "\xff"; });
    // Uses call() because openSession would record anything but a 201 as a failure.
    const HTTPResponse response = driver.call("POST", "/v1/collection-session", json::object(), token);
    EXPECT_EQ(response.statusCode, 500);
    EXPECT_EQ(errorText(response), "the control plane could not answer");
    transport.withPlane([](StrictControlPlane& plane) { EXPECT_TRUE(plane.sessions.contains("col_strict_1")); });
}

// The rows run in order against one transport, and what they set stays in force for the checks
// after the loop. Moving a row can therefore change later results; a hold, for example, must be
// released before the status request further down.
TEST_F(StrictControlPlaneTransportTest, ControlsAreReachableAsRequests) {
    const auto control = [&](const std::string& name, const json& body) {
        return transport.send(HTTPRequest("POST", origin + "/_test/" + name, {}, body.dump()));
    };
    const struct {
        std::string name;
        json body;
        int status;
    } cases[] = {
        {"fail", {{"route", "sign-part"}, {"count", 1}, {"status", 503}}, 200},
        {"fail", {{"route", "nowhere"}, {"count", 1}, {"status", 503}}, 400},
        {"fail", {{"route", "status"}, {"count", 0}, {"status", 503}}, 400},
        {"fail", {{"route", "status"}, {"count", 1}, {"status", 42}}, 400},
        {"delay", {{"route", "status"}, {"count", 1}, {"milliseconds", 1}}, 200},
        {"delay", {{"route", "status"}, {"count", 1}, {"milliseconds", -1}}, 400},
        {"hold", {{"route", "status"}, {"count", 0}}, 400},
        // Released before any request came: the status call below goes through.
        {"hold", {{"route", "status"}, {"count", 1}}, 200},
        {"release", json::object(), 200},
        {"collection-status", {{"collection_id", "col_strict_1"}, {"status", "failed"}}, 200},
        {"collection-status", {{"collection_id", 1}}, 400},
        {"configure", {{"consent_revoked", "yes"}}, 400},
        {"configure", {{"onboarding_mode", "otp"}, {"max_part_bytes", 5}, {"object_prefix_override", "p/q"}}, 200},
        {"invite", {{"email", "Fixed@Strict.Invalid"}, {"gaze_profile_id", "g-fixed"}, {"participant_no", 7}}, 200},
        {"invite", {{"email", ""}, {"gaze_profile_id", "g"}, {"participant_no", 1}}, 400},
        {"invite", {{"email", "a@b.cd"}, {"participant_no", 1}}, 400},
        {"invite", {{"email", "a@b.cd"}, {"gaze_profile_id", "g"}, {"participant_no", 0}}, 400},
        {"unknown", json::object(), 400},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name + " " + item.body.dump());
        EXPECT_EQ(control(item.name, item.body).statusCode, item.status);
    }
    // The control helper always sends valid JSON, so the broken body is sent directly.
    EXPECT_EQ(transport.send(HTTPRequest("POST", origin + "/_test/fail", {}, "{")).statusCode, 400);

    transport.withPlane([](StrictControlPlane& plane) {
        EXPECT_EQ(plane.onboardingMode, "otp");
        EXPECT_EQ(plane.maxPartBytes, 5);
        EXPECT_EQ(plane.objectPrefixOverride, "p/q");
        EXPECT_EQ(plane.invites.at("fixed@strict.invalid"), StrictControlPlane::fixedPlanInvite("g-fixed", 7));
        // Both refused invites for this address must have left nothing behind.
        EXPECT_FALSE(plane.invites.contains("a@b.cd"));
    });
    // Getting "failed" here shows three things: the override from the table works, the released
    // hold no longer blocks, and the refused "fail" rows queued no failure for this route.
    EXPECT_EQ(parsed(driver.call("GET", "/v1/collection/col_strict_1", std::nullopt, token))["status"], "failed");
    // Uses up the one sign-part failure queued by the first row; the 503 is that row's status.
    EXPECT_EQ(driver.signPart(token, "col_strict_1", "k", 1).statusCode, 503);
    // An explicit null clears the override, taking it from "p/q" back to nullopt.
    EXPECT_TRUE(control("configure", {{"object_prefix_override", nullptr}}).statusCode == 200);
    transport.withPlane([](StrictControlPlane& plane) { EXPECT_EQ(plane.objectPrefixOverride, std::nullopt); });
}

}  // namespace
