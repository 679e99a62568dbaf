// The error-report client against a loopback error service: what it sends,
// what it keeps when the service cannot take it, what it drops, and that
// closing never waits on a stalled service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "DavivEruZiv/Diagnostics/CrashHandler.h"
#include "DavivEruZiv/Diagnostics/DivorDiagnosticPrivacy.h"
#include "DavivEruZiv/Diagnostics/ErrorReportClient.h"
#include "DavivEruZiv/Diagnostics/ErrorReportOutbox.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "ErrorReportSink.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Long enough never to matter on a working machine; a broken sender fails
// the test instead of hanging it.
constexpr auto patience = 60s;

// Opens a new outbox on the folder, so the answer comes from the files on disk and not from the
// client's memory.
std::vector<fs::path> stored(const fs::path& folder) { return ErrorReportOutbox(folder, 1000).pending(); }

// Keeps the permission bits only: a folder's 040700 becomes 0700. info starts zeroed, so a failed
// stat gives 0, which matches no mode the tests expect.
unsigned mode(const fs::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Options for a client that sends to the given endpoint and scrubs events and breadcrumbs with the
// privacy rules. Insecure loopback is allowed because the sink speaks plain HTTP; without it the
// client would not send, as the endpoint table below shows.
ErrorReporterOptions sendingOptions(const std::string& endpoint, const fs::path& outbox) {
    ErrorReporterOptions options;
    options.endpoint = endpoint;
    options.allowInsecureLoopback = true;
    options.outbox = outbox;
    options.release = "com.tandrel.DavozuVuzuVevar@1.4.0+57";
    options.dist = "57";
    options.crashHandler = false;
    options.beforeSend = [](const ErrorReportEvent& event) { return DivorDiagnosticPrivacy::scrub(event); };
    options.beforeBreadcrumb = [](const ErrorReportBreadcrumb& breadcrumb) {
        return DivorDiagnosticPrivacy::scrubBreadcrumb(breadcrumb);
    };
    options.initialTags = {{"lifecycle_phase", "launching"}};
    options.contexts = {{"os", {{"name", "debian"}, {"version", "12"}}}, {"device", {{"arch", "x86_64"}}}};
    return options;
}

// Carries an email address and a machine name on purpose: scrubbing has to remove both, and the
// tests look for that in what is sent or stored.
ErrorReportEvent handled(const std::string& stage, const std::string& category) {
    ErrorReportEvent event;
    event.tags = {{"diagnostic_stage", stage}, {"diagnostic_category", category}};
    event.user = ErrorReportUser{.email = "ana@example.org"};
    event.serverName = "anas-laptop";
    return event;
}

// A breadcrumb of the category that scrubbing lets through with its phase; the navigation one in
// the next test is expected to vanish.
ErrorReportBreadcrumb lifecycle(const std::string& phase) {
    ErrorReportBreadcrumb breadcrumb;
    breadcrumb.category = "divor.lifecycle";
    breadcrumb.data = {{"phase", phase}};
    return breadcrumb;
}

TEST(ErrorReportClient, SinkGetsScrubbedEventsWithTheScope) {
    const TestFolder folder;
    const fs::path outbox = folder.path / "error-reports";
    ErrorReportSink sink;
    auto client = ErrorReportClient::live();
    client->start(sendingOptions(sink.endpoint(), outbox));
    client->setTag("lifecycle_phase", "capturing");
    client->addBreadcrumb(lifecycle("preparing"));
    ErrorReportBreadcrumb navigation;
    navigation.category = "navigation";
    client->addBreadcrumb(navigation);

    const std::string id = client->capture(handled("recording", "system_busy"));
    // The event is sent in the background, so the sink may be read only after flush reports that
    // the sender is done.
    ASSERT_TRUE(client->flush(patience));

    const auto delivered = sink.delivered();
    ASSERT_EQ(delivered.size(), 1u);
    const json& event = delivered[0];
    EXPECT_EQ(event.at("event_id"), id);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(event.at("user"), (json{{"ip_address", "0.0.0.0"}}));
    EXPECT_FALSE(event.contains("server_name"));
    EXPECT_EQ(event.at("platform"), "native");
    EXPECT_EQ(event.at("release"), "com.tandrel.DavozuVuzuVevar@1.4.0+57");
    EXPECT_EQ(event.at("dist"), "57");
    EXPECT_EQ(event.at("environment"), "production");
    // Tags of the event and of the client are merged; lifecycle_phase is capturing because setTag
    // replaced the initial launching.
    EXPECT_EQ(event.at("tags"), (json{{"diagnostic_stage", "recording"},
                                      {"diagnostic_category", "system_busy"},
                                      {"lifecycle_phase", "capturing"}}));
    EXPECT_EQ(event.at("message"), (json{{"formatted", "Collector recording: system_busy"}}));
    EXPECT_EQ(event.at("contexts"),
              (json{{"os", {{"name", "debian"}, {"version", "12"}}}, {"device", {{"arch", "x86_64"}}}}));
    const json& breadcrumbs = event.at("breadcrumbs").at("values");
    ASSERT_EQ(breadcrumbs.size(), 1u);
    EXPECT_EQ(breadcrumbs[0].at("data"), (json{{"phase", "preparing"}}));
    EXPECT_TRUE(breadcrumbs[0].contains("timestamp"));
    EXPECT_TRUE(sink.everyContentTypeWasJSON());

    EXPECT_TRUE(stored(outbox).empty());
    EXPECT_EQ(mode(outbox), 0700u);
    client->close();
}

TEST(ErrorReportClient, BeforeSendRunsBeforeAnythingIsWritten) {
    const TestFolder folder;
    const fs::path outbox = folder.path / "error-reports";
    ErrorReportSink sink;
    // With 503 the event stays on disk, where its file can be read after close.
    sink.answer(503);
    auto options = sendingOptions(sink.endpoint(), outbox);
    std::vector<std::size_t> filesSeenByHook;
    options.beforeSend = [&](const ErrorReportEvent& event) -> std::optional<ErrorReportEvent> {
        // Counts the files at the moment the hook runs. Both counts must be 0: the dropped event
        // may not leave a file for the second call to see, and the second may not be written
        // before its own hook returns.
        filesSeenByHook.push_back(stored(outbox).size());
        if (event.tags.count("drop") > 0) return std::nullopt;
        auto scrubbed = DivorDiagnosticPrivacy::scrub(event);
        // Set after scrubbing, so finding it in the file proves that the hook's return value is
        // stored and not the event passed to capture.
        scrubbed.serverName = "hook was here";
        return scrubbed;
    };
    auto client = ErrorReportClient::live();
    client->start(options);

    ErrorReportEvent dropped;
    dropped.tags["drop"] = "yes";
    client->capture(dropped);
    client->capture(handled("upload", "network"));
    client->close();

    EXPECT_EQ(filesSeenByHook, (std::vector<std::size_t>{0, 0}));
    const auto files = stored(outbox);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(mode(files[0]), 0600u);
    std::ifstream in(files[0]);
    const json event = json::parse(in);
    EXPECT_EQ(event.at("server_name"), "hook was here");
    EXPECT_EQ(event.at("user"), (json{{"ip_address", "0.0.0.0"}}));
}

TEST(ErrorReportClient, KeepsTheLastTwentyFourBreadcrumbs) {
    const TestFolder folder;
    ErrorReporterOptions options;
    options.outbox = folder.path;
    options.crashHandler = false;
    std::vector<ErrorReportEvent> seen;
    options.beforeSend = [&seen](const ErrorReportEvent& event) {
        seen.push_back(event);
        return std::optional<ErrorReportEvent>(event);
    };
    // No transport and no cancellation token, as this client has no endpoint to send to. The fixed
    // clock makes the timestamps of breadcrumbs and event predictable.
    ErrorReportClient client(nullptr, nullptr, [] { return ErrorReportTime(std::chrono::seconds(1'800'000'000)); });
    client.start(options);
    // Thirty go in and 24 stay, so phase-0 to phase-5 fall out and the list runs from phase-6 to
    // phase-29.
    for (int i = 0; i < 30; ++i) client.addBreadcrumb(lifecycle("phase-" + std::to_string(i)));
    client.capture(ErrorReportEvent{});

    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].breadcrumbs);
    ASSERT_EQ(seen[0].breadcrumbs->size(), 24u);
    EXPECT_EQ(seen[0].breadcrumbs->front().data.at("phase"), "phase-6");
    EXPECT_EQ(seen[0].breadcrumbs->back().data.at("phase"), "phase-29");
    EXPECT_EQ(seen[0].breadcrumbs->back().timestamp, ErrorReportTime(std::chrono::seconds(1'800'000'000)));
    EXPECT_EQ(seen[0].timestamp, ErrorReportTime(std::chrono::seconds(1'800'000'000)));
    // No endpoint: nothing is kept for sending.
    EXPECT_TRUE(stored(folder.path).empty());
    EXPECT_FALSE(client.isSending());
}

TEST(ErrorReportClient, ServiceUnavailableKeepsTheNewestThirtyForTheNextStart) {
    const TestFolder folder;
    const fs::path outbox = folder.path / "error-reports";
    ErrorReportSink sink;
    sink.answer(503);
    std::vector<std::string> ids;
    {
        // The first client is closed and destroyed by the end of this block, before the next one
        // opens the same folder.
        auto client = ErrorReportClient::live();
        client->start(sendingOptions(sink.endpoint(), outbox));
        for (int i = 0; i < 35; ++i) ids.push_back(client->capture(handled("upload", "network")));
        // flush also succeeds when the service refuses: it waits for the attempts to end, not for
        // delivery.
        ASSERT_TRUE(client->flush(patience));
        client->close();
    }
    EXPECT_TRUE(sink.delivered().empty());
    EXPECT_FALSE(sink.events().empty());
    ASSERT_EQ(stored(outbox).size(), 30u);

    sink.answer(200);
    auto next = ErrorReportClient::live();
    next->start(sendingOptions(sink.endpoint(), outbox));
    ASSERT_TRUE(next->flush(patience));
    std::vector<std::string> delivered;
    for (const auto& event : sink.delivered()) delivered.push_back(event.at("event_id"));
    // Of 35 ids the five oldest, at index 0 to 4, were pushed out, which leaves the 30 from index
    // 5 on. Comparing whole vectors also fixes their order, oldest first.
    EXPECT_EQ(delivered, std::vector<std::string>(ids.begin() + 5, ids.end()));
    EXPECT_TRUE(stored(outbox).empty());
}

TEST(ErrorReportClient, ClientErrorsDropTheEvent) {
    const TestFolder folder;
    ErrorReportSink sink;
    sink.answer(400);
    auto client = ErrorReportClient::live();
    client->start(sendingOptions(sink.endpoint(), folder.path));
    client->capture(handled("upload", "network"));
    ASSERT_TRUE(client->flush(patience));
    // One request and an empty outbox: a 400 is neither retried nor kept.
    EXPECT_EQ(sink.events().size(), 1u);
    EXPECT_TRUE(stored(folder.path).empty());
}

TEST(ErrorReportClient, CloseReturnsWhileTheServiceStalls) {
    const TestFolder folder;
    ErrorReportSink sink;
    std::promise<void> release;
    const std::shared_future<void> arrived = sink.holdUntil(release.get_future().share());
    auto client = ErrorReportClient::live();
    client->start(sendingOptions(sink.endpoint(), folder.path));
    client->capture(handled("upload", "network"));
    // Makes sure the request is inside the service before close is called; otherwise close could
    // win the race and no stall would be tested.
    arrived.wait();

    // The service is released only after this returns, so a close that waited for the answer would
    // not get one.
    client->close();

    release.set_value();
    // The cancelled event waits for the next start.
    EXPECT_EQ(stored(folder.path).size(), 1u);
}

// A transport that ignores cancellation, as a stuck system call would.
class StuckTransport final : public ControlPlaneTransport {
public:
    // Blocks until the test sets release. Both promises are good for one use, since a second
    // set_value or get_future throws, so each object can take one send.
    HTTPResponse send(const HTTPRequest&) override {
        arrived.set_value();
        release.get_future().wait();
        return HTTPResponse(200, {}, "");
    }
    std::promise<void> arrived;
    std::promise<void> release;
};

TEST(ErrorReportClient, CloseGivesUpOnASenderThatIgnoresCancellation) {
    const TestFolder folder;
    auto transport = std::make_shared<StuckTransport>();
    auto arrived = transport->arrived.get_future();
    ErrorReportClient client(transport, std::make_shared<UploadCancellationToken>());
    auto options = sendingOptions("https://errors.example.org/events?key=k", folder.path);
    // How long close gives its sender before it returns with the transport still blocked; kept
    // short so the test is quick.
    options.shutdownTime = 10ms;
    client.start(options);
    client.capture(handled("upload", "network"));
    arrived.wait();

    client.close();

    // Has to come before release: once the transport returns its 200, the sender may treat the
    // event as delivered and remove the file.
    EXPECT_EQ(stored(folder.path).size(), 1u);
    transport->release.set_value();
}

struct EndpointCase {
    std::string name;
    std::string endpoint;
    bool allowInsecureLoopback;
    bool sending;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EndpointCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const EndpointCase& c, std::ostream* out) { *out << c.name; }

class ErrorReportEndpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(ErrorReportEndpoint, IsCheckedLikeAControlPlaneAddress) {
    const TestFolder folder;
    const auto& c = GetParam();
    auto options = sendingOptions(c.endpoint, folder.path / "outbox");
    options.allowInsecureLoopback = c.allowInsecureLoopback;
    ErrorReportClient client(std::make_shared<StuckTransport>(), std::make_shared<UploadCancellationToken>());
    client.start(options);
    EXPECT_EQ(client.isSending(), c.sending);
    // Nothing is kept that would never be sent.
    EXPECT_EQ(fs::exists(folder.path / "outbox"), c.sending);
}

// The plain HTTP cases vary one thing at a time: the override admits a loopback address but not a
// remote one, and without it loopback is refused as well. The names become part of the test names,
// so they need to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    ErrorReportClient, ErrorReportEndpoint,
    testing::ValuesIn(std::vector<EndpointCase>{
        {"Https", "https://errors.example.org/api/1/store/?key=k", false, true},
        {"Empty", "", true, false},
        {"PlainHttpRemote", "http://errors.example.org/events", true, false},
        {"PlainHttpLoopbackWithoutOverride", "http://127.0.0.1:9/events", false, false},
        {"PlainHttpLoopbackWithOverride", "http://127.0.0.1:9/events", true, true},
        {"OtherScheme", "ftp://errors.example.org/events", true, false},
        {"NoScheme", "errors.example.org/events", true, false},
    }),
    [](const testing::TestParamInfo<EndpointCase>& c) { return c.param.name; });

struct DeliveryCase {
    int status;
    ErrorReportDelivery delivery;
};

// Codes from the edges of the ranges, with the exceptions among them: 408 and 429 are kept
// although the other 4xx answers here drop the event, and 302 is kept although it is no server
// error.
TEST(ErrorReportClient, WhatEachAnswerMeans) {
    const std::vector<DeliveryCase> cases = {
        {200, ErrorReportDelivery::delivered}, {202, ErrorReportDelivery::delivered},
        {299, ErrorReportDelivery::delivered}, {408, ErrorReportDelivery::keep},
        {429, ErrorReportDelivery::keep},      {500, ErrorReportDelivery::keep},
        {503, ErrorReportDelivery::keep},      {599, ErrorReportDelivery::keep},
        {302, ErrorReportDelivery::keep},      {400, ErrorReportDelivery::drop},
        {401, ErrorReportDelivery::drop},      {413, ErrorReportDelivery::drop},
        {499, ErrorReportDelivery::drop},
    };
    for (const auto& c : cases) EXPECT_EQ(errorReportDelivery(c.status), c.delivery) << c.status;
}

TEST(ErrorReportClient, StartsOnce) {
    const TestFolder folder;
    ErrorReporterOptions options;
    options.outbox = folder.path;
    options.crashHandler = false;
    ErrorReportClient client(nullptr, nullptr);
    client.start(options);
    // The first start had no endpoint, so a repeat is refused even when the client does not send.
    EXPECT_THROW(client.start(options), std::logic_error);
}

}  // namespace
