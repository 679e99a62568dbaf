#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DivorMacCore/ControlPlane/CollectionSessionCoordinator.h"
#include "DivorMacCore/ControlPlane/ConsentDecision.h"
#include "DivorMacCore/ControlPlane/OnboardingClient.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"
#include "DivorTestSupport/ConsentPolicyFixtures.h"
#include "DavivEruZiv/Preview/InMemoryControlPlane.h"
#include "DivorTestSupport/tests/StrictControlPlaneTestSupport.h"

using nlohmann::json;
using namespace StrictPlaneTesting;

namespace {

const std::set<std::string> firstDayDone = {"S1", "S3"};

// Taken from the plan table instead of a typed list, so the plan-complete cases stay complete when
// cards are added to formal-v1.
std::set<std::string> everyCard() {
    const auto& cards = SessionTaskSnapshot::planCards().at("formal-v1");
    return {cards.begin(), cards.end()};
}

// The Driver keeps a reference to the plane, not a copy, so the plane must outlive it. That is
// also why a test can read the plane's counters and log after driving it.
Driver driverFor(InMemoryControlPlane& plane) {
    return Driver([&plane](const HTTPRequest& request) { return plane.send(request); });
}

struct ClaimCase {
    std::string name;
    std::set<std::string> completedCards;
    std::vector<std::string> registrations;  // after construction, in order
    std::string email;                       // the address claimed
    json requestedSessionCode;               // null: a key set to null; discarded: no key at all
    int status;
    std::string reason;            // of a refusal
    // The defaults let a refusal row stop after its reason; the test returns before reading these
    // two for any status but 200.
    std::string sessionCode = "";  // of a served claim
    std::int64_t attempt = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ClaimCase. Failures then show the case name.
void PrintTo(const ClaimCase& c, std::ostream* out) { *out << c.name; }

// A discarded value is distinct from JSON null, which leaves null free to mean a key that is
// present but null. It must be defined above claimCases, which copies it during static
// initialisation in order of definition.
const json noKey = json(json::value_t::discarded);

// With S1 and S3 done the next open card is S5. Asking for S4 when every card is done gives
// attempt 2, since S4 already has one completion. Registration ignores case and surrounding
// whitespace, so variants of the own address keep S5 next, while a different address empties the
// completed set for all: the own address then gets S1 where it would otherwise get plan_complete.
const std::vector<ClaimCase> claimCases = {
    {"OwnAddressGetsTheFirstOpenCard", firstDayDone, {}, InMemoryControlPlane::email, noKey, 200, "", "S5", 1},
    {"OwnAddressInUpperCase", firstDayDone, {}, "PARTICIPANT@Preview.Invalid", noKey, 200, "", "S5", 1},
    {"PlanCompleteWithoutARequestedCard", everyCard(), {}, InMemoryControlPlane::email, noKey, 409, "plan_complete"},
    {"PlanCompleteWithARequestedCardIsASecondAttempt", everyCard(), {}, InMemoryControlPlane::email, "S4", 200, "",
     "S4", 2},
    {"RegisteringTheOwnAddressAgainKeepsTheCards",
     firstDayDone,
     {"participant@preview.invalid", "PARTICIPANT@PREVIEW.INVALID", " \tparticipant@preview.invalid\n"},
     InMemoryControlPlane::email,
     noKey,
     200,
     "",
     "S5",
     1},
    {"ANewAddressStartsWithNoCards", firstDayDone, {" Other@Preview.Invalid "}, "other@preview.invalid", noKey, 200,
     "", "S1", 1},
    {"ANewAddressClearsTheCardsForEveryone", everyCard(), {"other@preview.invalid"}, InMemoryControlPlane::email,
     noKey, 200, "", "S1", 1},
    {"AnAddressNeverRegisteredIsRefused", firstDayDone, {}, "stranger@preview.invalid", noKey, 403, "not_eligible"},
    {"TheStrictPlanesSeedAddressIsGone", firstDayDone, {}, StrictControlPlane::firstSeedEmail, noKey, 403,
     "not_eligible"},
};

class InMemoryControlPlaneClaim : public testing::TestWithParam<ClaimCase> {};

}  // namespace

TEST_P(InMemoryControlPlaneClaim, Case) {
    const ClaimCase& c = GetParam();
    InMemoryControlPlane plane(c.completedCards);
    for (const auto& address : c.registrations) plane.registerEmail(address);

    json body = {{"email", c.email}};
    if (!c.requestedSessionCode.is_discarded()) body["requested_session_code"] = c.requestedSessionCode;
    const HTTPResponse response = driverFor(plane).call("POST", "/v1/onboarding/claim", body);

    // Stops here on a wrong status, because the fields read below depend on whether the claim was
    // served or refused.
    ASSERT_EQ(response.statusCode, c.status) << response.body;
    const json answer = parsed(response);
    if (c.status != 200) {
        EXPECT_EQ(answer["reason"], c.reason);
        return;
    }
    const json& task = answer["task"];
    EXPECT_EQ(task["session_code"], c.sessionCode);
    EXPECT_EQ(task["attempt"], c.attempt);
    EXPECT_EQ(task["participant_no"], 999);
    EXPECT_EQ(task["participant_label"], "P999");
    EXPECT_EQ(task["plan_version"], "formal-v1");
    EXPECT_EQ(task["campaign"], "formal-v4-2026-08");
    // The number is 1 in every served case because each case has a fresh plane and makes one
    // claim.
    EXPECT_EQ(answer["collection_id"], "col_preview_1");
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(ControlPlane, InMemoryControlPlaneClaim, testing::ValuesIn(claimCases),
                         [](const testing::TestParamInfo<ClaimCase>& c) { return c.param.name; });

TEST(InMemoryControlPlane, ServesDirectClaimsAndHasLoggedNothingElse) {
    InMemoryControlPlane plane(firstDayDone);
    EXPECT_TRUE(plane.requestPaths().empty());

    const HTTPResponse capabilities = driverFor(plane).call("GET", "/v1/onboarding/capabilities");
    // Compares the whole object, so an additional key in the answer fails too.
    EXPECT_EQ(parsed(capabilities), (json{{"onboarding_mode", "email_direct"},
                                          {"otp_required", false},
                                          {"claim_path", "/v1/onboarding/claim"},
                                          {"code_length", 6}}));
    EXPECT_EQ(plane.requestPaths(), std::vector<std::string>{"/v1/onboarding/capabilities"});
    EXPECT_EQ(plane.policy(), ConsentPolicyFixtures::v4());
    EXPECT_EQ(plane.claimRequests(), 0);
    EXPECT_EQ(plane.consentRequests(), 0);
    EXPECT_TRUE(plane.events().empty());
}

// The real clients, bound to the preview's address, run a whole
// identity-and-consent round against the plane.
TEST(InMemoryControlPlane, TheRealClientsClaimOpenAndConsent) {
    // Shared because the clients and the test both hold the plane; the test reads its counters at
    // the end.
    const auto plane = std::make_shared<InMemoryControlPlane>(firstDayDone);
    const OnboardingIdentity identity =
        OnboardingClient(InMemoryControlPlane::baseURL, plane).claim(InMemoryControlPlane::email);
    EXPECT_EQ(identity.maskedLabel, "p***@preview.invalid");
    ASSERT_TRUE(identity.task);
    EXPECT_EQ(identity.task->sessionCode, "S5");

    // The token comes from the claim, so the claim has to come first. In the same way,
    // grantConsent below needs the pending session that begin returns.
    const CollectionSessionCoordinator coordinator(
        ControlPlaneClient(InMemoryControlPlane::baseURL, plane, identity.collectionToken),
        CollectorBuildInfo{"com.tandrel.DavozuVuzuVevar", "0.1.0", "4", std::string(40, 'a')});
    const PendingCollectionSession pending = coordinator.begin();
    EXPECT_EQ(pending.gazeProfileID, InMemoryControlPlane::profileID);
    EXPECT_EQ(pending.objectPrefix, "participants/P999/sessions/S5/" + identity.collectionID);
    EXPECT_EQ(pending.policy, ConsentPolicyFixtures::v4());

    const ConsentPolicy policy = ConsentPolicyFixtures::v4();
    std::vector<std::string> acknowledged;
    // Collects the id of each acknowledgement the policy requires, so the decision follows the
    // fixture if its list changes.
    for (const auto& acknowledgement : policy.requiredAcknowledgements()) acknowledged.push_back(acknowledgement.id);
    const AuthorizedCollectionSession authorized = coordinator.grantConsent(
        pending, ConsentDecision(true, policy.retentionDefaultID(), acknowledged, "Preview Fixture",
                                 "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVQIHWP4z8DwHwAFgAI/"
                                 "ScLbtAAAAABJRU5ErkJggg=="));
    EXPECT_EQ(authorized.consent.policyHash, policy.hash);
    EXPECT_EQ(plane->claimRequests(), 1);
    EXPECT_EQ(plane->consentRequests(), 1);
    // One path per step, in order: claim, begin, grantConsent. The exact comparison also shows
    // that the clients send nothing further, such as a capabilities request.
    EXPECT_EQ(plane->requestPaths(),
              (std::vector<std::string>{"/v1/onboarding/claim", "/v1/collection-session",
                                        "/v1/collection/" + identity.collectionID + "/consent"}));
}

// Claims come to 2, the served one and the stranger's 403. Consents come to 1: the 409 counts, the
// 401 for a wrong token does not. Unreadable bodies raise neither counter but are still logged, so
// the paths number 7: two claims, one session opening, two refused consents and two malformed
// posts.
TEST(InMemoryControlPlane, CountsRefusedClaimsAndConsentsButNotUnreadableOnes) {
    InMemoryControlPlane plane(firstDayDone);
    const Driver driver = driverFor(plane);
    const std::string token = driver.claim(InMemoryControlPlane::email)["collection_token"];
    const std::string collectionID = "col_preview_1";
    driver.openSession(token);

    EXPECT_EQ(driver.call("POST", "/v1/onboarding/claim", json{{"email", "stranger@preview.invalid"}}).statusCode, 403);
    EXPECT_EQ(driver.consent(token, collectionID, std::string(64, '0')).statusCode, 409);
    EXPECT_EQ(driver.consent("wrong-token", collectionID, plane.policy().hash).statusCode, 401);
    EXPECT_THROW(plane.send(HTTPRequest("POST", origin + "/v1/onboarding/claim", {}, "{not json")),
                 InMemoryControlPlane::MalformedBody);
    // Carries the token issued above, so a bad token cannot be what ends this request; the
    // unreadable body is.
    EXPECT_THROW(plane.send(HTTPRequest("POST", origin + "/v1/collection/" + collectionID + "/consent",
                                        {{"Authorization", "Bearer " + token}}, "{not json")),
                 InMemoryControlPlane::MalformedBody);

    EXPECT_EQ(plane.claimRequests(), 2);
    EXPECT_EQ(plane.consentRequests(), 1);
    EXPECT_EQ(plane.requestPaths().size(), 7u);
}

// Events are kept in order of arrival, and for collection ids that no claim on this plane has
// handed out.
TEST(InMemoryControlPlane, KeepsDeliveredEventsWithoutARequest) {
    InMemoryControlPlane plane(firstDayDone);
    const CollectionClientEvent postponed = CollectionClientEvent::conditionsUnavailable("col_preview_1");
    const CollectionClientEvent cancelled = CollectionClientEvent::userCancelled("col_preview_2");
    plane.receive(postponed);
    plane.receive(cancelled);

    EXPECT_EQ(plane.events(), (std::vector<CollectionClientEvent>{postponed, cancelled}));
    EXPECT_TRUE(plane.requestPaths().empty());
}

// Masking keeps the first character and the domain, but only when there is exactly one @ with text
// on both sides; anything else becomes bare asterisks. The ü row shows that a whole character is
// kept, not its first byte, as ü takes two bytes in UTF-8.
TEST(InMemoryControlPlane, MasksAnAddressAsAClaimLabelsIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"participant@preview.invalid", "p***@preview.invalid"},
        {"über@preview.invalid", "ü***@preview.invalid"},
        {"no-at-sign", "***"},
        {"@preview.invalid", "***"},
        {"participant@", "***"},
        {"two@at@signs", "***"},
    };
    for (const auto& [address, masked] : cases) EXPECT_EQ(InMemoryControlPlane::maskedAddress(address), masked) << address;
}
