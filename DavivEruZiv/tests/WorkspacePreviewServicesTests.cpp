// The workspace preview's back end: identity and consent against the
// in-memory control plane, answered before each call returns; the fake
// upload queue, the upload that never succeeds and its timer driven by a
// hand-moved scheduler; client events; the throw-away data directory; the
// built-in camera opener over the synthetic camera and fake access states;
// and the capture driver that never records.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QEventLoop>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Preview/PreviewCaptureDriver.h"
#include "DavivEruZiv/Preview/WorkspacePreviewServices.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DavivEruZiv/tests/ManualScheduler.h"
#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/SyntheticCameraSession.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorTestSupport/ConsentPolicyFixtures.h"

namespace {

namespace fs = std::filesystem;
using Coordinator = IdentityConsentCoordinator;
using UploadResult = UploadCoordinator::UploadResult;

// Passed by acceptAll as the last argument of its ConsentDecision. The refusal test passes an
// empty string in the same place.
const std::string drawnSignature =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVQIHWP4z8DwHwAFgAI/ScLbtAAAAABJRU5ErkJggg==";

// Turns a captured answer into a value or a throw. An empty optional means the completion had not
// run yet, so each helper built on this also checks that the answer came synchronously. A stored
// exception is rethrown with its own type, which lets callers match it with EXPECT_THROW or a
// typed catch.
template <class Value>
Value valueOf(const std::optional<Coordinator::Result<Value>>& answer) {
    if (!answer) throw std::logic_error("no answer before the call returned");
    if (const auto* error = std::get_if<std::exception_ptr>(&*answer)) std::rethrow_exception(*error);
    return std::get<Value>(*answer);
}

// The completion writes to a local by reference, so it has to run before this function returns. A
// refusal leaves here as the thrown exception, not as a value.
CollectionToken claim(const WorkspacePreviewServices& services, const std::string& email,
                      const std::optional<SessionCode>& code = std::nullopt) {
    std::optional<Coordinator::Result<CollectionToken>> answer;
    services.identityDependencies().claim(email, code, [&](Coordinator::Result<CollectionToken> result) {
        answer = std::move(result);
    });
    return valueOf(answer);
}

// Same pattern as claim, with the same need for an immediate answer. The returned session carries
// the pending policy and the grant and restore calls that the tests use next.
Coordinator::ConsentSession begin(const WorkspacePreviewServices& services, const CollectionToken& token) {
    std::optional<Coordinator::Result<Coordinator::ConsentSession>> answer;
    services.identityDependencies().begin(token, [&](Coordinator::Result<Coordinator::ConsentSession> result) {
        answer = std::move(result);
    });
    return valueOf(answer);
}

// Builds the decision from the policy itself: each required acknowledgement is accepted by its id
// and the policy's own default retention is chosen. A fixture policy that gains an acknowledgement
// therefore needs no change here.
ConsentDecision acceptAll(const ConsentPolicy& policy) {
    std::vector<std::string> acknowledged;
    for (const auto& acknowledgement : policy.requiredAcknowledgements()) acknowledged.push_back(acknowledgement.id);
    return ConsentDecision(true, policy.retentionDefaultID(), acknowledged, "Preview Fixture", drawnSignature);
}

// --- Identity and consent ---

TEST(WorkspacePreviewServices, ClaimBeginAndGrantAuthorizeBeforeEachCallReturns) {
    WorkspacePreviewServices services(WorkspaceScenario::available);
    const CollectionToken token = claim(services, InMemoryControlPlane::email);
    ASSERT_TRUE(token.task);
    // The fixture address is placed at S5 in this scenario, while the unknown address in the next
    // test starts at S1.
    EXPECT_EQ(token.task->sessionCode, "S5");
    EXPECT_EQ(token.maskedLabel, "p***@preview.invalid");

    const Coordinator::ConsentSession session = begin(services, token);
    EXPECT_EQ(session.pending.collectionID, token.collectionID);
    EXPECT_EQ(session.pending.policy, ConsentPolicyFixtures::v4());

    std::optional<Coordinator::Result<AuthorizedCollectionSession>> granted;
    session.grant(acceptAll(session.pending.policy),
                  [&](Coordinator::Result<AuthorizedCollectionSession> result) { granted = std::move(result); });
    const AuthorizedCollectionSession authorized = valueOf(granted);
    EXPECT_EQ(authorized.collectionID, token.collectionID);
    // The consent is tied to the policy by hash, so it must be the hash of the policy that was
    // pending when the grant was made.
    EXPECT_EQ(authorized.consent.policyHash, ConsentPolicyFixtures::v4().hash);
    // Restoring is only for a collection whose upload is under way; a fresh
    // one is refused by the session's own check.
    EXPECT_THROW(session.restore(authorized.consent), ControlPlaneError);
    // Counted after the refused restore on purpose: one grant gives one request, and a restore
    // that had got as far as a consent request would make it two.
    EXPECT_EQ(services.backend()->consentRequests(), 1);

    // Claiming and granting leave the token store empty. The token is kept only once rememberToken
    // is called, and then in memory.
    EXPECT_FALSE(services.tokenStore()->value);
    services.identityDependencies().rememberToken(token);
    EXPECT_EQ(services.tokenStore()->value, token);
    EXPECT_EQ(services.tokenStore()->describesLocation(), "memory-only");
}

TEST(WorkspacePreviewServices, AnyTypedAddressIsInvitedAndStartsWithNoCompletedCards) {
    WorkspacePreviewServices services(WorkspaceScenario::available);
    // The address has spaces around it and mixed case, so the claim must accept it in the form a
    // person might type it.
    const CollectionToken token = claim(services, "  Someone.Else@Example.org ");
    ASSERT_TRUE(token.task);
    EXPECT_EQ(token.task->sessionCode, "S1");
}

TEST(WorkspacePreviewServices, RefusalsReachTheCompletionsUnchanged) {
    WorkspacePreviewServices complete(WorkspaceScenario::complete);
    // A typed catch instead of EXPECT_THROW, because the test has to look inside the error and see
    // which case it holds. A claim that wrongly succeeds reaches FAIL.
    try {
        claim(complete, InMemoryControlPlane::email);
        FAIL() << "a finished plan is claimed";
    } catch (const OnboardingError& error) {
        EXPECT_TRUE(std::holds_alternative<OnboardingError::PlanComplete>(error.value));
    }
    EXPECT_THROW(claim(complete, "not an address"), OnboardingError);

    WorkspacePreviewServices available(WorkspaceScenario::available);
    // Starts from a genuine claim and changes only the token string, so the collection and task
    // are still valid and the refusal can come only from the token.
    CollectionToken forged = claim(available, InMemoryControlPlane::email);
    forged.token = "forged";
    EXPECT_THROW(begin(available, forged), ControlPlaneError);

    // A fresh claim on the same services still works after the forged one was refused.
    const Coordinator::ConsentSession session = begin(available, claim(available, InMemoryControlPlane::email));
    std::optional<Coordinator::Result<AuthorizedCollectionSession>> refused;
    // A decision that accepts nothing and has every field empty. The refusal must arrive through
    // the completion as a stored exception; if grant threw it directly, the test would fail here.
    session.grant(ConsentDecision(false, "", {}, "", ""),
                  [&](Coordinator::Result<AuthorizedCollectionSession> result) { refused = std::move(result); });
    ASSERT_TRUE(refused);
    EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(*refused));
}

