// The real clients over the real transport against divor-test-control-plane.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/ControlPlane/ControlPlaneClient.h"
#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/ControlPlane/OnboardingClient.h"
#include "DivorMacCore/ControlPlane/URLSessionTransport.h"
#include "DivorMacCore/Upload/UploadFailurePolicy.h"
#include "DivorTestSupport/ConsentPolicyFixture.h"
#include "DivorTestSupport/StrictControlPlane.h"
#include "DivorTestSupport/tests/LoopbackControlPlaneServer.h"

using nlohmann::json;

namespace {

const CollectorBuildInfo collector{"com.tandrel.DavozuVuzuVevar", "0.1.0", "4", "unknown"};

// Accepts the default retention and all required points but leaves signer name and drawn signature
// empty, so it suits policies that demand neither. The ids are read from the policy, so the helper
// also fits a policy the session did not offer.
ConsentDecision fullAcceptance(const ConsentPolicy& policy) {
    std::vector<std::string> acknowledged;
    for (const auto& point : policy.requiredAcknowledgements()) acknowledged.push_back(point.id);
    return ConsentDecision(true, policy.retentionDefaultID(), acknowledged, "", "");
}

template <typename Call>
ControlPlaneError::Case errorOf(Call&& call) {
    // Only a ControlPlaneError is caught. Another exception leaves the helper and fails the test
    // that called it.
    try {
        call();
    } catch (const ControlPlaneError& error) {
        return error.value;
    }
    // Reached when the call succeeded. The failure is recorded first; Cancelled is returned only
    // because the function needs a value, and the test runs on.
    ADD_FAILURE() << "no ControlPlaneError";
    return ControlPlaneError::Cancelled{};
}

// What the upload does about the failure of `call`.
template <typename Call>
UploadFailureAction actionAfter(Call&& call) {
    try {
        call();
    } catch (const ControlPlaneError& error) {
        return UploadFailurePolicy::action(error);
    }
    // A caller that expects requireSignIn would find its comparison true with this fallback value,
    // so the recorded failure is what makes such a test fail when nothing was thrown.
    ADD_FAILURE() << "no ControlPlaneError";
    return UploadFailureAction::requireSignIn;
}

// GoogleTest builds a new fixture for each test, and with it a new server and transport. That is
// why tests can expect fixed ids such as "col_strict_1", and why injected failures, invites and
// revoked tokens do not carry over from one test to the next.
class LoopbackControlPlaneEndToEndTest : public testing::Test {
protected:
    // In this mode an email alone is enough for a claim. Under "otp" the same route answers 404,
    // so without this step the claims below would fail.
    void SetUp() override { configure({{"onboarding_mode", "email_direct"}}); }

    // ASSERT_EQ needs a void function and returns from this helper alone: after a refused control
    // the failure is recorded, but the calling test goes on.
    void control(const std::string& name, const json& body) {
        const HTTPResponse response = transport->send(HTTPRequest(
            "POST", server.baseURL() + "/_test/" + name, {{"Content-Type", "application/json"}}, body.dump()));
        ASSERT_EQ(response.statusCode, 200) << response.body;
    }
    void configure(const json& body) { control("configure", body); }

    // A claim that names no collection mints a new one, even for the same email: the first gives
    // "col_strict_1", the second "col_strict_2". Call it once and keep the identity when a test
    // means to stay on one collection.
    OnboardingIdentity claim() const {
        return OnboardingClient(server.baseURL(), transport).claim(StrictControlPlane::firstSeedEmail);
    }

    // The client is tied to the token this identity holds now. After a resumption, build another
    // client from the new identity; the earlier one goes on sending its old token.
    ControlPlaneClient clientFor(const OnboardingIdentity& identity) const {
        return ControlPlaneClient(server.baseURL(), transport, identity.collectionToken, true);
    }

