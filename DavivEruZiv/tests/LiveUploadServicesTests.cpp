// The live upload services under the real upload coordinator, against the
// strict in-process control plane: transfers run on their worker and answer
// on the GUI thread, the identity is chosen in its order, and what the
// program prints holds no secret.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Services/CollectionServices.h"
#include "DavivEruZiv/Coordination/LiveUploadServices.h"
#include "DavivEruZiv/Workspace/CampaignPresentationBuilder.h"
#include "DavivEruZiv/Workspace/UploadCardFace.h"
#include "DavivEruZiv/tests/LanguageScope.h"
#include "DavivEruZiv/tests/ManualScheduler.h"
#include "DavivEruZiv/tests/TestText.h"
#include "DivorCaptureEngine/FixtureSession.h"
#include "DivorMacCore/Campaign/InMemoryCollectionCampaignStore.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/Foundation/CurlLibrary.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/ScriptedTransport.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorTestSupport/StrictControlPlaneTransport.h"
#include "GuiTestApplication.h"
#include "InProcessTransports.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a freshly onboarded collection with a recorded session on disk, queued in a
// campaign. The tests then vary where the upload gets its identity from: the session authorized in
// this run, a stored token or a new claim.
class LiveUploadServicesTest : public testing::Test {
protected:
    // Onboarding goes through the same transports the upload uses later, so the strict plane
    // already knows the collection, its policy and its consent when the coordinator starts. The
    // order matters: the claim gives the token, the token opens the authorization, the consent
    // gives the collection id, and the folder, marker and campaign are all built from that id.
    LiveUploadServicesTest() {
        guiTestApplication();
        strict->withPlane([](StrictControlPlane& p) { p.onboardingMode = "email_direct"; });
        // Token files land in the test folder. The same environment is passed to the services and
        // to the assertions, so both look at the same store.
        environment[CollectionTokenStore::fileOverrideEnvironmentKey] = (folder.path / "token.json").string();
        options.controlPlane = controlPlane;
        options.partSizeBytes = 16384;

        const CollectionServices services(environment, transports);
        token = services.claim(StrictControlPlane::firstSeedEmail, controlPlane).token();
        const CollectionAuthorization opened = services.authorizeCollection(token, controlPlane);
        std::vector<std::string> acknowledged;
        // The consent names the acknowledgements the served policy requires, so the ids are
        // collected from the policy rather than written here. The campaign below records the same
        // list.
        for (const auto& point : opened.pending.policy.requiredAcknowledgements()) acknowledged.push_back(point.id);
        authorized = opened.coordinator.grantConsent(
            opened.pending, ConsentDecision(true, opened.pending.policy.retentionDefaultID(), acknowledged, "", ""));

        const std::string& id = authorized->collectionID;
        // The folder is named after the collection id and lies under the data root that the
        // repository is opened on. It must exist before the marker is saved into it.
        directory = FixtureSession::write(dataRoot() / "sessions" / id, 12, 30, 320, 240);
        PendingUploadMarker(id, authorized->gazeProfileID, "2026-12-14T06:00:00Z").save(directory);
        // The last argument queues this collection in the campaign. The campaigns of
        // LiveEventDeliveryTest leave it out, so there is no recording to upload there, just the
        // event.
        repository = std::make_unique<CampaignRepository>(
            dataRoot(), std::make_shared<InMemoryCollectionCampaignStore>(CollectionCampaign(
                            StrictControlPlane::firstSeedEmail, campaignLabel, authorized->gazeProfileID,
                            authorized->policy.version(), authorized->policy.hash, "one_year_max", acknowledged,
                            "", "", {id})));
        repository->load();
        lifecycle.apply(LifecycleEvent::showWorkspace());
    }

    fs::path dataRoot() const { return folder.path / "data"; }

    // Counts claim requests in the plane's own log. The constructor has already made its claim
    // through this plane, so tests compare with a count taken before the run, not with zero.
    std::size_t claims() {
        return strict->withPlane([](StrictControlPlane& p) {
            return static_cast<std::size_t>(
                std::count_if(p.requestLog.begin(), p.requestLog.end(),
                              [](const auto& request) { return request.path == "/v1/onboarding/claim"; }));
        });
    }