// --- Construction and the data directory ---

TEST(WorkspacePreviewServices, StartsWithTheScenarioCampaignAndAnUnmadeDataDirectoryOfItsOwn) {
    // Two services for the same scenario, so that the directory comparison below shows the name
    // differs per instance and not per scenario.
    const WorkspacePreviewServices first(WorkspaceScenario::uploading);
    const WorkspacePreviewServices second(WorkspaceScenario::uploading);
    EXPECT_EQ(first.scenario(), WorkspaceScenario::uploading);
    EXPECT_EQ(first.dataRoot().parent_path(), fs::temp_directory_path());
    EXPECT_EQ(first.dataRoot().filename().string().rfind(WorkspacePreviewServices::dataRootPrefix, 0), 0u);
    // What follows the prefix is 36 characters long. Only its length is checked here; the next
    // line checks that it differs between instances.
    EXPECT_EQ(first.dataRoot().filename().string().size(), WorkspacePreviewServices::dataRootPrefix.size() + 36);
    EXPECT_NE(first.dataRoot(), second.dataRoot());
    // Construction only picks the path. Nothing exists on disk until something writes below it, as
    // the event store does in the next test.
    EXPECT_FALSE(fs::exists(first.dataRoot()));

    ASSERT_TRUE(first.campaignStore()->value);
    const CollectionCampaign& campaign = *first.campaignStore()->value;
    EXPECT_EQ(campaign.policyHash, first.backend()->policy().hash);
    // S1 and S3 are captured but only S1 is completed, which leaves S3 as the one collection to
    // upload. The upload tests below rely on that remainder.
    EXPECT_EQ(campaign.capturedCollectionIDs, (std::vector<std::string>{"preview-s1", "preview-s3"}));
    EXPECT_EQ(campaign.completedCollectionIDs, (std::vector<std::string>{"preview-s1"}));
    EXPECT_EQ(first.campaignStore()->describesLocation(), "memory-only");
    EXPECT_FALSE(first.tokenStore()->value);
}