    // Declared before the transport, so it is built first and destroyed last: the server still
    // runs while the fixture lets go of its transport.
    LoopbackControlPlaneServer server;
    std::shared_ptr<URLSessionTransport> transport = std::make_shared<URLSessionTransport>(10, nullptr);
};

TEST_F(LoopbackControlPlaneEndToEndTest, ClaimOpenConsentUploadCompleteAndStatus) {
    const OnboardingIdentity identity = claim();
    EXPECT_EQ(identity.collectionID, "col_strict_1");
    EXPECT_EQ(identity.maskedLabel, "i***@strict.invalid");
    const ControlPlaneClient client = clientFor(identity);
    const std::string& id = identity.collectionID;

    // The steps from here depend on each other: the session supplies the policy and the key
    // prefix, the consent must be recorded before a part can be signed, and the manifest must be
    // stored before completion. Out of order, the server answers 403 or 409.
    const PendingCollectionSession pending = client.createSession(collector);
    EXPECT_EQ(pending.status, "pending_consent");
    // A recommendation and not a limit: the parts below hold 9 and 10 bytes and are accepted.
    EXPECT_EQ(pending.recommendedPartSizeBytes, 4);
    EXPECT_EQ(pending.policy.computedHash(), pending.policy.hash);

    const ConsentDecision decision = fullAcceptance(pending.policy);
    ConsentGate::requireAcceptance(decision, pending.policy);
    const ConsentReference consent = client.submitConsent(id, pending.policy, decision, "2026-07-28T00:30:00Z");
    EXPECT_EQ(consent.consentRecordID, "consent_strict_1");
    EXPECT_NO_THROW(ConsentGate::authorizeUpload(consent, pending.policy));

    // A video in two parts, then a manifest naming the collection.
    const std::string video = "frame-one/frame-two";
    const std::string videoKey = pending.objectPrefix + "/video.mp4";
    CompletedObject videoObject{videoKey, "video.mp4", video.size(), FileDigest::sha256Hex(video), {}};
    // The 19 bytes split into "frame-one" (9) and "/frame-two" (10). Part numbers start at 1 and
    // array indexes at 0, hence number - 1 below.
    const std::string halves[] = {video.substr(0, 9), video.substr(9)};
    for (std::int64_t number = 1; number <= 2; ++number) {
        const std::string& part = halves[number - 1];
        const SignedPart signedPart = client.signPart(id, videoKey, number, static_cast<std::int64_t>(part.size()),
                                                      FileDigest::sha256Hex(part));
        EXPECT_TRUE(signedPart.uploadURL.starts_with(server.baseURL() + "/_store/"));
        const std::string etag = client.uploadPart(signedPart, part);
        // The tag is the first 32 hex digits of the part's SHA-256 inside double quotes. The
        // quotes belong to the value and go into CompletedPart unchanged.
        EXPECT_EQ(etag, "\"" + FileDigest::sha256Hex(part).substr(0, 32) + "\"");
        videoObject.parts.push_back(CompletedPart{number, static_cast<std::int64_t>(part.size()),
                                                  FileDigest::sha256Hex(part), etag});
    }
    // The collection's id serves as the session id too, and the gaze profile id has to come from
    // the session just opened.
    const std::string manifest =
        json{{"collection_id", id}, {"session_id", id}, {"gaze_profile_id", pending.gazeProfileID}}.dump();
    const std::string manifestKey = pending.objectPrefix + "/manifest.json";
    const SignedPart manifestPart = client.signPart(id, manifestKey, 1, static_cast<std::int64_t>(manifest.size()),
                                                    FileDigest::sha256Hex(manifest));
    const std::string manifestETag = client.uploadPart(manifestPart, manifest);

    CompleteRequest completion{manifestKey, "1", {videoObject}};
    // The manifest is listed as an object of its own beside the video, with its single part. The
    // video stays at index 0, which the digest check at the end relies on.
    completion.objects.push_back(CompletedObject{
        manifestKey,
        "manifest.json",
        manifest.size(),
        FileDigest::sha256Hex(manifest),
        {CompletedPart{1, static_cast<std::int64_t>(manifest.size()), FileDigest::sha256Hex(manifest), manifestETag}}});
    EXPECT_EQ(client.status(id).status, "multipart_uploading") << "nothing is ready before its completion";
    EXPECT_EQ(client.complete(id, completion).status, "remote_verified");
    // The two answers differ on purpose of the call: complete() reports the verification, while a
    // later status() reports the state the collection has reached.
    EXPECT_EQ(client.status(id).status, "training_ready");

    control("collection-status", {{"collection_id", id}, {"status", "processing"}});
    // Comparing the whole response also checks that its two optional fields are empty.
    EXPECT_EQ(client.status(id), (CollectionStatusResponse{id, "processing", std::nullopt, std::nullopt}));

    // A digest that no longer fits the stored bytes is refused at completion.
    completion.objects[0].sha256 = FileDigest::sha256Hex("something else");
    // Index 0 is the video, so the refusal names videoKey. The collection has already been
    // completed once, which shows that a repeated completion is checked against the stored bytes
    // again and not just waved through.
    EXPECT_EQ(errorOf([&] { client.complete(id, completion); }),
              ControlPlaneError::Case(ControlPlaneError::Rejected{409, "sha256 mismatch for " + videoKey}));
}

TEST_F(LoopbackControlPlaneEndToEndTest, RefusalsReachTheClientWithTheirStatusAndText) {
    const OnboardingIdentity identity = claim();
    const ControlPlaneClient client = clientFor(identity);
    const std::string& id = identity.collectionID;
    const PendingCollectionSession pending = client.createSession(collector);
    const std::string key = pending.objectPrefix + "/video.mp4";

    struct RefusalCase {
        std::string name;
        std::function<void()> call;
        ControlPlaneError::Rejected expected;
    };
    // Compares status and text together, and the trace names the case that failed. The cases run
    // in two batches around submitConsent: signBeforeConsent needs the consent to be absent, and
    // with the consent in place it cannot be the reason for a refusal in the second batch.
    const auto expectRefusals = [](const std::vector<RefusalCase>& cases) {
        for (const auto& item : cases) {
            SCOPED_TRACE(item.name);
            EXPECT_EQ(errorOf(item.call), ControlPlaneError::Case(item.expected));
        }
    };
    expectRefusals({
        {"tokenOfNoCollection",
         [&] { ControlPlaneClient(server.baseURL(), transport, "stc_strict_col_strict_9", true).status(id); },
         {401, "missing or invalid collection token"}},
        {"signBeforeConsent", [&] { client.signPart(id, key, 1, 4, ""); },
         {403, "no valid consent record; upload capability withheld"}},
        {"consentToAnotherPolicy",
         [&] {
             // This policy is accepted in full, so the acceptance is complete and the refusal is
             // due to the policy not being the one this session offered.
             const ConsentPolicy other = ConsentPolicyFixture::fixtureForTesting("2026-01-01.v1");
             client.submitConsent(id, other, fullAcceptance(other), "2026-07-28T00:30:00Z");
         },
         {409, "policy hash mismatch"}},
    });

    client.submitConsent(id, pending.policy, fullAcceptance(pending.policy), "2026-07-28T00:30:00Z");
    // 8388609 is one byte over the cap of 8388608 (8 * 1024 * 1024), the smallest size that must
    // be refused. Only the size is sent, so no such part has to be built. Nothing has been stored
    // by now, which is what the completion case needs.
    expectRefusals({
        {"partOverTheCap", [&] { client.signPart(id, key, 1, 8388609, ""); },
         {413, "part exceeds the per-part cap of 8388608 bytes"}},
        {"keyOutsideThePrefix", [&] { client.signPart(id, "profiles/other/video.mp4", 1, 4, ""); },
         {403, "object key outside the granted prefix"}},
        {"completeWithoutManifest", [&] { client.complete(id, CompleteRequest{key + ".json", "1", {}}); },
         {409, "manifest.json was not uploaded"}},
    });

    // Claims are hidden again once one-time codes are required.
    configure({{"onboarding_mode", "otp"}});
    // Written out by hand because a claim fails with OnboardingError, which errorOf does not
    // catch.
    try {
        claim();
        ADD_FAILURE() << "the claim was served";
    } catch (const OnboardingError& error) {
        EXPECT_EQ(error.value,
                  OnboardingError::Case(OnboardingError::Server{404, "no route for POST /v1/onboarding/claim"}));
    }
}

TEST_F(LoopbackControlPlaneEndToEndTest, InjectedOverloadAndSlownessReachTheClientAsErrors) {
    const OnboardingIdentity identity = claim();
    const ControlPlaneClient client = clientFor(identity);
    const std::string& id = identity.collectionID;

    // A count of 2 covers two requests: errorOf uses up the first and actionAfter the second, so
    // the third succeeds. This also holds the client to one request a call; a retry of its own
    // would spend the injections early and break the checks below.
    control("fail", {{"route", "status"}, {"count", 2}, {"status", 503}});
    control("fail", {{"route", "collection-session"}, {"count", 2}, {"status", 429}});
    EXPECT_EQ(errorOf([&] { client.status(id); }),
              ControlPlaneError::Case(ControlPlaneError::Rejected{503, "injected failure"}));
    EXPECT_EQ(errorOf([&] { client.createSession(collector); }),
              ControlPlaneError::Case(ControlPlaneError::Rejected{429, "injected failure"}));
    // Overload heals by itself; the upload waits and tries again.
    EXPECT_EQ(actionAfter([&] { client.status(id); }), UploadFailureAction::retryAutomatically);
    EXPECT_EQ(actionAfter([&] { client.createSession(collector); }), UploadFailureAction::retryAutomatically);
    // Each injection is spent: the next calls go through.
    EXPECT_EQ(client.status(id).status, "pending_consent");
    EXPECT_EQ(client.createSession(collector).status, "pending_consent");

    // An answer held back past the call's deadline is a missed deadline.
    control("hold", {{"route", "status"}, {"count", 2}});
    // Same collection and token, but a transport with a deadline of 1 in place of 10, so the test
    // waits briefly. The error carries that same number. The hold covers two answers, one for each
    // of the next two calls.
    const ControlPlaneClient impatient(server.baseURL(), std::make_shared<URLSessionTransport>(1, nullptr),
                                       identity.collectionToken, true);
    EXPECT_EQ(errorOf([&] { impatient.status(id); }),
              ControlPlaneError::Case(ControlPlaneError::DeadlineExceeded{1}));
    EXPECT_EQ(actionAfter([&] { impatient.status(id); }), UploadFailureAction::retryAutomatically);
    control("release", json::object());
    // The same client works again after the release, so a missed deadline leaves neither it nor
    // its transport unusable.
    EXPECT_EQ(impatient.status(id).status, "pending_consent");

    // A refused token is the one failure the participant has to act on.
    const ControlPlaneClient stale(server.baseURL(), transport, "stc_strict_col_strict_9", true);
    EXPECT_EQ(actionAfter([&] { stale.status(id); }), UploadFailureAction::requireSignIn);
}

TEST_F(LoopbackControlPlaneEndToEndTest, KeysTravelThroughTheServerDecodedExactlyOnce) {
    const OnboardingIdentity identity = claim();
    const ControlPlaneClient client = clientFor(identity);
    const std::string& id = identity.collectionID;
    const PendingCollectionSession pending = client.createSession(collector);
    client.submitConsent(id, pending.policy, fullAcceptance(pending.policy), "2026-07-28T00:30:00Z");

    const std::string bytes = "percent";
    // The name contains "%41", a space and "+" so that a wrong decoding shows. Decoded once too
    // often, "100%41" becomes "100A"; decoded as form data, "+" becomes a space. Either way the
    // stored key would differ from the one named at completion, and the object would not be found.
    const std::string key = pending.objectPrefix + "/100%41 x+y.bin";
    // The digest is left empty when signing, which the server accepts; the bytes are matched with
    // a digest at completion.
    client.uploadPart(client.signPart(id, key, 1, static_cast<std::int64_t>(bytes.size()), ""), bytes);
    const std::string manifest =
        json{{"collection_id", id}, {"session_id", id}, {"gaze_profile_id", pending.gazeProfileID}}.dump();
    const std::string manifestKey = pending.objectPrefix + "/manifest.json";
    client.uploadPart(client.signPart(id, manifestKey, 1, static_cast<std::int64_t>(manifest.size()), ""), manifest);

    // The object lists no parts and the manifest is not listed at all, yet completion succeeds:
    // the manifest only has to be stored under the key given first.
    const CompleteRequest completion{
        manifestKey, "1", {CompletedObject{key, "100%41 x+y.bin", bytes.size(), FileDigest::sha256Hex(bytes), {}}}};
    EXPECT_EQ(client.status(id).status, "multipart_uploading") << "nothing is ready before its completion";
    EXPECT_EQ(client.complete(id, completion).status, "remote_verified");
}

TEST_F(LoopbackControlPlaneEndToEndTest, MalformedBodyIsA400AndTheServerLivesOn) {
    // Sent over the bare transport, since the body is cut off in the middle of its JSON. A 400
    // comes back as an ordinary response here; it is the clients that turn a refusal into an
    // exception.
    const HTTPResponse broken = transport->send(HTTPRequest("POST", server.baseURL() + "/v1/onboarding/claim",
                                                            {{"Content-Type", "application/json"}}, "{\"email\""));
    EXPECT_EQ(broken.statusCode, 400);
    // Still the first id, so the broken request minted no collection.
    EXPECT_EQ(claim().collectionID, "col_strict_1");
}

TEST(LoopbackControlPlaneServerTest, StopsWhenItsInputClosesOrOnTerminate) {
    LoopbackControlPlaneServer byInput;
    EXPECT_GT(byInput.port, 0);
    const int inputStatus = byInput.closeInputAndWait();
    // WEXITSTATUS has a meaning only when WIFEXITED is true, so that is tested first.
    EXPECT_TRUE(WIFEXITED(inputStatus) && WEXITSTATUS(inputStatus) == 0) << inputStatus;

    LoopbackControlPlaneServer bySignal;
    const int signalStatus = bySignal.terminateAndWait();
    // A process killed by a signal's default action does not count as exited, so this passes only
    // if the server answers the request to terminate with a normal exit and code 0.
    EXPECT_TRUE(WIFEXITED(signalStatus) && WEXITSTATUS(signalStatus) == 0) << signalStatus;
}

// A claim that names a consented collection of the same invite reissues a
// token for that collection: the session reopens with its consent and says
// how far the collection is.
TEST_F(LoopbackControlPlaneEndToEndTest, AResumeClaimReissuesTheCollectionOfTheSameInviteWithItsConsent) {
    const OnboardingIdentity first = claim();
    const ControlPlaneClient client = clientFor(first);
    const PendingCollectionSession pending = client.createSession(collector);
    const ConsentReference consent =
        client.submitConsent(pending.collectionID, pending.policy, fullAcceptance(pending.policy), "2026-12-14T06:00:00Z");

    const OnboardingClient onboarding(server.baseURL(), transport);
    // Naming the earlier collection is what makes this a resumption; the same email alone would
    // mint another one.
    const OnboardingIdentity resumed =
        onboarding.claim(StrictControlPlane::firstSeedEmail, first.collectionID, std::nullopt);
    EXPECT_EQ(resumed.collectionID, first.collectionID);
    EXPECT_NE(resumed.collectionToken, first.collectionToken);
    EXPECT_EQ(resumed.existingConsent, consent);
    // The consent is already on record, so the session opens as "upload_pending" and not as
    // "pending_consent", and nothing has to be submitted again.
    const PendingCollectionSession reopened = clientFor(resumed).createSession(collector);
    EXPECT_EQ(reopened.collectionID, first.collectionID);
    EXPECT_EQ(reopened.status, "upload_pending");
    // Throws if the consent brought back does not fit the policy of the reopened session, which
    // would fail the test.
    ConsentGate::authorizeUpload(resumed.existingConsent, reopened.policy);

    control("collection-status", {{"collection_id", first.collectionID}, {"status", "training_ready"}});
    const OnboardingIdentity again = onboarding.claim(StrictControlPlane::firstSeedEmail, first.collectionID, std::nullopt);
    EXPECT_EQ(clientFor(again).createSession(collector).status, "training_ready");

    // Another invite's claim never reaches this collection; a new one is minted.
    control("invite", {{"email", "other@strict.invalid"}, {"gaze_profile_id", "g-other"}, {"participant_no", 2}});
    // The email decides which invite is used. The foreign collection id is not refused but has no
    // effect: the claim succeeds with a collection of its own and without a consent.
    const OnboardingIdentity other = onboarding.claim("other@strict.invalid", first.collectionID, std::nullopt);
    EXPECT_NE(other.collectionID, first.collectionID);
    EXPECT_FALSE(other.existingConsent);
}

// The manifest of a collection signed and stored: what its upload sends
// first; `complete` also has the upload verified.
void uploadManifest(const ControlPlaneClient& client, const std::string& id, bool complete) {
    // Opening the session again for a collection already opened is fine; it supplies the policy to
    // accept and the prefix for the key. The consent has to come before signPart.
    const PendingCollectionSession pending = client.createSession(collector);
    client.submitConsent(id, pending.policy, fullAcceptance(pending.policy), "2026-12-14T06:00:00Z");
    const std::string manifest =
        json{{"collection_id", id}, {"session_id", id}, {"gaze_profile_id", pending.gazeProfileID}}.dump();
    const std::string key = pending.objectPrefix + "/manifest.json";
    const std::string digest = FileDigest::sha256Hex(manifest);
    const std::int64_t size = static_cast<std::int64_t>(manifest.size());
    const std::string etag = client.uploadPart(client.signPart(id, key, 1, size, digest), manifest);
    // Leaves the collection with its upload begun but not completed, the state that already moves
    // a participant on to the next card.
    if (!complete) return;
    const CompletedObject object{key, "manifest.json", manifest.size(), digest, {CompletedPart{1, size, digest, etag}}};
    ASSERT_EQ(client.complete(id, CompleteRequest{key, "1", {object}}).status, "remote_verified");
}

// A card counts as done for its participant once the upload of its
// collection has begun (the client uploads only what it recorded); a claim
// then hands that participant the next card of the plan, and everyone else
// their own next card.
TEST_F(LoopbackControlPlaneEndToEndTest, AClaimHandsTheParticipantTheFirstCardWhoseUploadHasNotBegun) {
    control("invite", {{"email", "fixed@strict.invalid"}, {"gaze_profile_id", "g-fixed"}, {"participant_no", 7}});
    control("invite", {{"email", "other@strict.invalid"}, {"gaze_profile_id", "g-other"}, {"participant_no", 8}});
    const OnboardingClient onboarding(server.baseURL(), transport);
    // Gives session code and attempt as one string, such as "S1/1". An identity without a task
    // gives "none", so a missing card shows up as a failed comparison and the empty optional is
    // not read.
    const auto card = [](const OnboardingIdentity& identity) {
        return identity.task ? identity.task->sessionCode + "/" + std::to_string(identity.task->attempt) : "none";
    };

    const OnboardingIdentity first = onboarding.claim("fixed@strict.invalid");
    EXPECT_EQ(card(first), "S1/1");
    const ControlPlaneClient firstClient = clientFor(first);
    firstClient.createSession(collector);
    // This claim mints another collection for the same card, as neither claiming nor opening a
    // session uses a card up.
    EXPECT_EQ(card(onboarding.claim("fixed@strict.invalid")), "S1/1") << "opened but nothing uploaded";
    uploadManifest(firstClient, first.collectionID, false);

    // The capital letter is deliberate: the address must find the same invite whatever its case.
    const OnboardingIdentity next = onboarding.claim("Fixed@strict.invalid");
    EXPECT_EQ(card(next), "S3/1") << "the upload of S1 has begun, unfinished";
    // A card asked for by its code is handed out again even after its upload has begun, with the
    // attempt counted up from 1 to 2.
    EXPECT_EQ(card(onboarding.claim("fixed@strict.invalid", std::nullopt, SessionCode::s1)), "S1/2");
    EXPECT_EQ(card(onboarding.claim("other@strict.invalid")), "S1/1");
    // This collection belongs to card S3, so its upload moves the plan on to S5. The second
    // attempt at S1 claimed just above was never uploaded and does not hold the plan back.
    uploadManifest(clientFor(next), next.collectionID, true);
    EXPECT_EQ(card(onboarding.claim("fixed@strict.invalid")), "S5/1");

    // The upload of a participant without a plan changes no card.
    const OnboardingIdentity seed = claim();
    uploadManifest(clientFor(seed), seed.collectionID, true);
    EXPECT_EQ(card(onboarding.claim("other@strict.invalid")), "S1/1");
}

TEST_F(LoopbackControlPlaneEndToEndTest, ClientFailureReportsAreAcceptedOnceWithTheirTokenAndListed) {
    const OnboardingIdentity identity = claim();
    // The event gets its id here, once. Both reports below carry that id, which lets the server
    // recognise the second as a repeat; an event made anew for the retry would not stand for the
    // same failure.
    const CollectionClientEvent event = CollectionClientEvent::userCancelled(identity.collectionID);
    clientFor(identity).reportClientEvent(event);
    clientFor(identity).reportClientEvent(event);  // an answer lost on the way: sent again

    // A fresh collection with a token the server never issued, so the refusal is due to the token.
    OnboardingIdentity stranger = claim();
    stranger.collectionToken = "stc_strict_unknown";
    const auto refused = errorOf([&] { clientFor(stranger).reportClientEvent(event); });
    ASSERT_TRUE(std::holds_alternative<ControlPlaneError::Rejected>(refused));
    EXPECT_EQ(std::get<ControlPlaneError::Rejected>(refused).status, 401);
    // Here the token is good but belongs to a newly claimed collection, while the event names the
    // first one. The answer is 401 just the same.
    const auto otherCollection = errorOf(
        [&] { clientFor(claim()).reportClientEvent(CollectionClientEvent::userCancelled(identity.collectionID)); });
    ASSERT_TRUE(std::holds_alternative<ControlPlaneError::Rejected>(otherCollection));
    EXPECT_EQ(std::get<ControlPlaneError::Rejected>(otherCollection).status, 401);

    const HTTPResponse listed =
        transport->send(HTTPRequest("GET", server.baseURL() + "/_test/client-events", {}));
    ASSERT_EQ(listed.statusCode, 200);
    const json events = json::parse(listed.body).at("events");
    // One entry after four reports: the repeat was not stored twice, and neither refused report
    // was stored.
    ASSERT_EQ(events.size(), 1u) << listed.body;
    EXPECT_EQ(events[0].at("collection_id"), identity.collectionID);
    EXPECT_EQ(events[0].at("event_id"), event.eventID);
    EXPECT_EQ(events[0].at("reason"), "user_cancelled");
}

}  // namespace

