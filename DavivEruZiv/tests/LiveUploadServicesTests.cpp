// The live upload services under the real upload coordinator, against the
// strict in-process control plane: transfers run on their worker and answer
// on the GUI thread, the identity is chosen in its order, and what the
// program prints holds no secret.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/CollectionServices.h"
#include "DavivEruZiv/Services/LiveUploadServices.h"
#include "DavivEruZiv/tests/ManualScheduler.h"
#include "DivorCaptureEngine/FixtureSession.h"
#include "DivorMacCore/Campaign/InMemoryCollectionCampaignStore.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorTestSupport/StrictControlPlaneTransport.h"
#include "GuiTestApplication.h"
#include "InProcessTransports.h"

namespace {

namespace fs = std::filesystem;

class LiveUploadServicesTest : public testing::Test {
protected:
    LiveUploadServicesTest() {
        guiTestApplication();
        strict->withPlane([](StrictControlPlane& p) { p.onboardingMode = "email_direct"; });
        environment[CollectionTokenStore::fileOverrideEnvironmentKey] = (folder.path / "token.json").string();
        options.controlPlane = controlPlane;
        options.partSizeBytes = 16384;

        const CollectionServices services(environment, transports);
        token = services.claim(StrictControlPlane::firstSeedEmail, controlPlane).token();
        const CollectionAuthorization opened = services.authorizeCollection(token, controlPlane);
        std::vector<std::string> acknowledged;
        for (const auto& point : opened.pending.policy.requiredAcknowledgements()) acknowledged.push_back(point.id);
        authorized = opened.coordinator.grantConsent(
            opened.pending, ConsentDecision(true, opened.pending.policy.retentionDefaultID(), acknowledged, "", ""));

        const std::string& id = authorized->collectionID;
        directory = FixtureSession::write(dataRoot() / "sessions" / id, 12, 30, 320, 240);
        PendingUploadMarker(id, authorized->gazeProfileID, "2026-12-14T06:00:00Z").save(directory);
        repository = std::make_unique<CampaignRepository>(
            dataRoot(), std::make_shared<InMemoryCollectionCampaignStore>(CollectionCampaign(
                            StrictControlPlane::firstSeedEmail, campaignLabel, authorized->gazeProfileID,
                            authorized->policy.version(), authorized->policy.hash, "one_year_max", acknowledged,
                            "", "", {id})));
        repository->load();
        lifecycle.apply(LifecycleEvent::showWorkspace());
    }

    fs::path dataRoot() const { return folder.path / "data"; }

    std::size_t claims() {
        return strict->withPlane([](StrictControlPlane& p) {
            return static_cast<std::size_t>(
                std::count_if(p.requestLog.begin(), p.requestLog.end(),
                              [](const auto& request) { return request.path == "/v1/onboarding/claim"; }));
        });
    }

    // Starts the coordinator and lets the GUI thread run until it drained or
    // reported a failure; returns what was printed meanwhile.
    std::string runUntilSettled() {
        UploadCoordinator coordinator(
            lifecycle,
            LiveUploadServices::live(options, *repository, [this] { return current; }, environment, transports),
            scheduler);
        bool settled = false;
        coordinator.setOnDrained([&] { settled = true; });
        coordinator.setOnDiagnostic([&](const std::exception_ptr& error, DiagnosticStage) {
            failure = error;
            settled = true;
        });
        coordinator.setOnChange([&] { answeredOnGUIThread &= QThread::currentThread() == qApp->thread(); });
        testing::internal::CaptureStdout();
        coordinator.start();
        while (!settled) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        snapshot = coordinator.snapshot();
        return testing::internal::GetCapturedStdout();
    }

    void expectNoSecretIn(const std::string& printed) const {
        EXPECT_EQ(printed.find(token.token), std::string::npos);
        EXPECT_EQ(printed.find("/_store/"), std::string::npos);
        EXPECT_EQ(printed.find(StrictControlPlane::defaultUploadOrigin), std::string::npos);
        EXPECT_EQ(printed.find("Signature"), std::string::npos);
    }