TEST(WorkspacePreviewServices, DestructionRemovesTheDataDirectoryWhateverMadeIt) {
    // Declared outside the inner scope so that the path outlives the services and can be checked
    // after their destructor has run.
    fs::path root;
    {
        const WorkspacePreviewServices services(WorkspaceScenario::available);
        root = services.dataRoot();
        // Saving an event is what creates the directory here, so the destructor has to remove
        // something the services did not make themselves, contents included.
        CollectionClientEventStore(root).save(CollectionClientEvent::userCancelled("preview-s5"));
        struct stat status {};
        ASSERT_EQ(::stat(root.c_str(), &status), 0);
        // The mask drops the file type bits from st_mode and keeps the permissions: 0700 gives the
        // owner full access and everybody else none.
        EXPECT_EQ(status.st_mode & 0777, 0700u) << "the data directory is private to its user";
    }
    EXPECT_FALSE(fs::exists(root));
}

// --- The upload queue ---

struct ScanCase {
    std::string name;
    WorkspaceScenario scenario;
    int localCount;
    int uploadedCount;
    std::vector<std::string> pending;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class WorkspacePreviewScan : public testing::TestWithParam<ScanCase> {};

TEST_P(WorkspacePreviewScan, QueuesTheCapturedButNotUploadedCollectionsAt27Of56Parts) {
    const ScanCase& c = GetParam();
    WorkspacePreviewServices services(c.scenario, std::make_shared<ManualScheduler>());
    CampaignRepository repository(services.dataRoot(), services.campaignStore());
    const UploadCoordinator::Dependencies dependencies = services.uploadDependencies(repository);
    // Must come before load: the same dependencies object answers nothing first and a snapshot
    // afterwards, so scan reads the repository at the time of the call and not when the
    // dependencies were built.
    EXPECT_FALSE(dependencies.scan()) << "no snapshot before the campaign is loaded";

    repository.load();
    const std::optional<UploadQueueSnapshot> snapshot = dependencies.scan();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->localCount, c.localCount);
    EXPECT_EQ(snapshot->uploadedCount, c.uploadedCount);
    std::vector<std::string> pending;
    // Each queued collection has to look like an interrupted upload: resumable, with 27 of its 56
    // parts confirmed, in a folder named after its id below the data root.
    for (const QueuedCollection& queued : snapshot->pending) {
        pending.push_back(queued.collectionID);
        EXPECT_EQ(queued.directory, services.dataRoot() / queued.collectionID);
        EXPECT_EQ(queued.source, QueuedCollectionSource::resumable);
        EXPECT_EQ(queued.confirmedParts, 27);
        EXPECT_EQ(queued.totalParts, 56);
    }
    EXPECT_EQ(pending, c.pending);
}

// The queue is what was captured minus what was uploaded. For uploading, 2 local and 1 uploaded
// leave preview-s3; for available 2 and 2, and for complete 8 and 8, leave nothing.
const ScanCase scanCases[] = {
    {"uploading", WorkspaceScenario::uploading, 2, 1, {"preview-s3"}},
    {"failed", WorkspaceScenario::failed, 2, 1, {"preview-s3"}},
    {"available", WorkspaceScenario::available, 2, 2, {}},
    {"complete", WorkspaceScenario::complete, 8, 8, {}},
};