    // Starts the coordinator and lets the GUI thread run until it drained or
    // reported a failure; returns what was printed meanwhile. With
    // `beforeRetry`, that is called on the first settling, and then the retry
    // delay passes and the coordinator runs until it settles again.
    std::string runUntilSettled(const std::function<void()>& beforeRetry = nullptr) {
        // The coordinator lives no longer than this call, so whatever a test checks afterwards has
        // to be copied into the fixture first. The lambda reads `current` when it is called, so a
        // test sets that before calling this function.
        UploadCoordinator coordinator(
            lifecycle,
            LiveUploadServices::live(options, *repository, [this] { return current; }, environment, transports),
            scheduler);
        bool settled = false;
        // Draining and a diagnostic both end the wait. Which of the two happened shows in
        // `failure`, which stays null after a plain drain.
        coordinator.setOnDrained([&] { settled = true; });
        coordinator.setOnDiagnostic([&](const std::exception_ptr& error, DiagnosticStage) {
            failure = error;
            settled = true;
        });
        // The &= makes this a latch: one change reported on another thread turns it false, and
        // later reports on the GUI thread cannot turn it back.
        coordinator.setOnChange([&] { answeredOnGUIThread &= QThread::currentThread() == qApp->thread(); });
        // Capturing begins before start(), so lines printed during the start itself are part of
        // the result.
        captureStandardOutput();
        // The transfer answers through the event loop, so the loop below has to run for `settled`
        // to change. WaitForMoreEvents sleeps between events instead of spinning, and if start()
        // settles at once the loop is skipped. There is no time limit: a run that never settles
        // hangs the test.
        coordinator.start();
        while (!settled) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (beforeRetry) {
            // Taken before the callback so that it sees the state after the first failure; the
            // snapshot at the end replaces it.
            snapshot = coordinator.snapshot();
            beforeRetry();
            // Both are reset before the clock moves, because the retry may already settle while
            // advance() runs. Clearing `failure` also means that what the test sees afterwards
            // belongs to the second attempt.
            settled = false;
            failure = nullptr;
            // The clock is the manual one, so the retry falls due without real waiting.
            scheduler.advance(UploadCoordinator::retryDelaySeconds);
            while (!settled) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        snapshot = coordinator.snapshot();
        return capturedStandardOutput();
    }

    // Looks for the collection token and for three traces of an upload address: the store path,
    // the upload origin and the signature parameter.
    void expectNoSecretIn(const std::string& printed) const {
        EXPECT_EQ(printed.find(token.token), std::string::npos);
        EXPECT_EQ(printed.find("/_store/"), std::string::npos);
        EXPECT_EQ(printed.find(StrictControlPlane::defaultUploadOrigin), std::string::npos);
        EXPECT_EQ(printed.find("Signature"), std::string::npos);
    }

    // Checks the end state in the campaign, in the record on disk and in the token store, not just
    // in what the coordinator reports. A failing ASSERT leaves this helper but not the calling
    // test, which goes on with its own checks.
    void expectUploadedAndCredentialForgotten() {
        const std::string& id = authorized->collectionID;
        EXPECT_EQ(describe(failure), "");
        ASSERT_TRUE(repository->value());
        EXPECT_EQ(repository->value()->completedCollectionIDs, (std::vector<std::string>{id}));
        // Loaded afresh from the session folder, so this proves the final state was written to
        // disk.
        const auto record = PersistedUploadState::load(directory);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, UploadState::trainingReady);
        // The coordinator forgets the credential once nothing of the collection is left.
        EXPECT_FALSE(CollectionTokenStore::resolve(id, environment)->load());
        EXPECT_TRUE(answeredOnGUIThread);
    }