    void expectUploadedWithTokenKeptUnderTheCollection() {
        const std::string& id = authorized->collectionID;
        EXPECT_EQ(failure, nullptr);
        ASSERT_TRUE(repository->value());
        EXPECT_EQ(repository->value()->completedCollectionIDs, (std::vector<std::string>{id}));
        const auto record = PersistedUploadState::load(directory);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, UploadState::trainingReady);
        // The coordinator forgets the credential once nothing of the collection is left.
        EXPECT_FALSE(CollectionTokenStore::resolve(id, environment)->load());
        EXPECT_TRUE(answeredOnGUIThread);
    }

    const std::string controlPlane = "https://cp.strict.invalid";
    const std::string campaignLabel = "i***@strict.invalid (campaign)";
    std::shared_ptr<StrictControlPlaneTransport> strict = std::make_shared<StrictControlPlaneTransport>();
    std::shared_ptr<InProcessTransports> transports = std::make_shared<InProcessTransports>(strict);
    ProcessEnvironment::Environment environment;
    TestFolder folder;
    OnboardingOptions options;
    CollectionToken token;
    std::optional<AuthorizedCollectionSession> authorized;
    std::optional<AuthorizedCollectionSession> current;
    fs::path directory;
    std::unique_ptr<CampaignRepository> repository;
    LifecycleStore lifecycle;
    ManualScheduler scheduler;
    UploadActivitySnapshot snapshot;
    std::exception_ptr failure;
    bool answeredOnGUIThread = true;
};

TEST_F(LiveUploadServicesTest, TheCollectionAuthorizedInThisRunUploadsWithoutAClaim) {
    current = authorized;
    const std::size_t claimsBefore = claims();
    const std::string printed = runUntilSettled();

    expectUploadedWithTokenKeptUnderTheCollection();
    EXPECT_EQ(claims(), claimsBefore);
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
    drill.partSizeBytes = 16384;
    drill.failAfterConfirmedParts = 1;
    const auto client = std::make_shared<const ControlPlaneClient>(controlPlane, strict, token.token);
    EXPECT_THROW(UploadRunner(directory, *authorized, client, CollectorBuildInfo::current(),
                              HostFacts::currentMachine(), drill, [](const std::string&) {})
                     .run(),
                 UploadRunnerError);
    CollectionTokenStore::resolve(token.collectionID, environment)->save(token);
    const std::size_t claimsBefore = claims();

    const std::string printed = runUntilSettled();

    expectUploadedWithTokenKeptUnderTheCollection();
    EXPECT_EQ(claims(), claimsBefore);
    EXPECT_NE(printed.find("[DavivEruZiv] background upload: resuming: 1/"), std::string::npos) << printed;
    expectNoSecretIn(printed);
}

TEST_F(LiveUploadServicesTest, WithoutRecordOrTokenTheParticipantsAddressClaimsTheCollectionAgain) {
    const std::size_t claimsBefore = claims();
    const std::string printed = runUntilSettled();

    expectUploadedWithTokenKeptUnderTheCollection();
    EXPECT_EQ(claims(), claimsBefore + 1);
    // The claimed identity becomes the current one.
    const auto currentIdentity = CollectionTokenStore::resolve(environment)->load();
    ASSERT_TRUE(currentIdentity);
    EXPECT_EQ(currentIdentity->collectionID, authorized->collectionID);
    expectNoSecretIn(printed);
    EXPECT_EQ(printed.find(currentIdentity->token), std::string::npos);
}

TEST_F(LiveUploadServicesTest, AnInjectedServerFailureIsRememberedAndRetriedAfterThirtySeconds) {
    current = authorized;
    strict->failNext(StrictControlPlane::Route::signPart, 1, 503);
    const std::string printed = runUntilSettled();

    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(snapshot.failures.at(authorized->collectionID), UploadProblem::rejected(503));
    EXPECT_NE(printed.find("[DavivEruZiv] upload stopped: rejected(status: 503)\n"), std::string::npos) << printed;
    EXPECT_EQ(scheduler.pendingDelays(), (std::vector<double>{30.0}));
    expectNoSecretIn(printed);
}

}  // namespace