// The case name becomes part of the test name, so names in the table must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scenarios, WorkspacePreviewScan, testing::ValuesIn(scanCases),
                         [](const testing::TestParamInfo<ScanCase>& c) { return c.param.name; });

// --- The upload that never succeeds ---

// One upload's answers as they arrive.
struct UploadAnswers {
    // A vector and not an optional, so that an upload answered twice shows up as a size of 2
    // instead of overwriting the first answer.
    std::vector<UploadResult> results;

    // The callback keeps a pointer to this object. The fixture's services outlive the test body,
    // so a test has to end its upload before its UploadAnswers goes out of scope, or the answer
    // given at teardown would write to a dead object.
    std::function<void(UploadResult)> completion() {
        return [this](UploadResult result) { results.push_back(std::move(result)); };
    }
};

// True only for an upload runner error holding the Cancelled case. A success, another runner error
// or a different exception type gives false. Rethrowing is how the type behind an exception_ptr is
// found.
bool isCancelled(const UploadResult& result) {
    const auto* error = std::get_if<std::exception_ptr>(&result);
    if (!error) return false;
    try {
        std::rethrow_exception(*error);
    } catch (const UploadRunnerError& failure) {
        return std::holds_alternative<UploadRunnerError::Cancelled>(failure.value);
    } catch (...) {
        return false;
    }
}

// Member order matters here. The scheduler is declared first so that it exists when the services
// take it, and the repository and dependencies come after the services whose data root and stores
// they are built from. Destruction runs the other way round.
class WorkspacePreviewUpload : public testing::Test {
protected:
    // The default argument lets plain tests use the uploading scenario, while the derived fixture
    // passes the failed one.
    explicit WorkspacePreviewUpload(WorkspaceScenario scenario = WorkspaceScenario::uploading)
        : services_(std::make_unique<WorkspacePreviewServices>(scenario, scheduler_)),
          repository_(services_->dataRoot(), services_->campaignStore()),
          dependencies_(services_->uploadDependencies(repository_)) {
        // Without this the scan returns no snapshot, and the upload helper below would have
        // nothing to take its collection from.
        repository_.load();
    }

    // Starts an upload of the first pending collection, so the scenario must leave one in the
    // queue; at(0) throws if it is empty. The scan runs anew on each call, and a collection whose
    // upload is outstanding is still listed, which lets a test start it twice.
    void upload(UploadAnswers& answers, std::shared_ptr<UploadCancellationToken> token) {
        const QueuedCollection queued = dependencies_.scan()->pending.at(0);
        dependencies_.upload(queued, std::move(token), [this] { ++progressReports_; }, answers.completion());
    }

    std::shared_ptr<ManualScheduler> scheduler_ = std::make_shared<ManualScheduler>();
    // Held by pointer so that a test can destroy the services while the repository and the
    // dependencies live on.
    std::unique_ptr<WorkspacePreviewServices> services_;
    CampaignRepository repository_;
    UploadCoordinator::Dependencies dependencies_;
    int progressReports_ = 0;
};

TEST_F(WorkspacePreviewUpload, StaysOutstandingUntilItsTokenIsCancelledAndEndsOnTheNextTick) {
    UploadAnswers answers;
    const auto token = std::make_shared<UploadCancellationToken>();
    upload(answers, token);
    EXPECT_TRUE(services_->hasOutstandingUpload());
    // Exactly one timer is armed, due in 0.05.
    EXPECT_EQ(scheduler_->pendingDelays(), std::vector<double>{0.05});

    // A step of 1.0 spans about twenty ticks of 0.05. One timer must still be pending afterwards,
    // so each tick that finds the token uncancelled arms the next one.
    scheduler_->advance(1.0);
    EXPECT_TRUE(answers.results.empty()) << "an uncancelled preview upload never ends by itself";
    EXPECT_EQ(scheduler_->pendingCount(), 1);

    token->cancel();
    EXPECT_TRUE(answers.results.empty()) << "the token is read at the tick";
    scheduler_->advance(0.05);
    ASSERT_EQ(answers.results.size(), 1u);
    EXPECT_TRUE(isCancelled(answers.results[0]));
    EXPECT_EQ(scheduler_->pendingCount(), 0) << "no timer is left";
    EXPECT_FALSE(services_->hasOutstandingUpload());
    EXPECT_EQ(progressReports_, 0);

    // Stopping after the upload has already ended must not answer it again, so the count stays at
    // one.
    services_->stop();
    EXPECT_EQ(answers.results.size(), 1u);
}

