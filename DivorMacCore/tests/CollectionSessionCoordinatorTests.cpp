/*
 * Pins the way from asking the control plane for a collection to holding an authorized session.
 * Beginning sends one request and checks the policy's hash and the object prefix in the answer;
 * granting checks the decision, sends it and checks the returned record; restoring reuses a stored
 * record without a request, under the same record checks and only for certain statuses. A scripted
 * transport supplies answers and keeps the requests, so the tests can inspect what was sent or
 * that nothing was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "DivorMacCore/ControlPlane/CollectionSessionCoordinator.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/tests/ControlPlaneFixtures.h"
#include "DivorMacCore/tests/ScriptedTransport.h"
#include "DivorMacCore/tests/ZoneOverride.h"

using nlohmann::json;

namespace {

const std::string coordinatorToken = "tok_SECRET_coordinator";

CollectorBuildInfo collector() { return {"com.tandrel.DavozuVuzuVevar", "0.1.0", "4", std::string(40, 'a')}; }

// 2026-12-14T05:34:15.789Z: the fraction must not reach the wire.
std::chrono::system_clock::time_point fixedInstant() {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1797226455789));
}

// The eight bytes of the PNG signature, which is all the gate looks at.
const std::string drawnSignature = "iVBORw0KGgo=";

// Granting accepts this decision; the refused ones further down each differ from it in one field.
ConsentDecision acceptingDecision() {
    return ConsentDecision(true, "keep_1y", {"ack_a", "ack_b"}, "李雷", drawnSignature);
}

// A prefix in the participant layout that the coordinator accepts for the fixture task.
const std::string objectPrefix = "participants/P007/sessions/S5/col_0123456789abcdef/";

// Replaces the fixture's prefix with one whose participant, session and collection id match the
// answer, so a test fails only on the part it changes.
json createSessionAnswer() {
    json answer = ControlPlaneFixtures::createSessionAnswer();
    answer["object_prefix"] = objectPrefix;
    return answer;
}

// Names the version and hash of the fixture policy, which the coordinator compares before it
// authorizes.
json recordedConsentAnswer() {
    return json{{"consent_record_id", "rec_1"},
                {"policy_version", "consent-v3"},
                {"policy_hash", ControlPlaneFixtures::policy().hash},
                {"retention_option_id", "keep_1y"},
                {"recorded_at", "2026-12-14T05:34:16Z"}};
}

ConsentReference consentReference() { return ConsentResponse::fromJSON(recordedConsentAnswer()); }

// The status decides whether a stored consent may be reused; everything else in the pending
// collection comes from a good answer.
PendingCollectionSession pendingWithStatus(const std::string& status) {
    PendingCollectionSession pending(CreateSessionResponse::fromJSON(createSessionAnswer()));
    pending.status = status;
    return pending;
}

// Each call to coordinator builds a new one over the same shared transport, so scripted answers
// and recorded requests outlive a single coordinator and can be inspected afterwards.
struct Coordinating : testing::Test {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();

    CollectionSessionCoordinator coordinator(std::optional<std::string> collectionToken = coordinatorToken) {
        return CollectionSessionCoordinator(
            ControlPlaneClient("https://cp.example", transport, std::move(collectionToken)), collector(),
            [] { return fixedInstant(); });
    }
};

// Runs the call and returns the payload of the expected error case. Only Error is caught; another
// exception type leaves the helper and fails the test. Case comes first because callers name it
// explicitly, and it must be default-constructible for the failing paths, which record a failure
// and hand back an empty value.
template <typename Case, typename Error>
Case caseOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        if (const auto* value = std::get_if<Case>(&error.value)) return *value;
        ADD_FAILURE() << "another case: " << error.what();
        return {};
    }
    ADD_FAILURE() << "no error";
    return {};
}

std::string malformedText(const std::function<void()>& call) {
    return caseOf<ControlPlaneError::MalformedResponse, ControlPlaneError>(call).text;
}

ConsentError::PolicyHashMismatch hashMismatch(const std::function<void()>& call) {
    return caseOf<ConsentError::PolicyHashMismatch, ConsentError>(call);
}

}  // namespace

TEST_F(Coordinating, BeginReturnsTheCheckedCollection) {
    transport->answer(201, createSessionAnswer().dump());
    const PendingCollectionSession pending = coordinator().begin();
    EXPECT_EQ(pending, PendingCollectionSession(CreateSessionResponse::fromJSON(createSessionAnswer())));
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(transport->requests[0].url, "https://cp.example/v1/collection-session");
    EXPECT_EQ(json::parse(*transport->requests[0].body).at("collector").at("code_sha"), std::string(40, 'a'));
}

TEST_F(Coordinating, BeginRefusesAPolicyWhoseStatedHashIsNotExactlyItsDigest) {
    json answer = createSessionAnswer();
    const std::string right = ControlPlaneFixtures::policy().hash;
    std::string upper = right;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Guards the test itself: a hash without letters would be unchanged by upper-casing and prove
    // nothing.
    ASSERT_NE(upper, right);
    answer["policy"]["hash"] = upper;
    transport->answer(200, answer.dump());
    const auto mismatch = hashMismatch([&] { coordinator().begin(); });
    EXPECT_EQ(mismatch.stated, upper);
    EXPECT_EQ(mismatch.computed, right);

    // Now the stated hash is the original one but the body has changed, so the digest computed
    // from the body no longer agrees with it.
    answer["policy"]["body"]["purpose"] = "changed after hashing";
    answer["policy"]["hash"] = right;
    transport->answer(200, answer.dump());
    EXPECT_EQ(hashMismatch([&] { coordinator().begin(); }).stated, right);
}

TEST_F(Coordinating, BeginRefusesAnObjectPrefixOfAnotherCollectionOrTask) {
    struct Case {
        const char* name;
        std::string prefix;
        std::string text;
    };
    // The tail of the path must name the task's participant and session and then the collection.
    // The first row changes the collection, the second the participant, and both messages quote
    // the prefix as received.
    const std::vector<Case> cases = {
        {"another collection", "participants/P007/sessions/S5/col_other",
         "object prefix participants/P007/sessions/S5/col_other does not match task P007/sessions/S5/col_0123456789abcdef"},
        {"another participant", "participants/P008/sessions/S5/col_0123456789abcdef",
         "object prefix participants/P008/sessions/S5/col_0123456789abcdef does not match task "
         "P007/sessions/S5/col_0123456789abcdef"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        json answer = createSessionAnswer();
        answer["object_prefix"] = testCase.prefix;
        transport->answer(200, answer.dump());
        EXPECT_EQ(malformedText([&] { coordinator().begin(); }), testCase.text);
    }
    // Without a task only the last component must name the collection.
    json answer = createSessionAnswer();
    answer.erase("task");
    // The trailing slash adds no component: the last name here is still col_other.
    answer["object_prefix"] = "raw/col_other/";
    transport->answer(200, answer.dump());
    EXPECT_EQ(malformedText([&] { coordinator().begin(); }),
              "object prefix names session col_other but the collection is col_0123456789abcdef");
}

TEST_F(Coordinating, BeginPassesServerFailuresOn) {
    // The status and the text under "error" both reach the caller through the Rejected case.
    transport->answer(503, R"({"error":"maintenance"})");
    const auto rejected = caseOf<ControlPlaneError::Rejected, ControlPlaneError>([&] { coordinator().begin(); });
    EXPECT_EQ(rejected.status, 503);
    EXPECT_EQ(rejected.message, "maintenance");
}

TEST_F(Coordinating, GrantSendsTheDecisionAtTheClockInUTCWholeSecondsAndCarriesTheToken) {
    // Another zone on this machine changes nothing on the wire.
    const ZoneOverride shanghai("Asia/Shanghai");
    transport->answer(200, recordedConsentAnswer().dump());
    const AuthorizedCollectionSession session =
        coordinator().grantConsent(pendingWithStatus("upload_pending"), acceptingDecision());

    ASSERT_EQ(transport->requests.size(), 1u);
    const json body = json::parse(*transport->requests[0].body);
    // The fixed instant ends in .789 and Shanghai is eight hours ahead of UTC; neither the
    // fraction nor 13:34:15 may appear.
    EXPECT_EQ(body.at("accepted_at"), "2026-12-14T05:34:15Z");
    EXPECT_EQ(transport->requests[0].url, "https://cp.example/v1/collection/col_0123456789abcdef/consent");
    // The session joins three sources: ids, prefix and policy from the pending collection, the
    // consent from the server's answer, and the token from the client.
    EXPECT_EQ(session, AuthorizedCollectionSession("col_0123456789abcdef", "gp_1", objectPrefix,
                                                   ControlPlaneFixtures::policy(), consentReference(),
                                                   coordinatorToken));
}

TEST_F(Coordinating, ClientWithoutTokenGivesASessionWithoutOne) {
    // One answer is enough for both calls below, because restoring a consent sends no request.
    transport->answer(200, recordedConsentAnswer().dump());
    EXPECT_EQ(coordinator(std::nullopt)
                  .grantConsent(pendingWithStatus("upload_pending"), acceptingDecision())
                  .collectionToken,
              std::nullopt);
    EXPECT_EQ(coordinator(std::nullopt)
                  .restoreExistingConsent(pendingWithStatus("multipart_uploading"), consentReference())
                  .collectionToken,
              std::nullopt);
}

TEST_F(Coordinating, UnacceptableDecisionsNeverLeaveTheMachine) {
    // No answer is scripted for these rows, and the final check on the requests proves that each
    // refusal comes before anything is sent.
    const std::vector<std::pair<const char*, ConsentDecision>> decisions = {
        {"declined", ConsentDecision(false, "keep_1y", {"ack_a", "ack_b"}, "李雷", drawnSignature)},
        {"unknown retention", ConsentDecision(true, "keep_forever", {"ack_a", "ack_b"}, "李雷", drawnSignature)},
        {"missing acknowledgement", ConsentDecision(true, "keep_1y", {"ack_a"}, "李雷", drawnSignature)},
        {"no drawn signature", ConsentDecision(true, "keep_1y", {"ack_a", "ack_b"}, "李雷", "")},
    };
    for (const auto& [name, decision] : decisions) {
        SCOPED_TRACE(name);
        EXPECT_THROW(coordinator().grantConsent(pendingWithStatus("upload_pending"), decision), ConsentError);
    }
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(Coordinating, ServerRecordMustNameThisPolicy) {
    struct Case {
        const char* name;
        const char* key;
        json value;
        ConsentError::Case expected;
    };
    // The mismatch cases carry what the record states first and what the policy has second, for
    // example consent-v2 against consent-v3.
    const std::vector<Case> cases = {
        {"no record id", "consent_record_id", "", ConsentError::NoConsentRecord{}},
        {"another version", "policy_version", "consent-v2",
         ConsentError::PolicyVersionMismatch{"consent-v2", "consent-v3"}},
        {"another hash", "policy_hash", std::string(64, '0'),
         ConsentError::PolicyHashMismatch{std::string(64, '0'), ControlPlaneFixtures::policy().hash}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        json answer = recordedConsentAnswer();
        answer[testCase.key] = testCase.value;
        transport->answer(200, answer.dump());
        try {
            coordinator().grantConsent(pendingWithStatus("upload_pending"), acceptingDecision());
            // Without this line a grant that succeeds would pass the test, since the comparison
            // sits in the catch block.
            ADD_FAILURE() << "authorized";
        } catch (const ConsentError& error) {
            EXPECT_EQ(error.value, testCase.expected);
        }
        // The same faulty record is tried as a stored consent under a status that allows reuse, so
        // the refusal must come from the record and not from the status.
        ConsentReference stored = ConsentResponse::fromJSON(answer);
        EXPECT_THROW(coordinator().restoreExistingConsent(pendingWithStatus("upload_pending"), stored), ConsentError);
    }
}

TEST_F(Coordinating, ExistingConsentIsReusedOnlyWhileAnUploadIsUnfinished) {
    struct Case {
        std::string status;
        bool restores;
    };
    // Two upload states permit reuse, and only when spelled exactly; another letter case, an
    // unfamiliar word and the empty status are refused like the finished and failed ones.
    for (const Case& testCase : {Case{"upload_pending", true}, Case{"multipart_uploading", true},
                                 Case{"training_ready", false}, Case{"failed", false}, Case{"capturing", false},
                                 Case{"Upload_Pending", false}, Case{"resting", false}, Case{"", false}}) {
        SCOPED_TRACE(testCase.status);
        const auto restore = [&] {
            return coordinator().restoreExistingConsent(pendingWithStatus(testCase.status), consentReference());
        };
        if (testCase.restores) {
            EXPECT_EQ(restore().consent, consentReference());
            EXPECT_EQ(restore().collectionToken, coordinatorToken);
        } else {
            EXPECT_EQ(malformedText([&] { restore(); }),
                      "existing consent was returned for collection status " + testCase.status);
        }
    }
    // Holds for the restored cases as well as the refused ones: the decision is made locally from
    // the status and the stored record.
    EXPECT_TRUE(transport->requests.empty());
}
