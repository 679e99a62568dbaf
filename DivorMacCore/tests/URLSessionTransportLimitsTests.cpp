// No server can hold a call past its deadline, stall a part for ever or fill
// memory: each misbehaving server below runs until the client leaves, so a
// call can only end by the limit it tests. Deadlines are fractions of a
// second, against servers that never finish; no test depends on how fast the
// machine is.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "DivorMacCore/ControlPlane/ControlPlaneClient.h"
#include "DivorMacCore/ControlPlane/OnboardingClient.h"
#include "DivorMacCore/ControlPlane/URLSessionTransport.h"
#include "DivorMacCore/tests/MisbehavingHTTPServer.h"

namespace {

using namespace std::chrono_literals;
using Script = MisbehavingHTTPServer::Script;
using Limits = URLSessionTransport::Limits;

constexpr std::uint64_t MiB = 1024 * 1024;
// Planted in the request's address, as the token is in its header, so that the error text can be
// searched for both.
const std::string secretQuery = "?X-Amz-Signature=SIG_never_shown";
const std::string secretToken = "tok_never_shown";

// Without a Content-Length the body ends only when the connection closes, so the client can't
// learn the size beforehand and has to count what arrives.
const std::string headOfUnknownLength = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";

// A failed write means the client has left; that is the only way out of the loop.
Script endlessAtFullSpeed() {
    return [](MisbehavingHTTPServer::Answer& answer) {
        const std::string block(65536, '[');
        if (!answer.write(headOfUnknownLength)) return;
        while (answer.write(block)) {
        }
    };
}

// About 100 KiB/s without end: far below any size limit within a deadline.
Script endlessAtAPace() {
    // At this pace about 30 KiB arrive within the 0.3 seconds used below, against a limit of 8
    // MiB, so only the deadline can end the call.
    return [](MisbehavingHTTPServer::Answer& answer) {
        const std::string block(1024, ' ');
        if (!answer.write(headOfUnknownLength)) return;
        while (answer.write(block) && answer.pause(10ms)) {
        }
    };
}

// One byte every 50 ms, about 20 a second: never silent, yet far too slow for the default stall
// rule.
Script trickling() {
    return [](MisbehavingHTTPServer::Answer& answer) {
        if (!answer.write(headOfUnknownLength)) return;
        while (answer.write(" ") && answer.pause(50ms)) {
        }
    };
}

// The declared 104,857,600 bytes are over the 8 MiB limit from the start, and the body really
// follows, so the call ends the same way whether the client goes by the header or by the count.
Script declaringHundredMegabytes() {
    return [](MisbehavingHTTPServer::Answer& answer) {
        const std::string block(65536, '[');
        if (!answer.write("HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n")) return;
        while (answer.write(block)) {
        }
    };
}

// The blank line that ends the headers never comes, so a limit on the body alone wouldn't help. A
// line is 1,013 bytes; with a limit of 65,536 the 65th line goes over it.
Script headerLinesWithoutEnd() {
    return [](MisbehavingHTTPServer::Answer& answer) {
        const std::string line = "X-Padding: " + std::string(1000, 'p') + "\r\n";
        if (!answer.write("HTTP/1.1 200 OK\r\n")) return;
        while (answer.write(line)) {
        }
    };
}

Script answerOfLength(std::size_t bodyBytes) {
    return [bodyBytes](MisbehavingHTTPServer::Answer& answer) {
        answer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n" +
                     std::string(bodyBytes, 'b'));
    };
}

// 400 bytes a second for at least `duration`, then the end of a whole answer.
Script slowButMoving(std::chrono::milliseconds duration) {
    return [duration](MisbehavingHTTPServer::Answer& answer) {
        // One chunk of 8 bytes for each 20 ms: 2000 ms give 100 chunks and a declared length of
        // 800. The division rounds down, and the header uses the same count as the loop, so the
        // answer comes out whole.
        const auto chunks = static_cast<std::size_t>(duration / 20ms);
        if (!answer.write("HTTP/1.1 200 OK\r\nETag: \"slow-1\"\r\nContent-Length: " + std::to_string(chunks * 8) +
                          "\r\n\r\n")) {
            return;
        }
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            if (!answer.write("slowpart") || !answer.pause(20ms)) return;
        }
    };
}

// Returns the kind of error a failed send threw, after checking that its text shows neither the
// signature nor the token.
ControlPlaneError::Case secretFreeErrorOf(URLSessionTransport& transport, const HTTPRequest& request) {
    try {
        transport.send(request);
    } catch (const ControlPlaneError& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.find("SIG_never_shown"), std::string::npos) << text;
        EXPECT_EQ(text.find(secretToken), std::string::npos) << text;
        return error.value;
    }
    // The value returned next is only a filler. The failure recorded here makes the test fail even
    // where Cancelled is the expected case.
    ADD_FAILURE() << "the call ended without an error";
    return ControlPlaneError::Cancelled{};
}