TEST_F(WorkspacePreviewUpload, StopEndsTheOutstandingUploadOnceAndASecondStopDoesNothing) {
    UploadAnswers answers;
    // The token is never cancelled in this test, so the ending can come only from stop.
    upload(answers, std::make_shared<UploadCancellationToken>());
    services_->stop();
    ASSERT_EQ(answers.results.size(), 1u);
    EXPECT_TRUE(isCancelled(answers.results[0]));
    EXPECT_EQ(scheduler_->pendingCount(), 0);
    services_->stop();
    // Runs whatever might still be scheduled, to show that no leftover timer delivers a second
    // answer after the stops.
    scheduler_->runAll();
    EXPECT_EQ(answers.results.size(), 1u);
}

TEST_F(WorkspacePreviewUpload, ASecondUploadWhileOneIsOutstandingEndsAtOnceAsCancelled) {
    UploadAnswers first;
    UploadAnswers second;
    upload(first, std::make_shared<UploadCancellationToken>());
    // The second upload has a token of its own that nobody cancels. It is turned away before the
    // call returns, the first one stays outstanding, and the single pending timer is still the
    // first one's.
    upload(second, std::make_shared<UploadCancellationToken>());
    ASSERT_EQ(second.results.size(), 1u);
    EXPECT_TRUE(isCancelled(second.results[0]));
    EXPECT_TRUE(first.results.empty());
    EXPECT_EQ(scheduler_->pendingCount(), 1);

    // Shows that the first upload was still live, and ends it while its answers object exists.
    services_->stop();
    EXPECT_EQ(first.results.size(), 1u);
}

TEST_F(WorkspacePreviewUpload, ServicesThatGoEndTheirUploadAsCancelledAndRefuseTheNextOne) {
    UploadAnswers outstanding;
    upload(outstanding, std::make_shared<UploadCancellationToken>());
    // Taken while the services are still there, because the scan gives nothing once they are gone
    // and the late upload below needs a collection.
    const QueuedCollection queued = dependencies_.scan()->pending.at(0);
    const fs::path root = services_->dataRoot();
    // Only the services go. The dependencies keep their callables, which must now cope without the
    // object that made them.
    services_.reset();
    ASSERT_EQ(outstanding.results.size(), 1u);
    EXPECT_TRUE(isCancelled(outstanding.results[0]));
    EXPECT_EQ(scheduler_->pendingCount(), 0);

    EXPECT_FALSE(dependencies_.scan()) << "no queue without the services";
    UploadAnswers late;
    // The late call is still answered, at once and as cancelled, so a caller waiting on its
    // completion is not left hanging. No timer is armed for it.
    dependencies_.upload(queued, std::make_shared<UploadCancellationToken>(), [] {}, late.completion());
    ASSERT_EQ(late.results.size(), 1u);
    EXPECT_TRUE(isCancelled(late.results[0]));
    EXPECT_EQ(scheduler_->pendingCount(), 0);
}

TEST(WorkspacePreviewServices, TheGuiThreadsTimerEndsACancelledUpload) {
    // No scheduler is passed in this test, so the services use their own timer, which needs a Qt
    // application object and a running event loop. This call must therefore come first.
    guiTestApplication();
    WorkspacePreviewServices services(WorkspaceScenario::uploading);
    CampaignRepository repository(services.dataRoot(), services.campaignStore());
    repository.load();
    const UploadCoordinator::Dependencies dependencies = services.uploadDependencies(repository);
    const auto token = std::make_shared<UploadCancellationToken>();
    QEventLoop loop;
    std::vector<UploadResult> results;
    dependencies.upload(dependencies.scan()->pending.at(0), token, [] {}, [&](UploadResult result) {
        results.push_back(std::move(result));
        // Quitting a loop that is not running yet has no effect. If the answer came early, a later
        // exec would never return, which is why the loop is entered only while there are no
        // results.
        loop.quit();
    });
    // Cancelled before the loop runs, so the first tick already finds the token cancelled.
    token->cancel();
    EXPECT_TRUE(results.empty()) << "the token is read at the next tick, never inside the call";
    // The answer itself ends the loop.
    if (results.empty()) loop.exec();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(isCancelled(results[0]));
    EXPECT_FALSE(services.hasOutstandingUpload());
}

