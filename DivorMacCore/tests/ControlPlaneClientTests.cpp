/*
 * Checks what the control-plane client sends, how it reads the answers and which calls it refuses
 * before anything is sent. A scripted transport stands in for the network: the client turns a call
 * into a request, the transport records it and returns a fixed answer, and the client decodes that
 * answer or throws. Tests share the transport with the client, so they can look at the recorded
 * requests afterwards; an empty record shows that a call was stopped early. Several cases guard
 * what error texts may reveal, since they can quote a server's answer. One test uses the real
 * transport against a local server to see the headers that go over the wire.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "DivorMacCore/ControlPlane/ControlPlaneClient.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/ControlPlane/URLSessionTransport.h"
#include "DivorMacCore/tests/ControlPlaneFixtures.h"
#include "DivorMacCore/tests/HostileInput.h"
#include "DivorMacCore/tests/LoopbackHTTPServer.h"

using nlohmann::json;

namespace {

// Answers every request with one scripted response and keeps what was sent.
class CannedTransport final : public ControlPlaneTransport {
public:
    explicit CannedTransport(HTTPResponse answer) : response(std::move(answer)) {}
    HTTPResponse send(const HTTPRequest& request) override {
        // Recorded before the answer is returned, so a request counts as sent even when the client
        // then rejects the answer.
        sent.push_back(request);
        return response;
    }
    HTTPResponse response;
    // In order of sending. Refusal tests expect this to stay empty.
    std::vector<HTTPRequest> sent;
};

// The status can be set because the client must also read a JSON body on refusals, where it looks
// for an "error" text.
HTTPResponse jsonAnswer(const json& body, int status = 200) {
    return HTTPResponse(status, {{"Content-Type", "application/json"}}, body.dump());
}

// The prefix and 16 lowercase hex digits are the form that the local cleanup calls insist on;
// other calls accept a wider range of ids.
const std::string clientCollectionID = "col_0123456789abcdef";
// The path, query and fragment are there to be dropped. Requests must keep just the scheme, host
// and port, as in origin below, followed by the path of the endpoint.
const std::string baseURL = "https://collect.example.com:8443/ignored/base?q=1#f";
const std::string origin = "https://collect.example.com:8443";

// Serves as the answer to both the status and the complete call.
json statusAnswer() { return json{{"collection_id", clientCollectionID}, {"status", "training_ready"}}; }

// Holds the five members that decoding a ConsentReference requires; without one of them the
// consent call would fail to decode.
json consentAnswer() {
    return json{{"consent_record_id", "rec_1"},
                {"policy_version", "consent-v3"},
                {"policy_hash", ControlPlaneFixtures::policy().hash},
                {"retention_option_id", "keep_1y"},
                {"recorded_at", "2026-12-14T00:00:00Z"}};
}

CollectionClientEventMetrics metrics() {
    // Members not set below are expected as zero in the sent JSON. The fractions 12.5 and 0.25 are
    // exact in binary, so their decimal text is exact too.
    CollectionClientEventMetrics value;
    value.actualFPS = 12.5;
    value.abnormalFrameIntervalCount = 3;
    value.abnormalFrameIntervalFraction = 0.25;
    value.videoFrames = 80;
    value.labelRows = 80;
    value.plannedFrames = 90;
    return value;
}

struct EndpointCase {
    const char* name;
    // Makes the call and checks the decoded result itself, since each endpoint returns another
    // type.
    std::function<void(const ControlPlaneClient&)> call;
    json answer;
    const char* method;
    std::string url;
    // Compared as text, so the order of members and the lack of spaces count. Empty means that the
    // request must have neither a body nor a Content-Type.
    std::optional<std::string> body;  // compact JSON as sent
};

// Keeps a failure message down to the name of the case instead of a dump of its bytes.
void PrintTo(const EndpointCase& c, std::ostream* out) { *out << c.name; }

class Endpoints : public testing::TestWithParam<EndpointCase> {};

// Runs one call through a client with a token and compares the complete request. The answer is
// decoded in the same run, so a case fails if either direction is wrong.
TEST_P(Endpoints, SendExactlyTheirRequestAndDecodeTheirAnswer) {
    const auto& c = GetParam();
    auto transport = std::make_shared<CannedTransport>(jsonAnswer(c.answer));
    const ControlPlaneClient client(baseURL, transport, std::string("tok-123"));
    ASSERT_NO_THROW(c.call(client));
    // Stops here if the number is wrong, because the next line indexes the list. It also shows
    // that a successful call sends a single request.
    ASSERT_EQ(transport->sent.size(), 1U);
    const HTTPRequest& request = transport->sent[0];
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.url, c.url);
    EXPECT_EQ(request.body, c.body);
    // The whole map is compared, so an additional header fails the test as surely as a missing
    // one.
    std::map<std::string, std::string> headers{{"Accept", "application/json"}, {"Authorization", "Bearer tok-123"}};
    if (c.body) headers["Content-Type"] = "application/json";
    EXPECT_EQ(request.headers, headers);
}

// The expected bodies list their members in alphabetical order without spaces. Lists keep the
// order they were given, as with "ack_b" before "ack_a".
INSTANTIATE_TEST_SUITE_P(
    API, Endpoints,
    testing::Values(
        EndpointCase{"CreateSession",
                     [](const ControlPlaneClient& client) {
                         const auto pending =
                             client.createSession(CollectorBuildInfo{"com.example.app", "1.2.3", "45", "abc123"});
                         EXPECT_EQ(pending.collectionID, clientCollectionID);
                         EXPECT_EQ(pending.recommendedPartSizeBytes, 8388608);
                         EXPECT_EQ(pending.policy, ControlPlaneFixtures::policy());
                     },
                     ControlPlaneFixtures::createSessionAnswer(), "POST", origin + "/v1/collection-session",
                     R"({"collector":{"build":"45","bundle_id":"com.example.app","code_sha":"abc123","version":"1.2.3"}})"},
        EndpointCase{"SubmitConsentWithSignature",
                     [](const ControlPlaneClient& client) {
                         // The spaces around the name are gone from the expected body because the
                         // ConsentDecision constructor trims it.
                         const auto reference = client.submitConsent(
                             clientCollectionID, ControlPlaneFixtures::policy(),
                             ConsentDecision(true, "keep_1y", {"ack_b", "ack_a"}, " 李雷 ", "iVBORw0KGgo="),
                             "2026-12-14T00:00:00Z");
                         EXPECT_EQ(reference.consentRecordID, "rec_1");
                     },
                     consentAnswer(), "POST", origin + "/v1/collection/" + clientCollectionID + "/consent",
                     R"({"accepted":true,"accepted_at":"2026-12-14T00:00:00Z","acknowledged_points":["ack_b","ack_a"],)"
                     R"("policy_hash":")" + ControlPlaneFixtures::policy().hash +
                         R"(","policy_version":"consent-v3","retention_option_id":"keep_1y",)"
                         R"("signature_png_base64":"iVBORw0KGgo=","signer_name":"李雷"})"},
        EndpointCase{"SubmitConsentWithoutSignature",
                     [](const ControlPlaneClient& client) {
                         // A decision that declines is sent as well, with accepted set to false.
                         // The empty name and drawing must be left out of the body altogether, not
                         // sent as empty texts.
                         client.submitConsent(clientCollectionID, ControlPlaneFixtures::policy(),
                                              ConsentDecision(false, "keep_1y", {}, "", ""), "t");
                     },
                     consentAnswer(), "POST", origin + "/v1/collection/" + clientCollectionID + "/consent",
                     R"({"accepted":false,"accepted_at":"t","acknowledged_points":[],"policy_hash":")" +
                         ControlPlaneFixtures::policy().hash +
                         R"(","policy_version":"consent-v3","retention_option_id":"keep_1y"})"},
        EndpointCase{"ReportClientEventWithoutMetrics",
                     [](const ControlPlaneClient& client) {
                         // The collection id goes into the path and is not repeated in the body.
                         // With no metrics the member is missing rather than null.
                         client.reportClientEvent(CollectionClientEvent("evt_0123456789abcdef0123456789abcdef",
                                                                        clientCollectionID,
                                                                        CollectionClientEventOutcome::cancelled,
                                                                        CollectionClientEventReason::userCancelled,
                                                                        std::nullopt));
                     },
                     json::object(), "POST", origin + "/v1/collection/" + clientCollectionID + "/client-failure",
                     R"({"event_id":"evt_0123456789abcdef0123456789abcdef","outcome":"cancelled",)"
                     R"("reason":"user_cancelled","schema_version":"collection-client-event-1"})"},
        EndpointCase{"ReportClientEventWithMetrics",
                     [](const ControlPlaneClient& client) {
                         // With metrics, each counter is written even when it is zero, and a
                         // fraction of zero appears as 0.0 while a count of zero appears as 0.
                         client.reportClientEvent(CollectionClientEvent("evt_0123456789abcdef0123456789abcdef",
                                                                        clientCollectionID,
                                                                        CollectionClientEventOutcome::failed,
                                                                        CollectionClientEventReason::systemBusy,
                                                                        metrics()));
                     },
                     json::object(), "POST", origin + "/v1/collection/" + clientCollectionID + "/client-failure",
                     R"({"event_id":"evt_0123456789abcdef0123456789abcdef","metrics":{"abnormal_frame_interval_count":3,)"
                     R"("abnormal_frame_interval_fraction":0.25,"abnormal_label_age_count":0,"abnormal_label_age_fraction":0.0,)"
                     R"("actual_fps":12.5,"dropped_frame_count":0,"dropped_frame_fraction":0.0,"label_rows":80,)"
                     R"("longest_abnormal_frame_interval_streak":0,"longest_abnormal_label_age_streak":0,)"
                     R"("longest_dropped_frame_streak":0,"planned_frames":90,"video_frames":80},"outcome":"failed",)"
                     R"("reason":"system_busy","schema_version":"collection-client-event-1"})"},
        EndpointCase{"SignPart",
                     [](const ControlPlaneClient& client) {
                         const auto part = client.signPart(clientCollectionID, "raw/x/video.mp4", 3, 1024, "ab12");
                         EXPECT_EQ(part, SignedPart::fromJSON(ControlPlaneFixtures::signedPartAnswer()));
                     },
                     ControlPlaneFixtures::signedPartAnswer(), "POST",
                     origin + "/v1/collection/" + clientCollectionID + "/sign-part",
                     R"({"object_key":"raw/x/video.mp4","part_number":3,"sha256":"ab12","size_bytes":1024})"},
        EndpointCase{"Complete",
                     [](const ControlPlaneClient& client) {
                         // The quotation marks are part of the ETag and must be passed on, so they
                         // appear escaped in the body.
                         const auto answer = client.complete(
                             clientCollectionID, CompleteRequest{"m.json", "collection-manifest-1",
                                                           {CompletedObject{"k", "video.mp4", 5, "d",
                                                                            {CompletedPart{1, 5, "d", "\"e\""}}}}});
                         EXPECT_EQ(answer.status, "training_ready");
                     },
                     statusAnswer(), "POST", origin + "/v1/collection/" + clientCollectionID + "/complete",
                     R"({"manifest_object_key":"m.json","objects":[{"object_key":"k","parts":[{"etag":"\"e\"",)"
                     R"("part_number":1,"sha256":"d","size_bytes":5}],"relative_path":"video.mp4","sha256":"d",)"
                     R"("size_bytes":5}],"schema_version":"collection-manifest-1"})"},
        EndpointCase{"Status",
                     [](const ControlPlaneClient& client) {
                         EXPECT_EQ(client.status(clientCollectionID).status, "training_ready");
                     },
                     statusAnswer(), "GET", origin + "/v1/collection/" + clientCollectionID, std::nullopt},
        EndpointCase{"LocalCleanupVerification",
                     [](const ControlPlaneClient& client) {
                         EXPECT_TRUE(client.localCleanupVerification(clientCollectionID).eligible);
                     },
                     json{{"schema_version", "local-cleanup-check-1"},
                          {"collection_id", clientCollectionID},
                          {"eligible", true},
                          {"files", json::array()}},
                     "GET", origin + "/v1/collection/" + clientCollectionID + "/local-cleanup-check", std::nullopt},
        EndpointCase{"LocalCleanupAccess",
                     [](const ControlPlaneClient& client) {
                         // The address keeps its leading space and its capital letter in the
                         // request; the client sends it as given.
                         EXPECT_EQ(client.localCleanupAccess(" Person@Example.com", clientCollectionID).expiresAt,
                                   "later");
                     },
                     json{{"cleanup_token", "ct"}, {"expires_at", "later"}}, "POST",
                     origin + "/v1/onboarding/local-cleanup-access",
                     R"({"collection_id":"col_0123456789abcdef","email":" Person@Example.com"})"}),
    [](const testing::TestParamInfo<EndpointCase>& param) { return std::string(param.param.name); });

TEST(ControlPlaneClient, NoAuthorizationWithoutANonEmptyToken) {
    // An empty token must act like none, since otherwise the request would carry the word Bearer
    // with nothing after it.
    for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto transport = std::make_shared<CannedTransport>(jsonAnswer(statusAnswer()));
        // The client is a temporary, but the test shares ownership of the transport, so the
        // recorded request can still be read.
        ControlPlaneClient(baseURL, transport, token).status(clientCollectionID);
        EXPECT_EQ(transport->sent.at(0).headers, (std::map<std::string, std::string>{{"Accept", "application/json"}}));
    }
}

TEST(ControlPlaneClient, RefusedAnswersCarryTheServersText) {
    // Longer than the 240 bytes kept of other bodies: the text of an "error" member must arrive
    // uncut.
    const std::string longSentence(400, 'x');
    // 313 bytes, so the expected message is its first 240.
    const std::string page = "<html>" + std::string(300, 'p') + "</html>";
    // 239 ASCII bytes and then a three-byte character cut by the limit.
    const std::string cut = std::string(239, 'a') + "中文";
    // An "error" member that is not text falls back to the raw body. In the cut case one byte of
    // the next character fits under the limit and has to become the three-byte replacement
    // character, so the message stays valid UTF-8. A redirect counts as a refusal with its own
    // status.
    const struct {
        const char* name;
        HTTPResponse answer;
        ControlPlaneError::Rejected expected;
    } cases[] = {
        {"json error", jsonAnswer(json{{"error", longSentence}}, 409), {409, longSentence}},
        {"html page", HTTPResponse(502, {}, page), {502, page.substr(0, 240)}},
        {"error not text", jsonAnswer(json{{"error", 5}}, 400), {400, R"({"error":5})"}},
        {"cut character", HTTPResponse(500, {}, cut), {500, std::string(239, 'a') + "\xEF\xBF\xBD"}},
        {"empty", HTTPResponse(401, {}, ""), {401, ""}},
        {"redirect", HTTPResponse(302, {{"Location", "https://elsewhere/"}}, ""), {302, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ControlPlaneClient client(baseURL, std::make_shared<CannedTransport>(c.answer), std::nullopt);
        try {
            client.status(clientCollectionID);
            ADD_FAILURE() << "accepted";
        } catch (const ControlPlaneError& error) {
            // Compares the status together with the message.
            EXPECT_EQ(error.value, ControlPlaneError::Case(c.expected));
        }
    }
}

// Runs a call that should fail and returns the error's value. Other exception types pass through
// and fail the test.
ControlPlaneError::Case clientErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ControlPlaneError& error) {
        return error.value;
    }
    // Nothing was thrown. The failure is recorded without stopping the test, and the value
    // returned merely gives the caller something to compare.
    ADD_FAILURE() << "no ControlPlaneError";
    return ControlPlaneError::Cancelled{};
}

TEST(ControlPlaneClient, UndecodableAnswersNameTheStartOfTheBody) {
    // Still valid JSON, but without a member that a signed part needs. It takes another path to
    // the error than the second answer, which is not JSON at all, and both must quote the body.
    const json noURL = [] {
        json answer = ControlPlaneFixtures::signedPartAnswer();
        answer.erase("upload_url");
        return answer;
    }();
    for (const auto& answer : {jsonAnswer(noURL), HTTPResponse(200, {}, "not json at all")}) {
        const ControlPlaneClient client(baseURL, std::make_shared<CannedTransport>(answer), std::nullopt);
        const auto error = clientErrorOf([&] { client.signPart(clientCollectionID, "k", 1, 1, "d"); });
        // Stops the test on another kind of error, because std::get below would throw.
        ASSERT_TRUE(std::holds_alternative<ControlPlaneError::MalformedResponse>(error));
        const std::string text = std::get<ControlPlaneError::MalformedResponse>(error).text;
        // Only the start is looked for, since the words before it differ between the two answers.
        // The shorter body has fewer than 20 bytes, and substr then gives all of it.
        EXPECT_NE(text.find(" — body: " + answer.body.substr(0, 20)), std::string::npos) << text;
    }
}

// An id becomes part of a path, so characters that could end a segment, start a query or fragment,
// form an escape or break a header line must be refused. So must an empty id and one of 129
// characters.
TEST(ControlPlaneClient, UnsafeIdentifiersNeverReachThePath) {
    auto transport = std::make_shared<CannedTransport>(jsonAnswer(statusAnswer()));
    const ControlPlaneClient client(baseURL, transport, std::nullopt);
    for (const std::string& id : std::vector<std::string>{"", "a b", "../admin", "col_1/complete", "col?x=1", "col#f", "col%2F",
                                 std::string(129, 'a'), "col\r\nX: 1"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(clientErrorOf([&] { client.status(id); }),
                  ControlPlaneError::Case(ControlPlaneError::MalformedResponse{"bad path /v1/collection/" + id}));
        // The same check has to hold where the id stands in the middle of the path, not just at
        // its end.
        EXPECT_THROW(client.signPart(id, "k", 1, 1, "d"), ControlPlaneError);
    }
    EXPECT_TRUE(transport->sent.empty());
    // 128 characters is the longest id accepted. This call also shows that the empty record above
    // came from the refusals and not from a transport that records nothing.
    client.status(std::string(128, 'a'));
    EXPECT_EQ(transport->sent.size(), 1U);
}

TEST(ControlPlaneClient, BaseWithoutHostFormsNoURL) {
    auto transport = std::make_shared<CannedTransport>(jsonAnswer(statusAnswer()));
    // Without a scheme the text has no host part. The constructor takes it, and the error comes
    // with the first call, in the same form as for a bad id.
    const ControlPlaneClient client("collect.example.com", transport, std::nullopt);
    EXPECT_EQ(clientErrorOf([&] { client.status(clientCollectionID); }),
              ControlPlaneError::Case(
                  ControlPlaneError::MalformedResponse{"bad path /v1/collection/" + clientCollectionID}));
    EXPECT_TRUE(transport->sent.empty());
}

TEST(ControlPlaneClient, LocalCleanupCallsCheckTheIdentifierFirst) {
    auto transport = std::make_shared<CannedTransport>(jsonAnswer(json::object()));
    const ControlPlaneClient client(baseURL, transport, std::nullopt);
    // In turn: capital letters, 15 digits, 17 digits, and no prefix. The first three would pass
    // the wider check of the other calls.
    for (const std::string& id : std::vector<std::string>{"col_0123456789ABCDEF", "col_0123456789abcde", "col_0123456789abcdef0", "x"}) {
        // The message does not repeat the id, and it must be the same for both calls.
        const ControlPlaneError::Case expected = ControlPlaneError::MalformedResponse{"invalid local cleanup collection id"};
        EXPECT_EQ(clientErrorOf([&] { client.localCleanupVerification(id); }), expected) << id;
        EXPECT_EQ(clientErrorOf([&] { client.localCleanupAccess("a@b.c", id); }), expected) << id;
    }
    EXPECT_TRUE(transport->sent.empty());
}

TEST(ControlPlaneClient, ClientEventsWithNonFiniteMetricsAreNeverSent) {
    auto transport = std::make_shared<CannedTransport>(jsonAnswer(json::object()));
    const ControlPlaneClient client(baseURL, transport, std::nullopt);
    // Built with finite values first and spoiled afterwards, so the bad number reaches the encoder
    // without passing through the constructor.
    auto event = CollectionClientEvent("evt_0123456789abcdef0123456789abcdef", clientCollectionID,
                                       CollectionClientEventOutcome::failed, CollectionClientEventReason::systemBusy,
                                       metrics());
    // JSON has no way to write NaN, so encoding must throw before a request exists.
    event.metrics->actualFPS = std::nan("");
    EXPECT_THROW(client.reportClientEvent(event), JSONEncodingError);

    // The report path has to refuse infinity with its own error type, not the encoder's.
    auto bad = metrics();
    bad.droppedFrameFraction = std::numeric_limits<double>::infinity();
    EXPECT_THROW(
        client.reportClientFailure(clientCollectionID, ClientFailureReport(CollectionFailureReason::unknown, bad)),
        CollectionClientEventError);
    // The metrics are fine here; the slash in the collection id is the reason for the refusal.
    EXPECT_THROW(client.reportClientFailure("a/b", ClientFailureReport(CollectionFailureReason::unknown, metrics())),
                 CollectionClientEventError);
    EXPECT_TRUE(transport->sent.empty());

    // A valid failure report must go out in the form of a client event: the outcome is "failed",
    // the reason is spelled with underscores, and the collection id appears only in the path.
    client.reportClientFailure(clientCollectionID,
                               ClientFailureReport(CollectionFailureReason::videoNotSaved, metrics()));
    ASSERT_EQ(transport->sent.size(), 1U);
    const json sent = json::parse(*transport->sent[0].body);
    EXPECT_EQ(sent["outcome"], "failed");
    EXPECT_EQ(sent["reason"], "video_not_saved");
    EXPECT_FALSE(sent.contains("collection_id"));
}

// An empty method stands for a signed answer that names none, and the upload then has to use PUT.
// The object key and part number 3 come back in the error about a missing ETag.
SignedPart signedPart(std::string url, std::map<std::string, std::string> headers, std::string method = "") {
    return SignedPart{"raw/x/video.mp4", 3, std::move(method), std::move(url), std::move(headers), 8, std::nullopt};
}

TEST(ControlPlaneClient, PartUploadsSendOnlyTheSignedHeadersAndTheRealLength) {
    // The header name is in lower case on purpose: the client must find the ETag whatever its
    // case.
    auto transport = std::make_shared<CannedTransport>(HTTPResponse(200, {{"etag", "\"abc\""}}, ""));
    const ControlPlaneClient client(baseURL, transport, std::string("tok"));
    // The signed headers give a length twice, in two spellings and with wrong values. Both must
    // give way to a single one with the real size, 5 for "12345".
    const auto etag = client.uploadPart(
        signedPart("https://store.example/p?sig=s", {{"content-length", "999"}, {"Content-Length", "1"},
                                                     {"x-amz-checksum-sha256", "q="}}),
        "12345");
    EXPECT_EQ(etag, "\"abc\"");
    const HTTPRequest& request = transport->sent.at(0);
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.url, "https://store.example/p?sig=s");
    EXPECT_EQ(request.body, "12345");
    // The exact map also shows that the client's own token is not sent to the store, although this
    // client has one.
    EXPECT_EQ(request.headers,
              (std::map<std::string, std::string>{{"Content-Length", "5"}, {"x-amz-checksum-sha256", "q="}}));

    // A method given by the signed part wins over PUT, and an empty body still states its length
    // as 0.
    client.uploadPart(signedPart("https://store.example/p", {}, "POST"), "");
    EXPECT_EQ(transport->sent.at(1).method, "POST");
    EXPECT_EQ(transport->sent.at(1).headers, (std::map<std::string, std::string>{{"Content-Length", "0"}}));
}

TEST(ControlPlaneClient, PartUploadFailures) {
    // The query holds a marker in place of a signature, which must not turn up in an error text.
    const std::string secretURL = "http://store.example/p?X-Amz-Signature=SECRET";
    const struct {
        const char* name;
        std::string url;
        // Permits plain http, but only to this machine. The case with a remote host sets it and is
        // still refused; the loopback case leaves it off and is refused as well.
        bool allowInsecure;
        // The cases with a bad address get an answer with an ETag, which would count as success.
        // Their errors must therefore come from the check of the address.
        HTTPResponse answer;
        ControlPlaneError::Case expected;
    } cases[] = {
        {"no etag", "https://s/p", false, HTTPResponse(200, {}, ""), ControlPlaneError::MissingETag{"raw/x/video.mp4", 3}},
        {"empty etag", "https://s/p", false, HTTPResponse(200, {{"ETag", ""}}, ""),
         ControlPlaneError::MissingETag{"raw/x/video.mp4", 3}},
        {"refused", "https://s/p", false, HTTPResponse(403, {}, "<Error>denied</Error>"),
         ControlPlaneError::Rejected{403, "<Error>denied</Error>"}},
        {"not a url", "store.example/p?X-Amz-Signature=SECRET", false, HTTPResponse(200, {{"ETag", "e"}}, ""),
         ControlPlaneError::MalformedResponse{"upload_url is not a URL"}},
        {"plain http", secretURL, true, HTTPResponse(200, {{"ETag", "e"}}, ""),
         ControlPlaneError::MalformedResponse{
             "upload_url must be https (plain http only to this machine in development)"}},
        {"http loopback without override", "http://127.0.0.1:9/p?X-Amz-Signature=SECRET", false,
         HTTPResponse(200, {{"ETag", "e"}}, ""),
         ControlPlaneError::MalformedResponse{
             "upload_url must be https (plain http only to this machine in development)"}},
        {"other scheme", "file:///etc/passwd", true, HTTPResponse(200, {{"ETag", "e"}}, ""),
         ControlPlaneError::MalformedResponse{"upload_url is not a URL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ControlPlaneClient client(baseURL, std::make_shared<CannedTransport>(c.answer), std::nullopt,
                                        c.allowInsecure);
        try {
            client.uploadPart(signedPart(c.url, {}), "x");
            ADD_FAILURE() << "uploaded";
        } catch (const ControlPlaneError& error) {
            EXPECT_EQ(error.value, c.expected);
            // Checked for each case, as error texts may be written to logs while the address
            // grants access to the store.
            EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos);
        }
    }
    // With both conditions met, the override and a local host, plain http goes through.
    auto transport = std::make_shared<CannedTransport>(HTTPResponse(200, {{"ETag", "e"}}, ""));
    ControlPlaneClient(baseURL, transport, std::nullopt, true).uploadPart(signedPart("http://localhost:9/p", {}), "x");
    EXPECT_EQ(transport->sent.size(), 1U);
}

TEST(ControlPlaneClient, StoreErrorPagesLoseTheSignatureTheyEcho) {
    const std::string signature = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string url = "https://store.example/raw/x?X-Amz-Expires=900&X-Amz-Signature=" + signature;
    // The echoed address is cut by the 240-byte limit in the middle of the signature.
    const std::string page = "<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>" + signature +
                             "</SignatureProvided><Expires>900</Expires><URL>" + url + "</URL></Error>";
    // These two checks guard the test itself. The echoed signature begins at byte 233 and ends at
    // 297, so cutting at 240 leaves seven of its characters; if the page changed and the cut fell
    // elsewhere, the test would no longer try this.
    ASSERT_LT(page.find(url) + url.size() - signature.size(), 240U);
    ASSERT_GT(page.find(url) + url.size(), 240U);
    const ControlPlaneClient client(baseURL, std::make_shared<CannedTransport>(HTTPResponse(403, {}, page)),
                                    std::nullopt);
    const auto error = clientErrorOf([&] { client.uploadPart(signedPart(url, {}), "x"); });
    ASSERT_TRUE(std::holds_alternative<ControlPlaneError::Rejected>(error));
    const std::string text = std::get<ControlPlaneError::Rejected>(error).message;
    // Six characters are enough to detect the seven that a cut would leave, as well as the
    // complete copy earlier in the page.
    EXPECT_EQ(text.find(signature.substr(0, 6)), std::string::npos) << text;
    EXPECT_NE(text.find("SignatureDoesNotMatch"), std::string::npos);
    // The expiry value is also part of the address, yet it has to stay: blanking every query value
    // would make the store's message harder to use.
    EXPECT_NE(text.find("<Expires>900</Expires>"), std::string::npos);
}

// A server may echo the request it refused; its bearer token must not reach
// an error text (and from there an upload log line), whole or cut.
TEST(ControlPlaneClient, NoErrorTextCarriesTheClientsToken) {
    // 56 characters long, with different text at each end, so it can cross the cut and its start
    // can be recognized.
    const std::string token = "cpt_" + std::string(48, 'T') + "_end";
    // In the second case the token covers bytes 220 to 275, across the limit of 240. Replacing it
    // has to come before cutting: 220 + 10 + 7 = 237 bytes then fit whole, closing tag included.
    // Cutting first would leave 20 characters of the token that no longer match it.
    const struct {
        const char* name;
        HTTPResponse answer;
        std::string expected;
    } cases[] = {
        {"error text", jsonAnswer(json{{"error", "token Bearer " + token + " expired"}}, 401),
         "token Bearer <redacted> expired"},
        {"page cut inside the token", HTTPResponse(403, {}, std::string(220, 'p') + token + "</html>"),
         std::string(220, 'p') + "<redacted></html>"},
        {"undecodable answer", HTTPResponse(200, {}, "authorization: Bearer " + token),
         "the answer is not JSON — body: authorization: Bearer <redacted>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ControlPlaneClient client(baseURL, std::make_shared<CannedTransport>(c.answer), token);
        const auto error = clientErrorOf([&] { client.status(clientCollectionID); });
        // The first two cases give a refusal and the last an undecodable answer; both kinds carry
        // a text that must be clean.
        const std::string text = std::holds_alternative<ControlPlaneError::Rejected>(error)
                                     ? std::get<ControlPlaneError::Rejected>(error).message
                                     : std::get<ControlPlaneError::MalformedResponse>(error).text;
        EXPECT_EQ(text, c.expected);
        // The description shown to people is checked on its own, and for just the first 12
        // characters, so that a shortened token is noticed too.
        EXPECT_EQ(ControlPlaneError::describe(error).find(token.substr(0, 12)), std::string::npos);
    }
}

// The second body is a good status answer with one unknown member that is deeply nested. Unknown
// members are normally ignored, but here the depth must make the entire answer fail as not JSON.
TEST(ControlPlaneClient, DeeplyNestedAnswersAreNotJSON) {
    for (const std::string& body :
         {HostileInput::nestedArrays(), HostileInput::withMember(statusAnswer().dump(), "extra",
                                                                  HostileInput::nestedObjects())}) {
        const ControlPlaneClient client(baseURL, std::make_shared<CannedTransport>(HTTPResponse(200, {}, body)),
                                        std::nullopt);
        const auto error = clientErrorOf([&] { client.status(clientCollectionID); });
        ASSERT_TRUE(std::holds_alternative<ControlPlaneError::MalformedResponse>(error));
        // Searching backwards from position 0 can match only at the start, so this tests how the
        // text begins.
        EXPECT_EQ(std::get<ControlPlaneError::MalformedResponse>(error).text.rfind("the answer is not JSON", 0), 0U);
    }
}

// The real transport against a server on 127.0.0.1: what goes over the wire.
TEST(ControlPlaneClientOverHTTP, HeadersAndBodiesOnTheWire) {
    // The handlers run on the server's threads while the test runs on its own, so access to the
    // list needs the lock.
    std::mutex lock;
    std::vector<httplib::Request> seen;
    const auto record = [&](const httplib::Request& request) {
        const std::lock_guard guard(lock);
        // Stores a copy, because the handler's request does not outlive the handler.
        seen.push_back(request);
    };
    // Declared after the lock and the list, so it is destroyed before them and no handler is left
    // holding a dangling reference.
    LoopbackHTTPServer server([&](httplib::Server& routes) {
        routes.Get("/v1/collection/" + clientCollectionID,
                   [&](const httplib::Request& request, httplib::Response& response) {
                       record(request);
                       response.set_content(statusAnswer().dump(), "application/json");
                   });
        routes.Post("/v1/collection/" + clientCollectionID + "/sign-part",
                    [&](const httplib::Request& request, httplib::Response& response) {
                        record(request);
                        // A refusal on purpose, to see that the status and the server's sentence
                        // get through the real transport.
                        response.status = 409;
                        response.set_content(R"({"error":"part already complete"})", "application/json");
                    });
        routes.Put("/store/part", [&](const httplib::Request& request, httplib::Response& response) {
            record(request);
            // In lower case, so that finding the ETag without regard to case is tested over a real
            // connection as well.
            response.set_header("etag", "\"e-1\"");
        });
    });
    auto transport = std::make_shared<URLSessionTransport>(10, nullptr);
    // The last argument allows plain http, which the upload to this local server needs. The routes
    // are registered without the base path, so a client that kept it would miss them.
    const ControlPlaneClient client(server.url("/base/path"), transport, std::string("tok-1"), true);

    EXPECT_EQ(client.status(clientCollectionID).status, "training_ready");
    EXPECT_EQ(clientErrorOf([&] { client.signPart(clientCollectionID, "k", 1, 2, "d"); }),
              ControlPlaneError::Case(ControlPlaneError::Rejected{409, "part already complete"}));
    // The signed length of 1 is wrong on purpose; the server must see 3, the size of "abc".
    EXPECT_EQ(client.uploadPart(signedPart(server.url("/store/part"), {{"content-length", "1"}, {"X-Meta", "m"}}), "abc"),
              "\"e-1\"");

    const std::lock_guard guard(lock);
    // One request for each of the three calls, in the order they were made; the checks below index
    // by that order.
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0].get_header_value("Authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[0].get_header_value("Accept"), "application/json");
    EXPECT_FALSE(seen[0].has_header("Content-Type"));
    EXPECT_EQ(seen[1].get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].body, R"({"object_key":"k","part_number":1,"sha256":"d","size_bytes":2})");
    EXPECT_EQ(seen[2].method, "PUT");
    EXPECT_EQ(seen[2].body, "abc");
    // Client and transport could each add this header, and a second copy would make the request
    // ambiguous.
    EXPECT_EQ(seen[2].get_header_value_count("Content-Length"), 1U);
    EXPECT_EQ(seen[2].get_header_value("Content-Length"), "3");
    EXPECT_EQ(seen[2].get_header_value("X-Meta"), "m");
    // Headers that a client or an HTTP library may add by itself. The upload must carry none of
    // them, and above all not the bearer token, since it goes to the store and not to the control
    // plane.
    for (const char* absent : {"Authorization", "Accept", "Content-Type", "Expect"}) {
        EXPECT_FALSE(seen[2].has_header(absent)) << absent;
    }
}

}  // namespace

namespace {

TEST(ControlPlaneClient, ConsentSendsTheDecisionsNameAsItStands) {
    auto transport = std::make_shared<CannedTransport>(jsonAnswer(consentAnswer()));
    const ControlPlaneClient client(baseURL, transport, std::nullopt);
    ConsentDecision decision(true, "keep_1y", {"ack_a", "ack_b"}, "", "");
    // Set after construction, because the constructor would trim the spaces away.
    decision.signerName = "   ";
    client.submitConsent(clientCollectionID, ControlPlaneFixtures::policy(), decision, "t");
    const json sent = json::parse(*transport->sent.at(0).body);
    // The client neither trims again nor treats spaces as empty; it leaves out a name only when
    // the text is really empty, as the drawing is here.
    EXPECT_EQ(sent["signer_name"], "   ");
    EXPECT_FALSE(sent.contains("signature_png_base64"));
}

}  // namespace