// The script is a plain function pointer, so only scripts without parameters fit; the server is
// then made afresh for each case. The timeout is the deadline of a whole call, but for a part
// upload it is the time a stall may last.
struct MisbehaviourCase {
    const char* name;
    Script (*script)();
    HTTPExchange exchange;
    double timeout;
    Limits limits;
    ControlPlaneError::Case expected;
};

void PrintTo(const MisbehaviourCase& c, std::ostream* out) { *out << c.name; }

// Changes this one limit and leaves the others at their defaults.
Limits withCallAnswerBytes(std::uint64_t bytes) {
    Limits limits;
    limits.callAnswerBytes = bytes;
    return limits;
}

class ServerMisbehaviour : public testing::TestWithParam<MisbehaviourCase> {};

TEST_P(ServerMisbehaviour, EndsTheCallWithItsOwnRefusal) {
    const MisbehaviourCase& c = GetParam();
    MisbehavingHTTPServer server(c.script());
    // The null stands where a cancellation token could go, so none of these calls can end by being
    // cancelled.
    URLSessionTransport transport(c.timeout, nullptr, c.limits);
    const HTTPRequest request(c.exchange == HTTPExchange::partUpload ? "PUT" : "POST",
                              server.url("/v1/any") + secretQuery,
                              {{"Authorization", "Bearer " + secretToken}}, std::string("{}"), c.exchange);

    EXPECT_EQ(secretFreeErrorOf(transport, request), c.expected);
}

// Size cases get 60 seconds so that the limit is hit first, time cases 0.3 so that the deadline
// is. The same trickle ends as DeadlineExceeded in a call and as Stalled in a part upload, and the
// same endless answer stops at 8 MiB in a call but at 1 MiB for a part.
INSTANTIATE_TEST_SUITE_P(
    URLSessionTransport, ServerMisbehaviour,
    testing::Values(
        // Fast enough to reach the size limit long before the deadline.
        MisbehaviourCase{"CallAnswerWithoutEndAtFullSpeed", endlessAtFullSpeed, HTTPExchange::controlPlaneCall, 60,
                         Limits(), ControlPlaneError::AnswerTooLarge{8 * MiB}},
        MisbehaviourCase{"CallAnswerWithoutEndAtAPace", endlessAtAPace, HTTPExchange::controlPlaneCall, 0.3, Limits(),
                         ControlPlaneError::DeadlineExceeded{0.3}},
        MisbehaviourCase{"CallAnswerThatTrickles", trickling, HTTPExchange::controlPlaneCall, 0.3, Limits(),
                         ControlPlaneError::DeadlineExceeded{0.3}},
        MisbehaviourCase{"CallAnswerDeclaringHundredMegabytes", declaringHundredMegabytes,
                         HTTPExchange::controlPlaneCall, 60, Limits(), ControlPlaneError::AnswerTooLarge{8 * MiB}},
        MisbehaviourCase{"CallHeaderLinesWithoutEnd", headerLinesWithoutEnd, HTTPExchange::controlPlaneCall, 60,
                         withCallAnswerBytes(65536), ControlPlaneError::AnswerTooLarge{65536}},
        MisbehaviourCase{"PartAnswerWithoutEnd", endlessAtFullSpeed, HTTPExchange::partUpload, 60, Limits(),
                         ControlPlaneError::AnswerTooLarge{MiB}},
        MisbehaviourCase{"PartAnswerThatTrickles", trickling, HTTPExchange::partUpload, 0.3, Limits(),
                         ControlPlaneError::Stalled{0.3, 1024}}),
    [](const testing::TestParamInfo<MisbehaviourCase>& c) { return std::string(c.param.name); });

// The counterpart to the refusals: 60,000 bytes and a short head stay below 65,536, and the body
// must arrive complete.
TEST(URLSessionTransportLimits, AnAnswerWithinTheLimitIsTakenWhole) {
    MisbehavingHTTPServer server(answerOfLength(60000));
    URLSessionTransport transport(60, nullptr, withCallAnswerBytes(65536));
    const HTTPResponse response = transport.send(HTTPRequest("GET", server.url("/v1/any"), {}));
    EXPECT_EQ(response.body, std::string(60000, 'b'));
}