class WorkspacePreviewFailedUpload : public WorkspacePreviewUpload {
protected:
    WorkspacePreviewFailedUpload() : WorkspacePreviewUpload(WorkspaceScenario::failed) {}
};

TEST_F(WorkspacePreviewFailedUpload, IsRejectedBeforeTheCallReturnsAndLeavesNothingBehind) {
    UploadAnswers answers;
    upload(answers, std::make_shared<UploadCancellationToken>());
    ASSERT_EQ(answers.results.size(), 1u);
    try {
        // If the upload had succeeded, std::get would throw bad_variant_access, which the catch
        // below does not match, so the test fails instead of passing quietly.
        std::rethrow_exception(std::get<std::exception_ptr>(answers.results[0]));
    } catch (const ControlPlaneError& error) {
        // Typed as the error's case variant, so the comparison covers the kind of error as well as
        // its status and message.
        const ControlPlaneError::Case expected = ControlPlaneError::Rejected{409, "fixture confirmation rejected"};
        EXPECT_EQ(error.value, expected);
    }
    EXPECT_EQ(scheduler_->pendingCount(), 0);
    EXPECT_FALSE(services_->hasOutstandingUpload());
}

// --- Events, uploads recorded, credentials ---

TEST_F(WorkspacePreviewUpload, DeliveringAnEventHandsItToTheControlPlaneAndRemovesItsFile) {
    const CollectionClientEvent event = CollectionClientEvent::userCancelled("preview-s5");
    const CollectionClientEventStore store(services_->dataRoot());
    store.save(event);
    ASSERT_EQ(dependencies_.pendingEvents(), std::vector<CollectionClientEvent>{event});
    // Remembered so that the check after delivery can show the event reached the backend without
    // adding a request path.
    const auto pathsBefore = services_->backend()->requestPaths();

    std::optional<UploadCoordinator::DeliveryResult> delivered;
    dependencies_.deliverEvent(event, [&](UploadCoordinator::DeliveryResult result) { delivered = result; });
    ASSERT_TRUE(delivered) << "delivered before the call returns";
    // Two levels are checked: the outer optional says the completion ran, and the inner result is
    // false when the delivery went through.
    EXPECT_FALSE(*delivered);
    EXPECT_EQ(services_->backend()->events(), std::vector<CollectionClientEvent>{event});
    EXPECT_EQ(services_->backend()->requestPaths(), pathsBefore);
    // The event's file is named after its id. Its removal is also what empties pendingEvents
    // below, so a delivered event is not offered again.
    EXPECT_FALSE(fs::exists(store.directory() / (event.eventID + ".json")));
    EXPECT_TRUE(dependencies_.pendingEvents().empty());
}

TEST_F(WorkspacePreviewUpload, RecordingAnUploadSavesTheCampaignAndEmptiesTheQueue) {
    // S3 joins S1 in the completed list. The change must appear both in the stored campaign and in
    // the repository's value, and it leaves the next scan with nothing pending.
    dependencies_.recordUploaded("preview-s3");
    ASSERT_TRUE(services_->campaignStore()->value);
    EXPECT_EQ(services_->campaignStore()->value->completedCollectionIDs,
              (std::vector<std::string>{"preview-s1", "preview-s3"}));
    EXPECT_EQ(repository_.value(), services_->campaignStore()->value);
    EXPECT_TRUE(dependencies_.scan()->pending.empty());

    // Forgetting clears the stored campaign too. Recording an upload afterwards must neither throw
    // nor bring a campaign back.
    repository_.forget();
    EXPECT_NO_THROW(dependencies_.recordUploaded("preview-s3")) << "nothing to record without a campaign";
    EXPECT_FALSE(services_->campaignStore()->value);
}

TEST_F(WorkspacePreviewUpload, ForgettingAnyCredentialEmptiesTheTokenStore) {
    services_->identityDependencies().rememberToken(claim(*services_, InMemoryControlPlane::email));
    ASSERT_TRUE(services_->tokenStore()->value);
    // The id given here does not belong to the remembered token, yet the store is emptied, so the
    // argument does not choose what is forgotten.
    dependencies_.forgetCredential("some-other-collection");
    EXPECT_FALSE(services_->tokenStore()->value);
}