    const std::string controlPlane = "https://cp.strict.invalid";
    const std::string campaignLabel = "i***@strict.invalid (campaign)";
    // Declared before `transports`, whose initializer uses it; members are initialized in
    // declaration order. Tests keep this pointer to reach the plane behind the transports.
    std::shared_ptr<StrictControlPlaneTransport> strict = std::make_shared<StrictControlPlaneTransport>();
    std::shared_ptr<InProcessTransports> transports = std::make_shared<InProcessTransports>(strict);
    ProcessEnvironment::Environment environment;
    TestFolder folder;
    OnboardingOptions options;
    CollectionToken token;
    // The result of onboarding, used for ids and for the interrupted run.
    std::optional<AuthorizedCollectionSession> authorized;
    // What the services are told was authorized in this run. It starts empty, which stands for a
    // program started anew; a test copies `authorized` into it to play the run that did the
    // onboarding.
    std::optional<AuthorizedCollectionSession> current;
    fs::path directory;
    std::unique_ptr<CampaignRepository> repository;
    LifecycleStore lifecycle;
    ManualScheduler scheduler;
    UploadActivitySnapshot snapshot;
    std::exception_ptr failure;
    bool answeredOnGUIThread = true;
};

// With `current` set, the services have an identity at hand, so the claim count must not move. No
// token is saved by the test either, so the upload cannot have come from the store.
TEST_F(LiveUploadServicesTest, TheCollectionAuthorizedInThisRunUploadsWithoutAClaim) {
    current = authorized;
    const std::size_t claimsBefore = claims();
    const std::string printed = runUntilSettled();

    expectUploadedAndCredentialForgotten();
    EXPECT_EQ(claims(), claimsBefore);
    // The text stops after the slash, so the check does not depend on how many parts the fixture
    // video makes.
    EXPECT_NE(printed.find("[DavivEruZiv] background upload: uploaded video.mp4 part 1/"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("[DavivEruZiv] background upload: server quality check passed: training_ready\n"),
              std::string::npos);
    expectNoSecretIn(printed);
}

TEST_F(LiveUploadServicesTest, AnEarlierRunsUploadGoesOnFromItsRecordWithTheStoredTokenAndNoClaim) {
    // A run before this one stopped after one part and kept the token under
    // the collection; nothing is authorized in this run.
    UploadRunner::Options drill;
    // The same size as options.partSizeBytes, so the interrupted run and the resuming one cut the
    // file alike.
    drill.partSizeBytes = 16384;
    // The runner throws once one part is confirmed, leaving a record with exactly that part done.
    // This is the 1 in the "resuming: 1/" expected below.
    drill.failAfterConfirmedParts = 1;
    // This client talks to the strict plane directly with the token from onboarding, so the plane
    // keeps the confirmed part for the coordinator's run.
    const auto client = std::make_shared<const ControlPlaneClient>(controlPlane, strict, token.token);
    EXPECT_THROW(UploadRunner(directory, *authorized, client, CollectorBuildInfo::current(),
                              HostFacts::currentMachine(), drill, [](const std::string&) {})
                     .run(),
                 UploadRunnerError);
    // `current` stays empty in this test, so this stored token is the identity the services have
    // to find before they would turn to a claim.
    CollectionTokenStore::resolve(token.collectionID, environment)->save(token);
    const std::size_t claimsBefore = claims();

    const std::string printed = runUntilSettled();

    expectUploadedAndCredentialForgotten();
    EXPECT_EQ(claims(), claimsBefore);
    EXPECT_NE(printed.find("[DavivEruZiv] background upload: resuming: 1/"), std::string::npos) << printed;
    expectNoSecretIn(printed);
}

// Neither `current` nor a stored token is there, so the last choice, the claim, is made once. Its
// answer names another collection, and the run must stop before anything is recorded or stored.
TEST_F(LiveUploadServicesTest, WithoutRecordOrTokenAClaimForAnotherCollectionUploadsNothing) {
    // This server mints a new collection for every claim: the recovery
    // claim cannot name the queued one.
    const std::size_t claimsBefore = claims();
    const std::string printed = runUntilSettled();

    // The log and the notice name the mismatch, as --upload-session does.
    const std::string mismatch = "session folder " + authorized->collectionID +
                                 " does not belong to a collection of this participant: the recovery claim for it "
                                 "was answered with collection ";
    // Built with the program's own describe(), so the expectation follows its wording. The id of
    // the newly minted collection comes after it and is unknown here, which is why the checks
    // compare beginnings only.
    const std::string refusal =
        UploadRunnerError::describe(UploadRunnerError::SessionIdentityMismatch{mismatch});
    // rfind with position 0 can match only at the very start: it gives 0 if the text begins with
    // `refusal` and npos otherwise, even if the words occur later on.
    EXPECT_EQ(describe(failure).rfind(refusal, 0), 0u) << describe(failure);
    EXPECT_EQ(claims(), claimsBefore + 1);
    const UploadProblem problem = snapshot.failures.at(authorized->collectionID);
    // Must be fatal: std::get below throws if the variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<UploadProblem::LocalData>(problem.value));
    const auto& local = std::get<UploadProblem::LocalData>(problem.value);
    EXPECT_EQ(local.why, UploadProblem::LocalData::Why::foreignRecording);
    EXPECT_EQ(local.detail.rfind(mismatch, 0), 0u) << local.detail;
    // No upload record was begun for the folder, and the token of the foreign collection was not
    // left in the store.
    EXPECT_FALSE(PersistedUploadState::load(directory));
    EXPECT_FALSE(CollectionTokenStore::resolve(environment)->load());
    EXPECT_NE(printed.find("[DavivEruZiv] upload stopped: localData (" + refusal), std::string::npos) << printed;
    expectNoSecretIn(printed);
}

// The callback runs between the two attempts, while the first failure is still in `failure` and
// `snapshot`. The closing helper then expects an empty failure, which holds because
// runUntilSettled clears it before the retry.
TEST_F(LiveUploadServicesTest, AnInjectedServerFailureIsRememberedAndRetriedAfterThirtySeconds) {
    current = authorized;
    strict->failNext(StrictControlPlane::Route::signPart, 1, 503);
    const std::string printed = runUntilSettled([this] {
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(snapshot.failures.at(authorized->collectionID), UploadProblem::rejected(503));
        // Exactly one retry is waiting, 30 seconds ahead. This has to be checked before the clock
        // is advanced past it.
        EXPECT_EQ(scheduler.delays(), (std::vector<double>{30.0}));
    });

    EXPECT_NE(printed.find("[DavivEruZiv] upload stopped: rejected(status: 503)\n"), std::string::npos) << printed;
    // The retry goes on to the end.
    expectUploadedAndCredentialForgotten();
    expectNoSecretIn(printed);
}

namespace {

// libcurl removed or damaged since the start: the first call that needs it,
// deep in the transfer, meets its loader's error.
class TransportWithoutLibcurl final : public ControlPlaneTransport {
public:
    HTTPResponse send(const HTTPRequest&) override {
        throw CurlLibrary::LoadError("Cannot load libcurl.so.4: libcurl.so.4: file too short");
    }
};

}  // namespace

TEST_F(LiveUploadServicesTest, ALibraryGoneSinceTheStartIsNamedAndTheCardDoesNotBlameTheNetwork) {
    current = authorized;
    // Swapped in after the fixture's constructor, so onboarding still went through the strict
    // plane and only the upload meets the missing library.
    transports->transport = std::make_shared<TransportWithoutLibcurl>();
    const std::string printed = runUntilSettled();

    ASSERT_NE(failure, nullptr);
    const UploadProblem problem = snapshot.failures.at(authorized->collectionID);
    EXPECT_EQ(problem, UploadProblem::missingLibrary("libcurl.so.4", "libcurl4"));
    EXPECT_NE(printed.find("[DavivEruZiv] upload stopped: missingLibrary(libcurl.so.4)\n"), std::string::npos)
        << printed;
    // Retrying cannot bring the library back; the participant's own retry may.
    EXPECT_TRUE(scheduler.delays().empty());
    // Nothing counts as waiting for a later attempt, in line with the empty scheduler above.
    EXPECT_EQ(snapshot.waitingUpload(), std::nullopt);

    // Returns a function instead of a text, so the presentation is built each time the function is
    // called and can follow the language set at that moment.
    const auto card = [this](auto part) {
        return [this, part] {
            const std::optional<CampaignProgressPresentation> presentation = CampaignPresentationBuilder::progress(
                *repository->value(), snapshot, std::nullopt, std::chrono::system_clock::now(), false);
            // An empty presentation becomes a readable mismatch in the table instead of an access
            // to an empty optional.
            return presentation ? part(UploadCardFace::of(*presentation)) : std::string("no presentation");
        };
    };
    // Each row holds a name, the function that gives the text, the Chinese text and the English
    // one. The card asks for a check and the notice names the library and its package; neither
    // speaks of the network.
    expectBothLanguages({
        {"card title", card([](const UploadCardFace& face) { return face.title; }), "上传需要核查",
         "Upload needs review"},
        {"card detail", card([](const UploadCardFace& face) { return face.detail; }),
         "已暂停自动重试，数据已保留。无需重采，请联系负责人。",
         "Auto-retry paused. Data is preserved. Do not re-record; contact the coordinator."},
        {"notice", [&] { return problem.participantExplanation(); },
         "这台电脑无法打开采集所需的程序库 libcurl.so.4，采集不会开始。请重新安装软件包 libcurl4（sudo apt install "
         "--reinstall libcurl4），然后重新打开 App。",
         "This computer cannot open the library libcurl.so.4, which collection needs, so no collection will start. "
         "Reinstall the package libcurl4 (sudo apt install --reinstall libcurl4), then open the app again."},
    });
    expectNoSecretIn(printed);
}

// Client events against a scripted server: an event leaves its file only
// once the server took it.
class LiveEventDeliveryTest : public testing::Test {
protected:
    // The event is saved before any coordinator exists, as if left over from earlier. No campaign
    // is saved here, so a test that needs a signed-in participant calls saveCampaign() first.
    LiveEventDeliveryTest() {
        guiTestApplication();
        environment[CollectionTokenStore::fileOverrideEnvironmentKey] = (folder.path / "token.json").string();
        options.controlPlane = "https://cp.scripted.invalid";
        events.save(event);
        lifecycle.apply(LifecycleEvent::showWorkspace());
    }

    // The repository takes the campaign from the store when it loads, so the save has to come
    // first.
    void saveCampaign() {
        campaignStore->save(CollectionCampaign("e@example.org", "e***@example.org", "gp_1", "v3", "hash-v3",
                                               "one_year_max", {"ack"}, "", ""));
        repository.load();
    }

    // Runs one attempt without a retry and also keeps the stage of the failure. The services are
    // told that no session was authorized in this run, so the event's credential must come from
    // the token store or from a claim.
    void runUntilSettled() {
        UploadCoordinator coordinator(lifecycle,
                                      LiveUploadServices::live(options, repository, [] {
                                          return std::optional<AuthorizedCollectionSession>();
                                      }, environment, transports),
                                      scheduler);
        bool settled = false;
        coordinator.setOnDrained([&] { settled = true; });
        coordinator.setOnDiagnostic([&](const std::exception_ptr& error, DiagnosticStage stage) {
            failure = error;
            failureStage = stage;
            settled = true;
        });
        captureStandardOutput();
        coordinator.start();
        while (!settled) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        snapshot = coordinator.snapshot();
        printed = capturedStandardOutput();
    }

    // The two tokens these tests use: the stored one and the one a claim hands out.
    void expectNoTokenPrinted() const {
        for (const char* token : {"stc_event", "stc_new"}) EXPECT_EQ(printed.find(token), std::string::npos) << printed;
    }

    // Declared first because the repository and the event store build their paths from it during
    // initialization. Both use the same data root, which is where the services look for the event.
    TestFolder folder;
    std::shared_ptr<ScriptedTransport> scripted = std::make_shared<ScriptedTransport>();
    std::shared_ptr<InProcessTransports> transports = std::make_shared<InProcessTransports>(scripted);
    ProcessEnvironment::Environment environment;
    OnboardingOptions options;
    std::shared_ptr<InMemoryCollectionCampaignStore> campaignStore =
        std::make_shared<InMemoryCollectionCampaignStore>();
    CampaignRepository repository{folder.path / "data", campaignStore};
    CollectionClientEventStore events{folder.path / "data"};
    CollectionClientEvent event = CollectionClientEvent::userCancelled("col_event_1");
    LifecycleStore lifecycle;
    ManualScheduler scheduler;
    UploadActivitySnapshot snapshot;
    std::exception_ptr failure;
    // Stays empty if the run drains without a diagnostic.
    std::optional<DiagnosticStage> failureStage;
    std::string printed;
};

TEST_F(LiveEventDeliveryTest, ASentEventLeavesTheOutbox) {
    saveCampaign();
    CollectionTokenStore::resolve("col_event_1", environment)
        ->save(CollectionToken{"stc_event", "col_event_1", "e***@example.org", {}, {}, {}});
    scripted->answer(200, "{}");
    runUntilSettled();

    EXPECT_EQ(failure, nullptr);
    // One request means that the stored token was used directly, with no claim before it. The
    // check is fatal because the lines below index the list.
    ASSERT_EQ(scripted->requests.size(), 1u);
    EXPECT_EQ(scripted->requests[0].url, "https://cp.scripted.invalid/v1/collection/col_event_1/client-failure");
    EXPECT_EQ(scripted->requests[0].headers.at("Authorization"), "Bearer stc_event");
    EXPECT_TRUE(events.pendingEvents().empty());
}

TEST_F(LiveEventDeliveryTest, AnEventOfASignedOutParticipantGoesOutWithItsCollectionsOwnToken) {
    // The participant who recorded it signed out and another signed in: a
    // claim with the new campaign's address could not reach this collection,
    // so its own token, kept past the sign-out, is what sends the event.
    campaignStore->save(CollectionCampaign("other@example.org", "o***@example.org", "gp_2", "v3", "hash-v3",
                                           "one_year_max", {"ack"}, "", ""));
    repository.load();
    CollectionTokenStore::resolve("col_event_1", environment)
        ->save(CollectionToken{"stc_event", "col_event_1", "e***@example.org", {}, {}, {}});
    // A 202 with an empty body counts as taken just like the 200 with a JSON body in the test
    // before.
    scripted->answer(202, "");
    runUntilSettled();

    EXPECT_EQ(describe(failure), "");
    ASSERT_EQ(scripted->requests.size(), 1u);
    EXPECT_EQ(scripted->requests[0].headers.at("Authorization"), "Bearer stc_event");
    EXPECT_TRUE(events.pendingEvents().empty());
    expectNoTokenPrinted();
}

// Calls the dependency directly, without a coordinator, in three cases: a stored token, no token,
// and a token that cannot be removed.
TEST_F(LiveUploadServicesTest, ForgettingACredentialRemovesItsTokenAndNeverFails) {
    const std::string& id = authorized->collectionID;
    const auto dependencies =
        LiveUploadServices::live(options, *repository, [] { return std::optional<AuthorizedCollectionSession>(); },
                                 environment, transports);
    const auto store = CollectionTokenStore::resolve(id, environment);
    store->save(token);
    dependencies.forgetCredential(id);
    EXPECT_FALSE(store->load());

    captureStandardOutput();
    dependencies.forgetCredential(id);  // nothing stored
    // A token that cannot be removed (a folder stands in its place) stays, silently.
    const std::string location = CollectionTokenStore::resolve("col_stuck", environment)->describesLocation();
    // The described location wraps the path in five characters before it and one after it. Of a
    // text of 40 characters, the 34 from index 5 on are the path. A change to that wording breaks
    // this line.
    const fs::path stuck = fs::path(location.substr(5, location.size() - 6));
    // The inner folder is what makes removal fail, since an empty folder could be deleted like a
    // file.
    fs::create_directories(stuck / "inside");
    dependencies.forgetCredential("col_stuck");
    EXPECT_EQ(capturedStandardOutput(), "");
    EXPECT_TRUE(fs::exists(stuck / "inside"));
}

// One answer is scripted, so the 503 ends the attempt. The event must remain in its file unchanged
// while a single retry waits 30 seconds ahead.
TEST_F(LiveEventDeliveryTest, ARefusedEventStaysAndIsRetriedLater) {
    saveCampaign();
    CollectionTokenStore::resolve("col_event_1", environment)
        ->save(CollectionToken{"stc_event", "col_event_1", "e***@example.org", {}, {}, {}});
    scripted->answer(503, R"({"error": "busy"})");
    runUntilSettled();

    EXPECT_EQ(failureStage, DiagnosticStage::uploadEvent);
    EXPECT_EQ(snapshot.failures.at("col_event_1"), UploadProblem::rejected(503));
    EXPECT_EQ(scheduler.delays(), (std::vector<double>{30.0}));
    EXPECT_EQ(events.pendingEvents(), (std::vector<CollectionClientEvent>{event}));
}

// Without a token there is nothing to send with, and without a campaign there is no address to
// claim for. The attempt must therefore fail before the first request and keep the event.
TEST_F(LiveEventDeliveryTest, WithoutTokenOrCampaignNothingIsSent) {
    runUntilSettled();

    ASSERT_NE(failure, nullptr);
    // An exception_ptr can be examined only by throwing it again. An exception of another type is
    // not caught here and fails the test.
    try {
        std::rethrow_exception(failure);
    } catch (const RuntimeError& error) {
        EXPECT_EQ(error.description(), "collection event credential unavailable");
    }
    EXPECT_TRUE(scripted->requests.empty());
    EXPECT_EQ(events.pendingEvents().size(), 1u);
}

// The scripted answers are used in order: 401 to the event sent with stc_event, 200 to the claim
// that hands out stc_new, then 200 to the event sent again.
TEST_F(LiveEventDeliveryTest, ARefusedTokenIsReissuedOnceForTheSignedInParticipant) {
    saveCampaign();
    CollectionTokenStore::resolve("col_event_1", environment)
        ->save(CollectionToken{"stc_event", "col_event_1", "e***@example.org", {}, {}, {}});
    // The claim answers with the event's own collection id, so the new token fits the event that
    // is waiting.
    const std::string reissued =
        R"({"masked_label": "e***@example.org", "collection_id": "col_event_1", "collection_token": "stc_new"})";
    scripted->answer(401, R"({"error": "expired"})");
    scripted->answer(200, reissued);
    scripted->answer(200, "{}");
    runUntilSettled();

    EXPECT_EQ(describe(failure), "");
    ASSERT_EQ(scripted->requests.size(), 3u);
    EXPECT_EQ(scripted->requests[1].url, "https://cp.scripted.invalid/v1/onboarding/claim");
    EXPECT_EQ(scripted->requests[2].headers.at("Authorization"), "Bearer stc_new");
    EXPECT_TRUE(events.pendingEvents().empty());
    expectNoTokenPrinted();
}

// The reissued token is refused as well. The three requests are the event, the claim and the event
// again; a fourth would mean that the services keep claiming.
TEST_F(LiveEventDeliveryTest, ASecondRefusalWaitsForANewSignIn) {
    saveCampaign();
    CollectionTokenStore::resolve("col_event_1", environment)
        ->save(CollectionToken{"stc_event", "col_event_1", "e***@example.org", {}, {}, {}});
    scripted->answer(401, R"({"error": "expired"})");
    scripted->answer(
        200, R"({"masked_label": "e***@example.org", "collection_id": "col_event_1", "collection_token": "stc_new"})");
    scripted->answer(401, R"({"error": "expired"})");
    runUntilSettled();

    EXPECT_EQ(scripted->requests.size(), 3u);
    // The collection is marked as blocked and its token is dropped, so the refused token is not
    // picked up again. The event itself stays in its file.
    EXPECT_EQ(snapshot.authorizationBlocked, (std::set<std::string>{"col_event_1"}));
    EXPECT_FALSE(CollectionTokenStore::resolve("col_event_1", environment)->load());
    EXPECT_EQ(events.pendingEvents().size(), 1u);
    expectNoTokenPrinted();
}

}  // namespace