// A large part over a slow line takes longer than any call may; while bytes
// keep moving it finishes, however long it takes.
TEST(URLSessionTransportLimits, ASlowButMovingPartFinishesWhereACallWouldMissItsDeadline) {
    MisbehavingHTTPServer server(slowButMoving(2000ms));
    Limits limits;
    // The server sends about 400 bytes a second, which is under the default of 1,024 and would
    // count as a stall; at 16 it counts as moving.
    limits.stalledBelowBytesPerSecond = 16;
    // One second, half the time the server needs for its answer.
    URLSessionTransport transport(1, nullptr, limits);

    const HTTPResponse response = transport.send(
        HTTPRequest("PUT", server.url("/store/part"), {}, std::string(4096, 'v'), HTTPExchange::partUpload));
    EXPECT_EQ(response.header("etag"), "\"slow-1\"");
    EXPECT_EQ(response.body.size(), 800U);

    // Same server, transport and timeout, but without partUpload the request is an ordinary call,
    // so the one second bounds it as a whole.
    EXPECT_EQ(secretFreeErrorOf(transport, HTTPRequest("GET", server.url("/v1/collection/c"), {})),
              ControlPlaneError::Case(ControlPlaneError::DeadlineExceeded{1}));
}

TEST(URLSessionTransportLimits, ATokenSetWhileAnAnswerTricklesStillCancels) {
    MisbehavingHTTPServer server(trickling());
    auto token = std::make_shared<UploadCancellationToken>();
    URLSessionTransport transport(60, token);
    // The main thread is blocked in send, so a second one has to cancel. It waits for the request
    // to arrive first, so that the token is set during the exchange and not before it. The
    // 60-second timeout keeps the stall rule from ending the upload earlier.
    std::thread canceller([&] {
        server.awaitRequest();
        token->cancel();
    });
    EXPECT_EQ(secretFreeErrorOf(transport, HTTPRequest("PUT", server.url("/store/part"), {}, std::string("x"),
                                             HTTPExchange::partUpload)),
              ControlPlaneError::Case(ControlPlaneError::Cancelled{}));
    // The thread uses the server and the token by reference and must end before they go out of
    // scope.
    canceller.join();
}

// Goes through the client's own methods, which choose the kind of exchange themselves: uploadPart
// has to outlast the one second, status must not.
TEST(URLSessionTransportLimits, TheClientsBoundTheirCallsByTheDeadlineAndTheirPartsByTheStallRule) {
    MisbehavingHTTPServer server(slowButMoving(2000ms));
    Limits limits;
    limits.stalledBelowBytesPerSecond = 16;
    auto transport = std::make_shared<URLSessionTransport>(1, nullptr, limits);
    const ControlPlaneClient client(server.url("/"), transport, secretToken, true);

    const SignedPart signedPart =
        SignedPart::fromJSON({{"object_key", "raw/p/video.mp4"}, {"part_number", 1}, {"method", "PUT"},
                              {"upload_url", server.url("/store/part") + secretQuery},
                              {"headers", nlohmann::json::object()}, {"max_bytes", 8388608}});
    // The ETag comes back with its quotes, as the server sent it.
    EXPECT_EQ(client.uploadPart(signedPart, std::string(4096, 'v')), "\"slow-1\"");
    try {
        client.status("col_0123456789abcdef");
        FAIL() << "a status answer past its deadline was taken";
    } catch (const ControlPlaneError& error) {
        EXPECT_EQ(error.value, ControlPlaneError::Case(ControlPlaneError::DeadlineExceeded{1}));
        // The timeout is a double, but the message for the user has to show it as a plain 1.
        EXPECT_STREQ(error.what(), "服务端未在 1 秒内答完请求");
    }
}

// The claim that never ended grew the program by gigabytes; now it gives up
// at its deadline, or at its size limit when the bytes come fast.
TEST(URLSessionTransportLimits, AClaimAnswerWithoutEndGivesUp) {
    {
        // About 100 KiB a second for 0.3 seconds stays far below the size limit, so the deadline
        // ends this claim.
        MisbehavingHTTPServer server(endlessAtAPace());
        const OnboardingClient client(server.url("/"), std::make_shared<URLSessionTransport>(0.3, nullptr));
        try {
            client.claim("participant@example.org");
            FAIL() << "the claim never gave up";
        } catch (const ControlPlaneError& error) {
            EXPECT_EQ(error.value, ControlPlaneError::Case(ControlPlaneError::DeadlineExceeded{0.3}));
        }
    }
    // Here the deadline is a distant 60 seconds and the default limit of 8 MiB must end the claim.
    MisbehavingHTTPServer server(declaringHundredMegabytes());
    const OnboardingClient client(server.url("/"), std::make_shared<URLSessionTransport>(60, nullptr));
    try {
        client.claim("participant@example.org");
        FAIL() << "a hundred megabytes were taken as a claim answer";
    } catch (const ControlPlaneError& error) {
        EXPECT_EQ(error.value, ControlPlaneError::Case(ControlPlaneError::AnswerTooLarge{8 * MiB}));
    }
}

}  // namespace