// --- The built-in camera ---

CameraInfo cameraNamed(const std::string& name, bool builtIn, const std::string& path) {
    CameraInfo camera;
    camera.device.uniqueID = name;
    camera.device.localizedName = name;
    camera.device.path = path;
    camera.device.isBuiltInType = builtIn;
    return camera;
}

// Discovery over an empty device tree with the synthetic camera switched
// on: the synthetic camera alone, which counts as built in.
std::vector<CameraInfo> syntheticCameras(const TestFolder& emptyTree) {
    CameraScanSources sources;
    sources.videoClass = emptyTree.path;
    sources.deviceFolder = emptyTree.path;
    // Answers for every node without opening it, so the scan asks nothing of real devices.
    sources.probe = [](const fs::path&) { return VideoNodeAnswer{}; };
    sources.syntheticCameraEnabled = true;
    return CameraDiscovery::scan(sources);
}

struct BuiltInCameraCase {
    std::string name;
    CameraAuthorizationStatus access;
    bool withSynthetic;  // the synthetic camera after an external one
    std::string error;   // empty: opens the synthetic camera
};

void PrintTo(const BuiltInCameraCase& c, std::ostream* out) { *out << c.name; }

class WorkspacePreviewBuiltInCamera : public testing::TestWithParam<BuiltInCameraCase> {};

TEST_P(WorkspacePreviewBuiltInCamera, OpensTheFirstBuiltInCameraOnlyWithAccess) {
    const BuiltInCameraCase& c = GetParam();
    const TestFolder emptyTree;
    // The external camera stands first in the list, so picking simply the first entry would take
    // the wrong one. Its path names no usable device.
    std::vector<CameraInfo> cameras{cameraNamed("USB Camera", false, "/dev/video-external-absent")};
    if (c.withSynthetic) {
        for (const CameraInfo& camera : syntheticCameras(emptyTree)) cameras.push_back(camera);
        // Guards the setup: discovery must have added exactly one synthetic camera to the external
        // one.
        ASSERT_EQ(cameras.size(), 2u);
    }
    WorkspacePreviewServices::CameraSources sources;
    sources.accessStatus = [&] { return c.access; };
    sources.cameras = [&] { return cameras; };

    if (!c.error.empty()) {
        try {
            WorkspacePreviewServices::openBuiltInCamera(sources);
            FAIL() << "a camera was opened";
        } catch (const RuntimeError& error) {
            EXPECT_EQ(error.description(), c.error);
        }
        return;
    }
    const std::shared_ptr<PreviewCameraSession> session = WorkspacePreviewServices::openBuiltInCamera(sources);
    ASSERT_TRUE(session);
    // The session is handed over opened but not running; starting it is left to the caller.
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(session->camera()->camera().device.uniqueID, CameraDiscovery::syntheticCameraID);
}

// The three cases without access still offer the synthetic camera, so their refusal comes from the
// access status alone. The last case has access but only the external camera. All four refusals
// carry the same message.
const BuiltInCameraCase builtInCameraCases[] = {
    {"authorized", CameraAuthorizationStatus::authorized, true, ""},
    {"denied", CameraAuthorizationStatus::denied, true, "preview camera unavailable"},
    {"restricted", CameraAuthorizationStatus::restricted, true, "preview camera unavailable"},
    {"notDetermined", CameraAuthorizationStatus::notDetermined, true, "preview camera unavailable"},
    {"noBuiltInCamera", CameraAuthorizationStatus::authorized, false, "preview camera unavailable"},
};

INSTANTIATE_TEST_SUITE_P(Access, WorkspacePreviewBuiltInCamera, testing::ValuesIn(builtInCameraCases),
                         [](const testing::TestParamInfo<BuiltInCameraCase>& c) { return c.param.name; });

