// The identity coordinator's production dependencies against the loopback
// control plane over real HTTP: each answer is awaited with an event loop
// that the answer itself ends, and must arrive on the GUI thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DavivEruZiv/tests/LoopbackControlPlaneProcess.h"
#include "DavivEruZiv/tests/LoopbackServerProgram.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using Coordinator = IdentityConsentCoordinator;

// Runs the coordinator's live claim, begin and grant in turn against a server process on this
// machine: the claimed token goes into begin, and the session that begin returns supplies the
// policy and the grant call. awaitAnswer turns each completion into a return value or a thrown
// exception and records the thread it came on. The first test ends by remembering the token and
// reading it back through two stores, with one file named after the hex of the collection id. The
// second test starts no server, because its claim must fail.
std::string lowerHex(const std::string& text) {
    std::string hex;
    char digits[3];
    for (const char byte : text) {
        // The inner cast stops a signed char from being sign-extended: byte 0xe6 would print as
        // "ffffffe6", which the three-byte buffer would cut to "ff".
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(static_cast<unsigned char>(byte)));
        hex += digits;
    }
    return hex;
}

// Starts a request and runs the event loop until its answer ends it; notes
// whether the answer came on the GUI thread.
template <class Value, class Request>
Value awaitAnswer(Request request, bool& onGuiThread) {
    QEventLoop loop;
    std::optional<Coordinator::Result<Value>> answer;
    // The completion writes to locals of this frame by reference, so the function must stay in
    // loop.exec() until the answer has come.
    request([&](Coordinator::Result<Value> result) {
        onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        answer = std::move(result);
        loop.quit();
    });
    EXPECT_FALSE(answer.has_value()) << "answers never arrive inside the call";
    // A quit() before exec() has no effect on the later exec(), so entering the loop with the
    // answer already there would wait forever.
    if (!answer) loop.exec();
    // A failed request becomes an ordinary exception here, which lets a test check it with the
    // throw macros.
    if (const auto* error = std::get_if<std::exception_ptr>(&*answer)) std::rethrow_exception(*error);
    return std::get<Value>(std::move(*answer));
}

// The permissions must match exactly: 0600 passes, while 0644 or 0400 fails.
bool privateFile(const fs::path& path) {
    return fs::exists(path) &&
           (fs::status(path).permissions() & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write);
}

TEST(IdentityConsentLiveDependencies, ClaimBeginAndGrantAuthorizeACollectionAndKeepBothTokens) {
    guiTestApplication();
    const LoopbackControlPlaneProcess server(serverProgram());
    ASSERT_EQ(server.post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
    const TestFolder root;
    const fs::path tokenFile = root.path / "token.json";
    // The same map is used again for the last resolve below, so that store works from the same
    // token path inside the test folder.
    const CollectionServices::Environment environment{{"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"},
                                                      {"ZORUZO_DIVOR_TOKEN_FILE", tokenFile.string()}};
    std::shared_ptr<CollectionTokenStoring> tokenStore = CollectionTokenStore::resolve(environment);
    // Every request goes through transports that a termination could end.
    const auto termination = std::make_shared<BackgroundWork::Termination>();
    const Coordinator::Dependencies live = Coordinator::Dependencies::live(
        server.baseURL, tokenStore, termination, environment, std::make_shared<URLSessionTransportFactory>());

    bool onGuiThread = false;
    const CollectionToken token = awaitAnswer<CollectionToken>(
        [&](Coordinator::TokenCompletion done) {
            live.claim(LoopbackControlPlaneProcess::invitedEmail, std::nullopt, std::move(done));
        },
        onGuiThread);
    EXPECT_TRUE(onGuiThread);
    EXPECT_FALSE(token.collectionID.empty());
    EXPECT_EQ(token.maskedLabel, "i***@strict.invalid");

    // Cleared before each request, so that the next check speaks for this answer and not for the
    // one before.
    onGuiThread = false;
    const Coordinator::ConsentSession session = awaitAnswer<Coordinator::ConsentSession>(
        [&](Coordinator::ConsentSessionCompletion done) { live.begin(token, std::move(done)); }, onGuiThread);
    EXPECT_TRUE(onGuiThread);
    EXPECT_EQ(session.pending.collectionID, token.collectionID);
    EXPECT_EQ(session.pending.task, token.task);

    // The ids come from the policy just received, so the decision covers each required point
    // whatever the server's policy lists.
    std::vector<std::string> acknowledged;
    for (const auto& point : session.pending.policy.requiredAcknowledgements()) acknowledged.push_back(point.id);
    const ConsentDecision decision(true, session.pending.policy.retentionDefaultID(), acknowledged, "测试 参与者",
                                   LoopbackControlPlaneProcess::signaturePNG);
    onGuiThread = false;
    const AuthorizedCollectionSession authorized = awaitAnswer<AuthorizedCollectionSession>(
        [&](Coordinator::GrantCompletion done) { session.grant(decision, std::move(done)); }, onGuiThread);
    EXPECT_TRUE(onGuiThread);
    EXPECT_EQ(authorized.collectionID, token.collectionID);
    EXPECT_EQ(authorized.policy, session.pending.policy);
    EXPECT_FALSE(authorized.consent.consentRecordID.empty());
    EXPECT_EQ(authorized.collectionToken, token.token);

    live.rememberToken(token);
    // The collection's file is the base name plus the id in hex: an id "ab" would give
    // "token.json.6162".
    const fs::path collectionFile = root.path / ("token.json." + lowerHex(token.collectionID));
    EXPECT_TRUE(privateFile(tokenFile));
    EXPECT_TRUE(privateFile(collectionFile));
    EXPECT_EQ(tokenStore->load(), token);
    // A second store, resolved from the id, must find the same token, so the check does not rest
    // on tokenStore alone.
    EXPECT_EQ(CollectionTokenStore::resolve(token.collectionID, environment)->load(), token);
}

TEST(IdentityConsentLiveDependencies, AClaimFailureArrivesOnTheGuiThreadAsTheError) {
    guiTestApplication();
    const TestFolder root;
    // Plain http is refused without the development switch, before any request.
    const CollectionServices services(CollectionServices::Environment{},
                                      std::make_shared<URLSessionTransportFactory>());
    const Coordinator::Dependencies live = Coordinator::Dependencies::live(
        "http://127.0.0.1:9", CollectionTokenStore::resolve({{"ZORUZO_DIVOR_TOKEN_FILE", (root.path / "t").string()}}),
        services);
    bool onGuiThread = false;
    // awaitAnswer sets the flag before it rethrows, so onGuiThread is meaningful even though the
    // call throws.
    EXPECT_ANY_THROW(awaitAnswer<CollectionToken>(
        [&](Coordinator::TokenCompletion done) { live.claim("a@b.cd", std::nullopt, std::move(done)); },
        onGuiThread));
    EXPECT_TRUE(onGuiThread);
}

}  // namespace
