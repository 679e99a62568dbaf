/*
 * Drives the transport's HTTP sending with real requests to a server on the loopback interface,
 * and checks both the answers and what arrived. A fixture owns that server; its handlers run on
 * the server's side and share a request count, the last request and a gate with the test body. The
 * tests send through one transport, then read back the shared state, or turn the thrown error into
 * a value they can compare. Held requests stay open until tear-down opens the gate, which is how
 * the timeout, stall and cancellation cases get a server that stays silent. The last two tests
 * need no server: they pin the derived timeouts, the size limits and the error texts.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "DivorMacCore/ControlPlane/URLSessionTransport.h"
#include "DivorMacCore/tests/LoopbackHTTPServer.h"

namespace {

// Holds requests to "/hold" open until the test ends, so only a timeout or a
// cancellation can end the client's wait.
class HeldRequests {
public:
    // The wait gives up the lock while it sleeps, so the test thread can get in to see the arrival
    // and to release. The predicate is checked first, so a hold that begins after the release
    // returns at once. The 20 seconds bound the handler should no release come.
    void hold() {
        std::unique_lock guard(lock);
        ++arrived;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(20), [this] { return released; });
    }
    // The count of arrivals never goes down, so a request that came before this call is not
    // missed. After 10 seconds without one it returns all the same and reports nothing; the test
    // then fails on its own expectations.
    void waitForArrival() {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [this] { return arrived > 0; });
    }
    // The flag is never reset: one release lets go of the requests waiting now and of those that
    // come later.
    void release() {
        const std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    int arrived = 0;
    bool released = false;
};

// The server is declared last on purpose: members are built in order and destroyed in reverse, so
// the state its handlers capture exists before the server and outlives it. A field the handlers
// use must stay above it.
class URLSessionTransportTest : public testing::Test {
protected:
    std::atomic<int> requestCount{0};
    HeldRequests held;
    httplib::Request lastRequest;
    std::mutex lastLock;

    LoopbackHTTPServer server{[this](httplib::Server& routes) {
        // Recorded before any handler answers, so the client never sees an
        // answer before the test can see the request.
        routes.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            // Counted before a route is looked up, so requests that match no route, or that are
            // held, count too.
            ++requestCount;
            const std::lock_guard guard(lastLock);
            lastRequest = request;
            // Unhandled passes the request on to the routes below; Handled would end it here and
            // no route would run.
            return httplib::Server::HandlerResponse::Unhandled;
        });
        auto echo = [](const httplib::Request& request, httplib::Response& response) {
            response.set_header("X-Method", request.method);
            response.set_content(request.body, "text/plain");
        };
        routes.Post("/echo", echo);
        routes.Put("/echo", echo);
        routes.Get("/echo", echo);
        routes.Delete("/echo", echo);
        routes.Get("/failure", [](const httplib::Request&, httplib::Response& response) {
            response.status = 500;
            response.set_content(R"({"error":"boom"})", "application/json");
        });
        routes.Get("/empty", [](const httplib::Request&, httplib::Response& response) {
            response.status = 204;
            response.set_header("ETag", "\"abc\"");
        });
        // The target is a route that works, so a client that followed it would show a 200 and a
        // second request instead of a 302 and one.
        routes.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", "/echo");
        });
        auto hold = [this](const httplib::Request&, httplib::Response& response) {
            held.hold();
            response.set_content("late", "text/plain");
        };
        routes.Get("/hold", hold);
        routes.Put("/hold", hold);
    }};

    // Runs before the fixture's members are destroyed, so a handler still waiting is let go before
    // the server is taken down.
    void TearDown() override { held.release(); }

    // Hands out a copy made under the lock, as a later request may overwrite the original from
    // another thread.
    httplib::Request seen() {
        const std::lock_guard guard(lastLock);
        return lastRequest;
    }
};

// Only a ControlPlaneError is caught; another exception leaves the function and fails the test.
// When nothing is thrown the failure is already recorded, so the Cancelled returned at the end
// cannot make a test that expects Cancelled pass.
ControlPlaneError::Case errorOf(URLSessionTransport& transport, const HTTPRequest& request) {
    try {
        transport.send(request);
    } catch (const ControlPlaneError& error) {
        return error.value;
    }
    ADD_FAILURE() << "no error";
    return ControlPlaneError::Cancelled{};
}

TEST_F(URLSessionTransportTest, SendsMethodHeadersAndBodyExactlyAsGiven) {
    URLSessionTransport transport(10, nullptr);
    const std::string body(2 * 1024 * 1024, 'b');  // large enough that libcurl would ask "Expect: 100-continue"
    const struct {
        const char* method;
        std::optional<std::string> body;
    } cases[] = {{"POST", std::string(R"({"a":1})")}, {"PUT", body}, {"GET", std::nullopt}, {"DELETE", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // The caller supplies Content-Length itself: "7" for the JSON body, "0" for GET and
        // DELETE, which have none.
        const auto response = transport.send(HTTPRequest(
            c.method, server.url("/echo"), {{"X-Signed", "v=1/2"}, {"Content-Length", std::to_string(c.body.value_or("").size())}},
            c.body));
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_EQ(response.header("x-method"), c.method);
        EXPECT_EQ(response.body, c.body.value_or(""));
        const auto request = seen();
        EXPECT_EQ(request.get_header_value("X-Signed"), "v=1/2");
        // libcurl adds Accept, and a form Content-Type to a POST, unless told not to; headers the
        // caller did not give must not show up.
        EXPECT_FALSE(request.has_header("Accept"));
        EXPECT_FALSE(request.has_header("Content-Type"));
        EXPECT_FALSE(request.has_header("Expect"));
        // Exactly one means the caller's length is not joined by a second one.
        EXPECT_EQ(request.get_header_value_count("Content-Length"), 1U);
    }
}

TEST_F(URLSessionTransportTest, SendsTheJSONHeadersItIsGiven) {
    URLSessionTransport transport(10, nullptr);
    transport.send(HTTPRequest("POST", server.url("/echo"),
                               {{"Accept", "application/json"}, {"Content-Type", "application/json"}}, "{}"));
    const auto request = seen();
    EXPECT_EQ(request.get_header_value("Accept"), "application/json");
    EXPECT_EQ(request.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(request.get_header_value_count("Content-Type"), 1U);
}

TEST_F(URLSessionTransportTest, ReturnsEveryStatusWithoutInterpretingIt) {
    URLSessionTransport transport(10, nullptr);
    const auto failure = transport.send(HTTPRequest("GET", server.url("/failure"), {}));
    EXPECT_EQ(failure.statusCode, 500);
    EXPECT_EQ(failure.body, R"({"error":"boom"})");

    const auto empty = transport.send(HTTPRequest("GET", server.url("/empty"), {}));
    EXPECT_EQ(empty.statusCode, 204);
    EXPECT_EQ(empty.body, "");
    for (const char* name : {"etag", "ETAG", "ETag"}) EXPECT_EQ(empty.header(name), "\"abc\"") << name;
    // An absent header is nullopt, which keeps it apart from a header that is present but empty.
    EXPECT_EQ(empty.header("X-Missing"), std::nullopt);

    const auto missing = transport.send(HTTPRequest("GET", server.url("/nowhere"), {}));
    EXPECT_EQ(missing.statusCode, 404);
}

TEST_F(URLSessionTransportTest, FollowsNoRedirect) {
    URLSessionTransport transport(10, nullptr);
    const auto response = transport.send(HTTPRequest("GET", server.url("/redirect"), {}));
    EXPECT_EQ(response.statusCode, 302);
    EXPECT_EQ(response.header("location"), "/echo");
    EXPECT_EQ(requestCount.load(), 1);
}

TEST_F(URLSessionTransportTest, RefusesSchemesOtherThanHTTPAndHeaderInjection) {
    URLSessionTransport transport(10, nullptr);
    // The ftp and dict URLs name the port the test server listens on, so a refused connection
    // cannot be what gives the error.
    for (const std::string& url : std::vector<std::string>{"file:///etc/hostname", "ftp://127.0.0.1:" + std::to_string(server.port) + "/",
                                  "dict://127.0.0.1:" + std::to_string(server.port) + "/"}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(std::holds_alternative<ControlPlaneError::Transport>(errorOf(transport, HTTPRequest("GET", url, {}))));
    }
    // Sent as it stands, the CR LF would end X-A and make X-Injected a header line of its own.
    const auto injected =
        errorOf(transport, HTTPRequest("PUT", server.url("/echo"), {{"X-A", "1\r\nX-Injected: 1"}}, "x"));
    EXPECT_EQ(injected, ControlPlaneError::Case(ControlPlaneError::Transport{"invalid header field"}));
    EXPECT_EQ(requestCount.load(), 0);
}

TEST_F(URLSessionTransportTest, ConnectionFailureIsATransportError) {
    // A port that is bound but not listening refuses every connection, and
    // stays ours while bound: a port given back could be taken by a test
    // running alongside.
    const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(bound, 0);
    sockaddr_in address{};
    // The port stays zero from the initialiser, so bind picks a free one, and getsockname below
    // reads back which.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int refusingPort = ntohs(address.sin_port);
    URLSessionTransport transport(10, nullptr);
    const auto error =
        errorOf(transport, HTTPRequest("GET", "http://127.0.0.1:" + std::to_string(refusingPort) + "/", {}));
    ::close(bound);
    ASSERT_TRUE(std::holds_alternative<ControlPlaneError::Transport>(error));
    EXPECT_FALSE(std::get<ControlPlaneError::Transport>(error).text.empty());
}

TEST_F(URLSessionTransportTest, AnIdleServerTimesOut) {
    URLSessionTransport transport(1, nullptr);
    const auto error = errorOf(transport, HTTPRequest("GET", server.url("/hold"), {}));
    EXPECT_EQ(error, ControlPlaneError::Case(ControlPlaneError::DeadlineExceeded{1}));
}

TEST_F(URLSessionTransportTest, AnIdlePartUploadStalls) {
    URLSessionTransport transport(1, nullptr);
    // Same silent server as in the test above, but a part upload is judged by its speed: one byte
    // in a window of 1 second is below 1024 bytes per second.
    const auto error =
        errorOf(transport, HTTPRequest("PUT", server.url("/hold"), {}, std::string("x"), HTTPExchange::partUpload));
    EXPECT_EQ(error, ControlPlaneError::Case(ControlPlaneError::Stalled{1, 1024}));
}

TEST_F(URLSessionTransportTest, ATokenSetBeforehandSendsNothing) {
    auto token = std::make_shared<UploadCancellationToken>();
    token->cancel();
    URLSessionTransport transport(10, token);
    EXPECT_EQ(errorOf(transport, HTTPRequest("GET", server.url("/echo"), {})),
              ControlPlaneError::Case(ControlPlaneError::Cancelled{}));
    // The second call shows that the token stays set and the transport goes on refusing.
    EXPECT_EQ(errorOf(transport, HTTPRequest("GET", server.url("/echo"), {})),
              ControlPlaneError::Case(ControlPlaneError::Cancelled{}));
    EXPECT_EQ(requestCount.load(), 0);
}

TEST_F(URLSessionTransportTest, ATokenSetWhileWaitingEndsTheCallWhileTheServerStillHoldsIt) {
    auto token = std::make_shared<UploadCancellationToken>();
    URLSessionTransport transport(30, token);
    // The async policy is needed: a deferred call would start only at get(), and the wait for its
    // arrival would be in vain.
    auto call = std::async(std::launch::async, [&] { return errorOf(transport, HTTPRequest("GET", server.url("/hold"), {})); });
    held.waitForArrival();
    token->cancel();
    // The server answers only at tear-down, so the call can only end by cancellation.
    EXPECT_EQ(call.get(), ControlPlaneError::Case(ControlPlaneError::Cancelled{}));
}

TEST_F(URLSessionTransportTest, OneTransportServesSeveralThreadsAtOnce) {
    URLSessionTransport transport(10, std::make_shared<UploadCancellationToken>());
    std::vector<std::future<HTTPResponse>> calls;
    for (int index = 0; index < 8; ++index) {
        // The index is captured by value because the loop changes it while the calls run.
        calls.push_back(std::async(std::launch::async, [&transport, this, index] {
            return transport.send(HTTPRequest("POST", server.url("/echo"), {}, "body-" + std::to_string(index)));
        }));
    }
    // Each answer must match its own call, "body-3" for the fourth, so answers swapped between
    // threads would show.
    for (int index = 0; index < 8; ++index) EXPECT_EQ(calls[static_cast<std::size_t>(index)].get().body, "body-" + std::to_string(index));
}

// A call ends at the caller's timeout, never later; a part may run on while
// it moves, and a minute at most without moving is a stall.
TEST(URLSessionTransport, TimeoutsFollowTheCaller) {
    // The deadline equals the timeout given, while the stall window is capped at 60: 10 gives 10,
    // 900 gives 60.
    EXPECT_EQ(URLSessionTransport(10, nullptr).requestTimeout(), 10);
    EXPECT_EQ(URLSessionTransport(10, nullptr).callDeadline(), 10);
    EXPECT_EQ(URLSessionTransport(10, nullptr).stallWindow(), 10);
    EXPECT_EQ(URLSessionTransport(60, nullptr).callDeadline(), 60);
    EXPECT_EQ(URLSessionTransport(900, nullptr).callDeadline(), 900);
    EXPECT_EQ(URLSessionTransport(900, nullptr).stallWindow(), 60);
    EXPECT_EQ(URLSessionTransport::perRequestTimeout, 60);
    const URLSessionTransport::Limits limits = URLSessionTransport(10, nullptr).limits();
    EXPECT_EQ(limits.callAnswerBytes, 8u * 1024 * 1024);
    EXPECT_EQ(limits.partAnswerBytes, 1024u * 1024);
    EXPECT_EQ(limits.stalledBelowBytesPerSecond, 1024u);
}

// The seconds are printed in their shortest form, 10 as "10" and 0.3 as "0.3", without padding
// zeros.
TEST(ControlPlaneError, DescriptionsAreTheFixedTexts) {
    const struct {
        ControlPlaneError::Case value;
        const char* description;
    } cases[] = {
        {ControlPlaneError::Transport{"x"}, "无法连接采集控制面：x"},
        {ControlPlaneError::Rejected{503, "busy"}, "服务端拒绝了请求（HTTP 503）：busy"},
        {ControlPlaneError::MalformedResponse{"x"}, "服务端返回的内容无法解析：x"},
        {ControlPlaneError::MissingETag{"a/b.mp4", 3}, "分片上传没有返回 ETag：a/b.mp4 #3"},
        {ControlPlaneError::Cancelled{}, "request cancelled"},
        {ControlPlaneError::DeadlineExceeded{10}, "服务端未在 10 秒内答完请求"},
        {ControlPlaneError::DeadlineExceeded{0.3}, "服务端未在 0.3 秒内答完请求"},
        {ControlPlaneError::AnswerTooLarge{8388608}, "服务端的答复超过 8388608 字节的上限"},
        {ControlPlaneError::Stalled{60, 1024}, "传输停滞：60 秒内平均每秒不足 1024 字节"},
    };
    for (const auto& c : cases) EXPECT_STREQ(ControlPlaneError(c.value).what(), c.description);
}

}  // namespace