// Made unreachable, the server drops every request but a test control, as a
// lost network does, and remembers everything: reachable again, the same
// token works on and the next claim is the next collection.
TEST_F(LoopbackControlPlaneEndToEndTest, AnUnreachableServerDropsEveryRequestAndKeepsItsState) {
    const OnboardingIdentity identity = claim();
    const ControlPlaneClient client = clientFor(identity);
    control("reachable", {{"reachable", false}});
    // Only the kind of error is compared; what the transport says about it is left open. With no
    // answer there is no status to check, unlike the Rejected cases.
    EXPECT_TRUE(std::holds_alternative<ControlPlaneError::Transport>(errorOf([&] { client.status(identity.collectionID); })));
    EXPECT_TRUE(std::holds_alternative<ControlPlaneError::Transport>(errorOf([&] { claim(); })));
    // A lost network is treated like an overload: the upload tries again without asking the
    // participant for anything.
    EXPECT_EQ(actionAfter([&] { client.createSession(collector); }), UploadFailureAction::retryAutomatically);

    control("reachable", {{"reachable", true}});
    EXPECT_EQ(client.status(identity.collectionID).status, "pending_consent");
    EXPECT_EQ(claim().collectionID, "col_strict_2") << "the dropped claim minted nothing";
}

// Revoked tokens are refused as unknown ones; a resumption claim gives the
// collection a fresh token that works.
TEST_F(LoopbackControlPlaneEndToEndTest, RevokedTokensAreRefusedAndAResumeClaimIssuesAWorkingOne) {
    const OnboardingIdentity first = claim();
    const ControlPlaneClient client = clientFor(first);
    const PendingCollectionSession pending = client.createSession(collector);
    // Recorded before the tokens are revoked, so the resumption has a consent to bring back and
    // the collection reads "upload_pending" afterwards.
    client.submitConsent(pending.collectionID, pending.policy, fullAcceptance(pending.policy), "2026-12-14T06:00:00Z");

    control("revoke-tokens", json::object());
    EXPECT_EQ(actionAfter([&] { client.status(first.collectionID); }), UploadFailureAction::requireSignIn);
    const OnboardingIdentity resumed = OnboardingClient(server.baseURL(), transport)
                                           .claim(StrictControlPlane::firstSeedEmail, first.collectionID, std::nullopt);
    EXPECT_EQ(resumed.collectionID, first.collectionID);
    EXPECT_TRUE(resumed.existingConsent);
    EXPECT_EQ(clientFor(resumed).status(first.collectionID).status, "upload_pending");
    // The resumption does not revive the old token: the first client is still refused while the
    // one built from the new identity works.
    EXPECT_EQ(actionAfter([&] { client.status(first.collectionID); }), UploadFailureAction::requireSignIn);
}
