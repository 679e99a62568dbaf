/*
 * Checks a client that turns an email address into a claim request, and the HTTP answer into an
 * identity or an error. The tests built on the fixture script the transport first, then claim,
 * then look at the recorded request, the identity or the exception. The others call the client's
 * static functions or build error values directly, with no transport. Two error types share the
 * work: ControlPlaneError for cancelled calls and unusable answers, OnboardingError for refusals
 * and for an address turned down before sending.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CollectionTokenFixtures.h"
#include "DivorMacCore/ControlPlane/OnboardingClient.h"
#include "DivorMacCore/tests/HostileInput.h"
#include "ScriptedTransport.h"

using nlohmann::json;

namespace {

// A complete answer that claims accept. It is built anew on each call, so a test can erase or
// replace one member and know that only this change explains the result.
json identityAnswer() {
    return json{{"masked_label", "p***@example.com"},
                {"collection_id", "col_0123456789abcdef"},
                {"collection_token", CollectionTokenFixtures::secret},
                {"expires_at", "2026-12-31T00:00:00Z"},
                {"consent", CollectionTokenFixtures::consent().toJSON()},
                {"task", ControlPlaneFixtures::task()}};
}

// GoogleTest builds this fixture afresh for each test, so the request list holds only what that
// test sent. The base URL has a path and a query on purpose: the claim URL must keep neither.
struct Claiming : testing::Test {
    // Must stay above the client: members are initialised in declaration order, and the client's
    // initialiser uses this pointer. Sharing it lets a test script answers and read requests while
    // the client holds the same transport.
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    OnboardingClient client{"https://cp.example/base/path?x=1", transport};
};

// Returns the text of the malformed-answer error that the call throws. A call that returns
// normally, or throws another control-plane error, records a failure and gives an empty text, so
// the caller's comparison with a real message fails as well.
std::string malformedAnswerText(const std::function<void()>& call) {
    try {
        call();
    } catch (const ControlPlaneError& error) {
        // get_if gives null for another alternative where std::get would throw, so an unexpected
        // error is reported below by its own text.
        if (const auto* malformed = std::get_if<ControlPlaneError::MalformedResponse>(&error.value))
            return malformed->text;
        ADD_FAILURE() << "another control-plane error: " << error.what();
        return {};
    }
    ADD_FAILURE() << "no malformed-answer error";
    return {};
}

// Hands a status and body straight to the refusal reader, with no headers and no transport, and
// keeps only the variant so that it can be compared with an expected case.
OnboardingError::Case refusalOf(int status, const std::string& body) {
    return OnboardingClient::refusal(HTTPResponse(status, {}, body)).value;
}

}  // namespace

TEST_F(Claiming, SendsTheTrimmedAddressAloneWithoutCredentialToTheClaimPath) {
    transport->answer(200, identityAnswer().dump());
    const OnboardingIdentity identity = client.claim("  p@example.com\r\n");
    // An assertion that ends the test, because the next line indexes the first request and would
    // read past an empty list.
    ASSERT_EQ(transport->requests.size(), 1u);
    const HTTPRequest& request = transport->requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://cp.example/v1/onboarding/claim");
    // The whole map is compared, so one more header, for instance one carrying a credential, fails
    // the test.
    EXPECT_EQ(request.headers, (std::map<std::string, std::string>{{"Accept", "application/json"},
                                                                   {"Content-Type", "application/json"}}));
    EXPECT_EQ(request.body, R"({"email":"p@example.com"})");

    EXPECT_EQ(identity.maskedLabel, "p***@example.com");
    EXPECT_EQ(identity.collectionID, "col_0123456789abcdef");
    EXPECT_EQ(identity.collectionToken, CollectionTokenFixtures::secret);
    EXPECT_EQ(identity.expiresAt, "2026-12-31T00:00:00Z");
    EXPECT_EQ(identity.existingConsent, CollectionTokenFixtures::consent());
    EXPECT_EQ(identity.task, SessionTaskSnapshot::fromJSON(ControlPlaneFixtures::task()));
    EXPECT_EQ(identity.token(), CollectionTokenFixtures::full());
}

TEST_F(Claiming, ResumeIdAndSessionCodeFollowTheAddressInKeyOrder) {
    transport->answer(200, identityAnswer().dump());
    // The arguments come as resume id, then session code, but the body has them the other way
    // round: its keys are in alphabetical order, and the comparison is with the exact text.
    client.claim("p@example.com", std::string("col_old"), SessionCode::s3);
    EXPECT_EQ(transport->requests.at(0).body,
              R"({"email":"p@example.com","requested_session_code":"S3","resume_collection_id":"col_old"})");
}

TEST_F(Claiming, ImplausibleAddressIsRefusedBeforeAnythingIsSent) {
    // In turn: a domain ending in its dot, nothing at all, two at signs, and a space inside the
    // address.
    for (const char* email : {"a@b.", "", "two@@example.com", "p q@example.com"}) {
        SCOPED_TRACE(email);
        try {
            client.claim(email);
            ADD_FAILURE() << "claimed";
        } catch (const OnboardingError& error) {
            EXPECT_EQ(error, OnboardingError(OnboardingError::MalformedEmail{}));
        }
    }
    // Checked after the loop, so it covers all four addresses.
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(Claiming, TransportFailuresPassThroughUnchanged) {
    transport->fail(ControlPlaneError::Cancelled{});
    try {
        client.claim("p@example.com");
        FAIL();
    } catch (const ControlPlaneError& error) {
        EXPECT_TRUE(std::holds_alternative<ControlPlaneError::Cancelled>(error.value));
    }
}

// The body alone would pass as an identity, so a client that parsed before looking at the status
// would report a successful claim here.
TEST_F(Claiming, TheStatusDecidesEvenWhenTheBodyLooksLikeAnIdentity) {
    transport->answer(404, identityAnswer().dump());
    try {
        client.claim("p@example.com");
        FAIL();
    } catch (const OnboardingError& error) {
        ASSERT_TRUE(std::holds_alternative<OnboardingError::Server>(error.value));
        EXPECT_EQ(std::get<OnboardingError::Server>(error.value).status, 404);
    }
}

// Deep nesting in any part of an answer, accepted or refused, is malformed
// input: the claim ends with the reader's error instead of a stack overflow.
TEST_F(Claiming, DeeplyNestedAnswersEndInAnError) {
    const std::string nested = HostileInput::nestedArrays();
    json deepTask = ControlPlaneFixtures::task();
    const std::string missing = "onboarding response is missing masked_label/collection_id/collection_token";
    const struct {
        const char* name;
        std::string body;
    } identities[] = {
        {"whole answer", nested},
        {"extra member", HostileInput::withMember(identityAnswer().dump(), "extra", nested)},
        {"extra member of the task",
         [&] {
             // The task is erased first so that the object has one "task" member, the nested one.
             // Both layers are joined as text, so the deep part never becomes a json value in the
             // test itself.
             json answer = identityAnswer();
             answer.erase("task");
             return HostileInput::withMember(answer.dump(), "task",
                                             HostileInput::withMember(deepTask.dump(), "extra", nested));
         }()},
    };
    for (const auto& c : identities) {
        SCOPED_TRACE(c.name);
        transport->answer(200, c.body);
        // The expected text is the one for missing fields, even where the three required members
        // are present and only an extra member is too deep.
        EXPECT_EQ(malformedAnswerText([&] { client.claim("p@example.com"); }), missing);
    }

    // Without the nested member this body would read as NotEligible with "not invited". With it
    // neither reason nor error is used, and the result is a plain server refusal holding the first
    // 240 bytes of the raw body.
    const std::string refusal = HostileInput::withMember(R"({"error":"not invited","reason":"not_eligible"})",
                                                         "extra", HostileInput::nestedObjects());
    transport->answer(403, refusal);
    try {
        client.claim("p@example.com");
        ADD_FAILURE() << "accepted";
    } catch (const OnboardingError& error) {
        EXPECT_EQ(error.value, OnboardingError::Case(OnboardingError::Server{403, refusal.substr(0, 240)}));
    }
}

TEST_F(Claiming, BaseURLWithoutHostIsABadPath) {
    // Building the client with such a base does not fail. The error comes from the claim, and the
    // transport sees no request.
    OnboardingClient broken("not a url", transport);
    EXPECT_EQ(malformedAnswerText([&] { broken.claim("p@example.com"); }), "bad path /v1/onboarding/claim");
    EXPECT_TRUE(transport->requests.empty());
}

TEST(OnboardingPlausibleEmail, LooseChecksOnly) {
    struct Case {
        const char* text;
        bool plausible;
    };
    const std::vector<Case> cases = {
        {"a@b.c", true},
        {" \ta@b.c\n", true},
        {"a@bc", false},
        {"@b.c", false},
        {"a@b@c.d", false},
        {"ab@cd", false},
        {"ab@.cd", false},
        {"ab@cd.", false},
        {"a b@c.d", false},
        {"a\tb@c.de", true},                               // only the plain space is looked at inside
        {"A..B@X..Y", true},                               // no second-dot rule, no letter case
        {"\xE6\x9D\x8E@\xE4\xBE\x8B.\xE4\xB8\xAD", true},  // 李@例.中: five characters, eleven bytes
        {"e\xCC\x81@x.y", true},                           // five characters with a combining accent
        {"\xE6\x9D\x8E@a.", false},
        {"", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(OnboardingClient::isPlausibleEmail(testCase.text), testCase.plausible);
    }
    // Four characters never are.
    EXPECT_FALSE(OnboardingClient::isPlausibleEmail("a@.b"));
}

TEST(OnboardingIdentityAnswer, UnusableAnswersAreMalformedAndNeverQuoteTheToken) {
    const std::string missing = "onboarding response is missing masked_label/collection_id/collection_token";
    const std::string badTask = "onboarding response contains an invalid formal-v4 task";
    const std::string unsafeID = "onboarding response contains a collection_id that is not one safe path component";
    // Replaces one member of a fresh valid answer, so each row below differs from an accepted
    // answer in that member alone.
    const auto changed = [](const char* key, json value) {
        json answer = identityAnswer();
        answer[key] = std::move(value);
        return answer.dump();
    };
    // A valid task with one added member, to show that "purpose" by itself makes the task invalid.
    json taskWithPurpose = ControlPlaneFixtures::task();
    taskWithPurpose["purpose"] = "x";
    // A null task is an error, whereas an absent one is accepted in the next test. The first row
    // puts the token into a body that is not JSON, where an error quoting its input would reveal
    // it.
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"not JSON", "<html>" + std::string(CollectionTokenFixtures::secret), missing},
        {"an array", "[1]", missing},
        {"empty masked label", changed("masked_label", ""), missing},
        {"numeric collection id", changed("collection_id", 5), missing},
        {"null token", changed("collection_token", nullptr), missing},
        {"task null", changed("task", nullptr), badTask},
        {"task with purpose", changed("task", taskWithPurpose), badTask},
        {"task against its contract", changed("task", json{{"session_code", "S9"}}), badTask},
        {"collection id climbing out", changed("collection_id", "../elsewhere"), unsafeID},
        {"collection id with a slash", changed("collection_id", "a/b"), unsafeID},
        {"collection id too long", changed("collection_id", std::string(129, 'a')), unsafeID},
    };
    for (const auto& [name, body, text] : cases) {
        SCOPED_TRACE(name);
        // The full text is compared, so a message that added any piece of the answer, the token
        // included, would fail.
        EXPECT_EQ(malformedAnswerText([&] { OnboardingClient::identity(HTTPResponse(200, {}, body)); }), text);
    }
}

TEST(OnboardingIdentityAnswer, OptionalPartsThatDoNotFitAreDropped) {
    json answer = identityAnswer();
    answer.erase("task");
    answer["expires_at"] = 1234;
    json consent = CollectionTokenFixtures::consent().toJSON();
    // One missing field drops the whole consent; no half-filled reference is returned.
    consent.erase("recorded_at");
    answer["consent"] = consent;
    // Status 201 is read here just as 200 is elsewhere.
    OnboardingIdentity identity = OnboardingClient::identity(HTTPResponse(201, {}, answer.dump()));
    EXPECT_EQ(identity.task, std::nullopt);
    EXPECT_EQ(identity.expiresAt, std::nullopt);
    EXPECT_EQ(identity.existingConsent, std::nullopt);

    answer["consent"] = "cr_1";
    EXPECT_EQ(OnboardingClient::identity(HTTPResponse(200, {}, answer.dump())).existingConsent, std::nullopt);
    // Empty consent texts are taken as they are.
    answer["consent"] = json{{"consent_record_id", ""},
                             {"policy_version", ""},
                             {"policy_hash", ""},
                             {"retention_option_id", ""},
                             {"recorded_at", ""}};
    // Presence decides for consent, not content: five empty strings still make a reference, while
    // an empty masked_label makes the whole answer malformed.
    EXPECT_EQ(OnboardingClient::identity(HTTPResponse(200, {}, answer.dump())).existingConsent,
              (ConsentReference{"", "", "", "", ""}));
}

TEST(OnboardingRefusal, ReasonDecidesRegardlessOfStatus) {
    using E = OnboardingError;
    // The wait is cut to whole seconds and held between 0 and 86400, one day: 30.9 gives 30, -5
    // gives 0, and 1e300, which no integer type could hold, gives 86400. A wait sent as text
    // counts as absent. An unknown or non-text reason falls back to Server with the status, and a
    // body without error text stands in for the message.
    const std::vector<std::tuple<const char*, int, std::string, E::Case>> cases = {
        {"not eligible", 403, R"({"reason":"not_eligible","error":"not invited"})", E::NotEligible{"not invited"}},
        {"locked with seconds", 429, R"({"reason":"locked","error":"slow","retry_after_seconds":30})",
         E::Locked{"slow", 30}},
        {"locked with a fraction", 429, R"({"reason":"locked","error":"slow","retry_after_seconds":30.9})",
         E::Locked{"slow", 30}},
        {"locked with a negative wait", 429, R"({"reason":"locked","error":"slow","retry_after_seconds":-5})",
         E::Locked{"slow", 0}},
        {"locked with a wait beyond a day", 429,
         R"({"reason":"locked","error":"slow","retry_after_seconds":18446744073709551615})", E::Locked{"slow", 86400}},
        {"locked with a huge fractional wait", 429, R"({"reason":"locked","error":"slow","retry_after_seconds":1e300})",
         E::Locked{"slow", 86400}},
        {"locked with seconds as text", 429, R"({"reason":"locked","error":"slow","retry_after_seconds":"30"})",
         E::Locked{"slow", std::nullopt}},
        {"plan complete on a 500", 500, R"({"reason":"plan_complete","error":"done"})", E::PlanComplete{"done"}},
        {"unknown reason", 409, R"({"reason":"other","error":"conflict"})", E::Server{409, "conflict"}},
        {"numeric reason", 400, R"({"reason":7,"error":"bad"})", E::Server{400, "bad"}},
        {"no error text", 403, R"({"reason":"not_eligible"})", E::NotEligible{R"({"reason":"not_eligible"})"}},
        {"empty body", 503, "", E::Server{503, ""}},
    };
    for (const auto& [name, status, body, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refusalOf(status, body), expected);
    }
}

TEST(OnboardingRefusal, HTMLBodyGivesItsFirst240BytesWithACutCharacterReplaced) {
    // 313 bytes in all, so the cut keeps the opening tag and 234 of the 300 letters.
    const std::string html = "<html>" + std::string(300, 'x') + "</html>";
    EXPECT_EQ(refusalOf(502, html), (OnboardingError::Case{OnboardingError::Server{502, html.substr(0, 240)}}));

    // "统" is three bytes; the 240-byte cut falls one byte into it.
    const std::string cut = std::string(239, 'a') + "统" + "tail";
    // 239 letters leave room for one byte of the character. That stray byte becomes U+FFFD, itself
    // three bytes, so the resulting text is 242 bytes long: the limit applies before the
    // replacement.
    EXPECT_EQ(refusalOf(502, cut),
              (OnboardingError::Case{OnboardingError::Server{502, std::string(239, 'a') + "\xEF\xBF\xBD"}}));
    // Here two of the three bytes fit. Together they become one replacement character, not one for
    // each byte.
    const std::string cutLater = std::string(238, 'a') + "统";
    EXPECT_EQ(refusalOf(502, cutLater),
              (OnboardingError::Case{OnboardingError::Server{502, std::string(238, 'a') + "\xEF\xBF\xBD"}}));
    // Broken bytes inside become one replacement each; whole characters stay.
    EXPECT_EQ(refusalOf(500, "a\xFF\xC3(b统"),
              (OnboardingError::Case{OnboardingError::Server{500, "a\xEF\xBF\xBD\xEF\xBF\xBD(b统"}}));
}

TEST(OnboardingErrorTexts, EveryRefusalInBothLanguages) {
    using E = OnboardingError;
    // The server's own message "m" shows up in none of these texts; only the wait and the HTTP
    // status are carried into them.
    const std::vector<std::tuple<E::Case, std::string, std::string>> cases = {
        {E::NotEligible{"m"},
         "This email address is not on the invitation list for this collection. Ask whoever arranged the collection "
         "which address to use.",
         "这个邮箱不在本次采集的邀请名单内。请联系为您安排采集的同事确认应当使用哪个邮箱。"},
        {E::Locked{"m", std::nullopt}, "Too many attempts. Try again later.", "尝试次数过多，请稍后再试。"},
        {E::Locked{"m", 30}, "Too many attempts. Try again in 30 seconds.", "尝试次数过多，请在 30 秒后重试。"},
        {E::PlanComplete{"m"}, "This collection plan is complete.", "本次采集计划已全部完成。"},
        {E::Server{502, "m"},
         "The collection server refused the request (HTTP 502). Try again later or contact whoever arranged the "
         "collection.",
         "采集服务器拒绝了请求（HTTP 502）。请稍后重试或联系为您安排采集的同事。"},
        {E::MalformedEmail{}, "Enter a valid email address.", "请输入有效的邮箱地址。"},
    };
    for (const auto& [value, english, chinese] : cases) {
        const OnboardingError error(value);
        SCOPED_TRACE(english);
        EXPECT_EQ(error.localizedDescription(false), english);
        EXPECT_EQ(error.localizedDescription(true), chinese);
        // what() takes no language and gives the Chinese text.
        EXPECT_EQ(std::string(error.what()), chinese);
    }
}

TEST(OnboardingErrorTexts, EqualityIsCaseAndPayload) {
    using E = OnboardingError;
    EXPECT_EQ(E(E::Locked{"m", 3}), E(E::Locked{"m", 3}));
    // A known wait and an absent one differ, even with the same message.
    EXPECT_FALSE(E(E::Locked{"m", 3}) == E(E::Locked{"m", std::nullopt}));
    // Both cases carry the same payload, so only the kind of refusal tells them apart.
    EXPECT_FALSE(E(E::NotEligible{"m"}) == E(E::PlanComplete{"m"}));
    EXPECT_FALSE(E(E::Server{500, "m"}) == E(E::Server{501, "m"}));
}