TEST(WorkspacePreviewServices, ABuiltInCameraWhoseNodeDoesNotOpenIsRefusedWithTheDevicesOwnError) {
    const TestFolder folder;
    WorkspacePreviewServices::CameraSources sources;
    sources.accessStatus = [] { return CameraAuthorizationStatus::authorized; };
    // Marked as built in so that it is chosen, with a path to a node that does not exist in the
    // test's own folder. The open function is left at its default, so the real opening code meets
    // the missing node.
    const CameraInfo absent = cameraNamed("Built-in", true, (folder.path / "video0").string());
    sources.cameras = [&] { return std::vector<CameraInfo>{absent}; };
    try {
        WorkspacePreviewServices::openBuiltInCamera(sources);
        FAIL() << "a missing node was opened";
    } catch (const CaptureEngineError& error) {
        EXPECT_EQ(error.reason, CaptureErrorReason::cameraInputCreationFailed);
    }
}

TEST(WorkspacePreviewServices, ADeviceThatTakesNoCaptureInputIsRefusedInThePreviewsWords) {
    WorkspacePreviewServices::CameraSources sources;
    sources.accessStatus = [] { return CameraAuthorizationStatus::authorized; };
    sources.cameras = [] { return std::vector<CameraInfo>{cameraNamed("Built-in", true, "/dev/video0")}; };
    // Replaces the opening step, so the device path above is never touched and the rejection can
    // be produced on any machine.
    sources.open = [](const CameraInfo&) -> std::unique_ptr<CameraSession> {
        throw CaptureEngineError("Cannot add camera input.", CaptureErrorReason::cameraInputRejected, {},
                                 std::nullopt);
    };
    try {
        WorkspacePreviewServices::openBuiltInCamera(sources);
        FAIL() << "a device without capture input was opened";
    } catch (const RuntimeError& error) {
        // This rejection reason is translated into a RuntimeError with the preview's message,
        // unlike the creation failure in the test above, which passes through as a
        // CaptureEngineError.
        EXPECT_EQ(error.description(), "cannot add preview camera input");
    }
}

// --- The capture driver ---

std::shared_ptr<CameraSession> syntheticSession() {
    const TestFolder emptyTree;
    const std::vector<CameraInfo> cameras = syntheticCameras(emptyTree);
    return std::make_shared<SyntheticCameraSession>(cameras.at(0), 64, 48, 30);
}

TEST(PreviewCaptureDriver, PrepareKeepsTheGivenSessionAsABuiltInCamera) {
    PreviewCaptureDriver driver;
    // Preparing without a session is allowed: the preview still counts as a built-in camera and
    // simply carries no session.
    const CapturePreview empty = driver.prepare(nullptr);
    EXPECT_TRUE(empty.cameraIsBuiltIn);
    EXPECT_FALSE(empty.session);

    const auto first = syntheticSession();
    const auto second = syntheticSession();
    EXPECT_EQ(driver.prepare(first).session, first);
    const CapturePreview replaced = driver.prepare(second);
    EXPECT_TRUE(replaced.cameraIsBuiltIn);
    EXPECT_EQ(replaced.session, second);

    // Both sessions are started so that close can be seen to stop one and leave the other
    // streaming.
    second->start();
    first->start();
    driver.close();
    EXPECT_FALSE(second->isStreaming()) << "closing stops the kept session";
    EXPECT_TRUE(first->isStreaming()) << "a replaced session is no longer the driver's";
    // The driver let go of this session when it was replaced, so the test has to stop it itself.
    first->stop();
    // A second close, with the kept session already stopped, must do nothing harmful.
    EXPECT_NO_THROW(driver.close());
}

TEST(PreviewCaptureDriver, ShowingTheStimulusEndsAsACancelledPreflightAndNothingElse) {
    // A driver with no callbacks set, showing that the handlers are optional.
    PreviewCaptureDriver quiet;
    EXPECT_NO_THROW(quiet.showStimulus());

    PreviewCaptureDriver driver;
    int cancelled = 0;
    // Shared by the start, finishing and finished callbacks, so a single zero at the end proves
    // that none of them ran.
    int other = 0;
    driver.setOnPreflightCancelled([&] { ++cancelled; });
    driver.setOnWillStart([&](std::chrono::system_clock::time_point) -> std::optional<CaptureExtraConfiguration> {
        ++other;
        return std::nullopt;
    });
    driver.setOnFinishing([&] { ++other; });
    driver.setOnFinished([&](const SessionOutcome&) { ++other; });
    driver.prepare(nullptr);
    // The cancellation must have been reported by the time this returns, as nothing runs an event
    // loop or a scheduler before the counts are read.
    driver.showStimulus();
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(other, 0);
}

}  // namespace
