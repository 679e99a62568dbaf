// The workflow around real coordinators with hand-driven neighbours: the
// connections it installs, the sign-out (ignored while busy, waiting for the
// uploads to pause, stores cleared token first, resets, back to the identity
// page) and the drain check that ends a quit after the uploads.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Coordination/ParticipantWorkflow.h"
#include "DavivEruZiv/Coordination/WorkspaceQuitDependencies.h"
#include "DavivEruZiv/Services/UploadWaiting.h"
#include "DavivEruZiv/tests/ControlPlaneRejection.h"
#include "DavivEruZiv/tests/TaskCaptureFixture.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Upload/UploadRunner.h"

namespace {

using namespace TaskCaptureFixtures;

// Returns the store with its log already attached, so the fixture can use it as a member
// initializer. The log pointer is shared rather than copied, which is what lets clears from
// different stores land in one list.
std::shared_ptr<RefusableCampaignStore> withClearLog(std::shared_ptr<std::vector<std::string>> clears) {
    auto store = std::make_shared<RefusableCampaignStore>();
    store->clears = std::move(clears);
    return store;
}

// Clears are written into one log shared with the campaign store, so their
// order shows.
class LoggingTokenStore final : public CollectionTokenStoring {
public:
    // Takes a share of the log that the campaign store also holds; both must receive the same
    // pointer, or the order of clears between them would be lost.
    explicit LoggingTokenStore(std::shared_ptr<std::vector<std::string>> logValue) : log(std::move(logValue)) {}
    void save(const CollectionToken& token) override { stored = token; }
    std::optional<CollectionToken> load() override { return stored; }
    // A refusal throws before the log or the token is touched, so a refused clear leaves no entry
    // behind and the token stays stored.
    void clear() override {
        if (refuseClear) throw std::runtime_error("token store cannot clear");
        log->push_back("token");
        stored.reset();
    }
    // Drops the token without writing to the log, so a "token" entry can only come from clear().
    std::string setAsideUnreadable() override {
        stored.reset();
        return "memory";
    }
    std::string describesLocation() const override { return "memory"; }

    std::shared_ptr<std::vector<std::string>> log;
    std::optional<CollectionToken> stored;
    bool refuseClear = false;
};

// Counts live outside the pages because a page is handed over as a unique_ptr and may be destroyed
// before a test looks. The factory, its pages and the fixture share one PageLog.
struct PageLog {
    int identityPages = 0;
    int identityCloses = 0;
};

class CountingIdentityPage final : public IdentityPage {
public:
    explicit CountingIdentityPage(std::shared_ptr<PageLog> logValue) : log(std::move(logValue)) {}
    void show() override {}
    void showRetry(const std::string&, const std::string&) override {}
    void close() override { ++log->identityCloses; }
    std::shared_ptr<PageLog> log;
};

class NoConsentPage final : public ConsentPage {
public:
    void show() override {}
    void close() override {}
};

class CountingPages final : public OnboardingPageFactory {
public:
    explicit CountingPages(std::shared_ptr<PageLog> logValue) : log(std::move(logValue)) {}
    // Counts every identity page that is asked for and drops the callbacks passed in. No test can
    // therefore act through the page itself; the tests call the identity coordinator's own
    // callbacks instead.
    std::unique_ptr<IdentityPage> identityPage(IdentityWindowController::ClaimEmail, std::function<void()>,
                                               std::shared_ptr<ParticipantWindowHost>,
                                               std::function<void(const IdentityWindowController::Outcome&)>) override {
        ++log->identityPages;
        return std::make_unique<CountingIdentityPage>(log);
    }
    std::unique_ptr<ConsentPage> consentPage(ConsentPolicy, std::string, std::shared_ptr<ParticipantWindowHost>,
                                             ConsentWindowController::DecisionHandler) override {
        return std::make_unique<NoConsentPage>();
    }
    std::shared_ptr<PageLog> log;
};

// Builds a signed-in participant, four real coordinators and the workflow that owns them, with
// everything outside replaced by recorders or callbacks the test completes by hand. Members are
// public because the arrange functions of DrainCase are plain lambdas that work on the fixture
// from outside.
class ParticipantWorkflowTest : public testing::Test {
public:
    ParticipantWorkflowTest() : language(AppLanguage::english) {
        guiTestApplication();
        // The stores are filled before repository.load(), since the repository takes its campaign
        // from the store at that call. Loading first would leave the fixture without a signed-in
        // participant.
        campaignStore->stored = CampaignFixtures::campaign(CampaignFixtures::task("S1", 1));
        tokenStore->stored = capture("col_a", AuthorizedCapture::Entry::workspace()).token;
        repository.load();

        IdentityConsentCoordinator::Dependencies identityDependencies;
        // Records what was claimed and never calls the completion, so a claim stays open and
        // nothing happens after it unless a test drives it.
        identityDependencies.claim = [this](const std::string& email, const std::optional<SessionCode>& code,
                                            IdentityConsentCoordinator::TokenCompletion) {
            claims.emplace_back(email, code);
        };
        identityDependencies.begin = [](const CollectionToken&, IdentityConsentCoordinator::ConsentSessionCompletion) {
        };
        identityDependencies.rememberToken = [](const CollectionToken&) {};
        auto identity = std::make_unique<IdentityConsentCoordinator>(
            lifecycle, repository, 42, std::move(identityDependencies), nullptr,
            std::make_shared<CountingPages>(pages));
        // The raw pointer is taken before the unique_ptr is moved into the workflow. Moving the
        // owner does not move the object, so the claim callback built below can keep using it for
        // as long as the workflow lives.
        IdentityConsentCoordinator* const identityPointer = identity.get();

        auto uploads = std::make_unique<UploadCoordinator>(lifecycle, uploadDependencies(), scheduler);
        // Kept for the same reason as the identity pointer: the quit's waiting callback needs the
        // upload snapshot after ownership has passed to the workflow.
        UploadCoordinator* const uploadsPointer = uploads.get();

        CollectionConfig config(std::uint64_t{1});
        config.mode = "grid";
        WorkspaceCameraAccess access;
        // Camera access is already authorized, and a request would be answered within the call, so
        // no test has to wait for a permission.
        access.status = [] { return CameraAuthorizationStatus::authorized; };
        access.request = [](std::function<void(bool)> completion) { completion(true); };
        auto tasks = std::make_unique<TaskCaptureCoordinator>(
            lifecycle, repository, *uploads, config, TargetGenerator(config).buildPlan(),
            [identityPointer](const std::string& email, const std::optional<SessionCode>& code) {
                identityPointer->claimNext(email, code);
            },
            [this](const CollectionConfig& driverConfig, const CollectionPlan& driverPlan,
                   const AuthorizedCapture& authorized) {
                // The fixture keeps a share of each driver it hands out, in creation order, so a
                // test could still reach one after the coordinator has let go of it.
                drivers.push_back(std::make_shared<FakeDriver>(driverConfig, driverPlan, authorized));
                return drivers.back();
            },
            recordedWorkspaces(workspaces),
            std::make_unique<WorkspacePreviewCamera>([this] {
                // Each preview session gets a new camera, appended here. Tests use the index to
                // check a particular one, as the sign-out test does with cameras.at(0).
                cameras.push_back(std::make_shared<ScriptedCamera>(CameraInfo{}));
                return std::make_shared<PreviewCameraSession>(cameras.back());
            }),
            access, scheduler, nullptr, nullptr, nullptr,
            fixedClock(now));

        QuitPolicyCoordinator::Dependencies quitDependencies;
        // Evaluated afresh on each call, from the current upload snapshot and the outbox on disk.
        // Setting eventsPending reports a waiting event without writing one; while it is false,
        // only the files in the outbox count.
        quitDependencies.waiting = [this, uploadsPointer] {
            return UploadWaiting::of(uploadsPointer->snapshot(),
                                     eventsPending || !CollectionClientEventStore(root.path).pendingEvents().empty());
        };
        // Stores the question with its answer callback instead of answering. The quit therefore
        // stays in the asking state until a test calls the stored function with a choice.
        quitDependencies.ask = [this](const WaitingUploads& waiting,
                                      std::function<void(PendingUploadQuitChoice)> answer) {
            questions.emplace_back(waiting, std::move(answer));
        };
        quitDependencies.stopCamera = [] {};
        quitDependencies.cancelUpload = [] {};
        quitDependencies.showUploadOnly = [] {};
        quitDependencies.finishPreparation = [] {};
        quitDependencies.notifyComplete = [this] { ++notified; };
        quitDependencies.notifyWaiting = [this] { ++notifiedWaiting; };
        // Counts instead of ending the process, so a test can check both that a termination was
        // requested and that it was requested once.
        quitDependencies.terminate = [this] { ++terminated; };
        quitDependencies.captureBusy = [] {};
        auto quit = std::make_unique<QuitPolicyCoordinator>(lifecycle, std::move(quitDependencies));

        workflow = std::make_unique<ParticipantWorkflow>(
            lifecycle, repository, tokenStore,
            [this]() -> std::function<void()> {
                // The sweep has two steps: this outer function reads what the sweep needs, and the
                // function it returns does the removing. The sign-out can thus learn that the
                // needs are unreadable before anything is deleted.
                ++sweepReads;
                // The counter is raised before the comparison, so readableSweeps is the number of
                // reads that succeed. With 0 the first read throws; with 1 the first passes (1 > 1
                // is false) and the second throws (2 > 1).
                if (sweepReads > readableSweeps) {
                    throw FileReadError("cannot list " + (root.path / "sessions").string() + ": Permission denied");
                }
                return [this] {
                    // This is the second way to fail: the needs were readable but the removal is
                    // refused. It throws before logging, so "sweep" in the log means the removal
                    // went through.
                    if (refuseSweep) throw std::runtime_error("collection credentials cannot clear");
                    clears->push_back("sweep");
                };
            },
            std::move(identity), std::move(tasks), std::move(uploads), std::move(quit));
        // Failures are recorded as text with their stage in front, such as "identity: claim
        // refused", so one comparison checks both the stage and the message.
        workflow->onFailure = recordedFailures(failures);
        workflow->onWorkspacePresented = [this] { ++presented; };
        workflow->onCheckForUpdates = [this] { ++updateChecks; };
        workflow->onQuit = [this] { ++quitRequests; };
        workflow->onSignOutRefused = [this](const std::string& problem) { refusals.push_back(problem); };
    }

    UploadCoordinator::Dependencies uploadDependencies() {
        // Uploads and event deliveries are only collected in transfers. Each one stays running
        // until a test calls its completion, which makes the moment it ends a deliberate step in
        // the test.
        return handAnsweredUploads(repository, root.path, transfers);
    }

    // A queued session whose upload the overview starts.
    void queueSession(const std::string& collectionID) {
        // A queued session needs both halves built here: a folder with its files and a complete,
        // training-ready config, and its ID in the campaign's captured list. Call this before
        // showWorkspace() when the upload should start with the overview.
        const auto folder = root.path / "sessions" / collectionID;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "video.mp4") << "video";
        std::ofstream(folder / "labels.csv") << "frame\n";
        std::ofstream(folder / "config.json")
            << nlohmann::json{{"session_id", collectionID}, {"status", "complete"}, {"training_ready", true}}.dump();
        // The campaign is copied, extended and put back, then loaded again, because the repository
        // would otherwise keep the campaign it read earlier. The store must already hold a
        // campaign, since the optional is dereferenced without a check.
        CollectionCampaign campaign = *campaignStore->stored;
        campaign.capturedCollectionIDs.push_back(collectionID);
        campaignStore->stored = campaign;
        repository.load();
    }

    // The lifecycle event comes first so that the overview is shown in the workspace state.
    // Showing the overview also starts the uploads, so anything queued or saved before this call
    // is already in transfers when it returns.
    void showWorkspace() {
        lifecycle.apply(LifecycleEvent::showWorkspace());
        workflow->tasks().showOverview();
    }

    // A client event in the outbox, which the coordinator sends first.
    void saveEvent(const std::string& collectionID) {
        CollectionClientEventStore(root.path).save(CollectionClientEvent::userCancelled(collectionID));
    }

    // Plays the end of an upload that was asked to stop. Cancelling only sets a flag on the
    // transfer; the coordinator learns that it has really stopped through this completion. An
    // index without an upload throws from at().
    void cancelledUploadEnds(std::size_t index) {
        transfers.uploads.at(index).completion(
            std::make_exception_ptr(UploadRunnerError(UploadRunnerError::Cancelled{})));
    }

    LanguageScope language;
    TestFolder root;
    // Declared before both stores because their initializers read it, and members are initialized
    // in declaration order. Moving it below them would hand them a null log.
    std::shared_ptr<std::vector<std::string>> clears = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<RefusableCampaignStore> campaignStore = withClearLog(clears);
    std::shared_ptr<LoggingTokenStore> tokenStore = std::make_shared<LoggingTokenStore>(clears);
    bool refuseSweep = false;
    // How many reads of what the sweep needs succeed before they fail.
    int readableSweeps = 1000;
    int sweepReads = 0;
    std::vector<std::string> refusals;
    Date now = CampaignFixtures::day(9);
    // The clock is read through the lambda at each call, so the repository follows the fixture's
    // now instead of a copy made at construction.
    CampaignRepository repository{root.path, campaignStore, [this] { return now; }};
    LifecycleStore lifecycle;
    ManualScheduler scheduler;
    Transfers transfers;
    std::shared_ptr<PageLog> pages = std::make_shared<PageLog>();
    std::vector<std::pair<std::string, std::optional<SessionCode>>> claims;
    std::vector<std::shared_ptr<FakeDriver>> drivers;
    std::vector<std::shared_ptr<WorkspaceRecord>> workspaces;
    std::vector<std::shared_ptr<ScriptedCamera>> cameras;
    std::vector<std::pair<WaitingUploads, std::function<void(PendingUploadQuitChoice)>>> questions;
    bool eventsPending = false;
    int notified = 0;
    int notifiedWaiting = 0;
    int terminated = 0;
    int presented = 0;
    int updateChecks = 0;
    int quitRequests = 0;
    std::vector<std::string> failures;
    // Declared last so that it is destroyed first. Its coordinators and callbacks reach into the
    // members above, which must outlive it.
    std::unique_ptr<ParticipantWorkflow> workflow;
};

// Each callback is fired by hand on one coordinator and its effect is looked for on another or on
// the owner, so a connection the workflow failed to install shows up as a missing count or entry.
TEST_F(ParticipantWorkflowTest, TheCoordinatorsReachEachOtherAndTheOwner) {
    lifecycle.apply(LifecycleEvent::showIdentity());
    lifecycle.apply(LifecycleEvent::requestConsent());
    // Stands in for a completed consent. The two lifecycle events before it bring the state to
    // where an authorization is expected; the result must be an idle workspace, presented once.
    workflow->identity().onAuthorized(capture("col_a", AuthorizedCapture::Entry::workspace()));
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::workspaceIdle());
    ASSERT_EQ(workspaces.size(), 1u);
    EXPECT_EQ(presented, 1);

    // The workspace and the identity side must lead to the same owner callback, hence one shared
    // counter that reaches 2.
    workspaces[0]->onCheckForUpdates();
    workflow->identity().onCheckForUpdates();
    EXPECT_EQ(updateChecks, 2);
    workspaces[0]->onOutcome(SessionSetupWindowController::QuitRequested{});
    EXPECT_EQ(quitRequests, 1);

    workflow->identity().onFailure(std::make_exception_ptr(RuntimeError("claim refused")),
                                   IdentityFailureStage::identity);
    workflow->tasks().onFailure(std::make_exception_ptr(RuntimeError("no plan")), IdentityFailureStage::session);
    EXPECT_EQ(failures, (std::vector<std::string>{"identity: claim refused", "session: no plan"}));

    // A card pick claims through the identity side.
    workspaces[0]->onOutcome(SessionSetupWindowController::Prepare{SessionCode::s1});
    EXPECT_EQ(claims, (std::vector<std::pair<std::string, std::optional<SessionCode>>>{{"p7@example.org",
                                                                                          SessionCode::s1}}));
}

TEST_F(ParticipantWorkflowTest, UploadChangesReachTheWorkspaceAndAFailedRecordIsAPersistenceFailure) {
    queueSession("col_q");
    showWorkspace();
    ASSERT_EQ(transfers.uploads.size(), 1u);
    const std::size_t updates = workspaces[0]->updates.size();
    EXPECT_GT(updates, 0u);  // the upload's start was shown

    // Saves are refused only after the workspace is up and the upload has started, so the single
    // expected failure comes from recording the verified outcome.
    campaignStore->refuseSaves = true;
    UploadOutcome verified;
    verified.collectionID = "col_q";
    verified.serverStatus = "training_ready";
    transfers.uploads[0].completion(verified);
    EXPECT_EQ(failures, (std::vector<std::string>{"persistence: campaign store refused"}));
}

TEST_F(ParticipantWorkflowTest, SwitchingIdentityIsIgnoredWhileACardIsPreparedOrRecorded) {
    showWorkspace();
    workspaces[0]->onOutcome(SessionSetupWindowController::Prepare{SessionCode::s1});
    // Each pass tries to switch first and then advances the lifecycle, so the attempts fall right
    // after the card pick, after prepared and after capture. The call below the loop covers
    // finalizing, four attempts in all.
    for (const LifecycleEvent& event :
         {LifecycleEvent::prepared(SessionCode::s1), LifecycleEvent::capture(SessionCode::s1),
          LifecycleEvent::finalize(SessionCode::s1)}) {
        workflow->switchIdentity();
        EXPECT_TRUE(clears->empty());
        lifecycle.apply(event);
    }
    workflow->switchIdentity();
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::finalizing(SessionCode::s1));
    EXPECT_TRUE(clears->empty());
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(repository.value());
}

// The sign-out has two halves. The first stops the camera, marks the workspace as preparing and
// asks the upload to cancel; the second clears the stores and resets, and may run only once the
// upload has reported its end.
TEST_F(ParticipantWorkflowTest, ASignOutWaitsForTheUploadThenClearsTokenAndCampaignAndShowsTheIdentityPage) {
    queueSession("col_q");
    showWorkspace();
    ASSERT_EQ(transfers.uploads.size(), 1u);

    workspaces[0]->onOutcome(SessionSetupWindowController::SwitchEmail{});
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::switchingIdentity());
    EXPECT_TRUE(transfers.uploads[0].cancellation->isCancelled());
    EXPECT_EQ(workspaces[0]->preparing, (std::vector<bool>{true}));
    EXPECT_FALSE(cameras.at(0)->isStreaming());
    EXPECT_EQ(workflow->tasks().previewCamera().session(), nullptr);
    EXPECT_TRUE(clears->empty());  // the upload has not stopped yet

    cancelledUploadEnds(0);
    // The order matters as much as the content: the campaign goes last, so a refusal by an earlier
    // store leaves it in place. Both stores and the sweep write to the same list, which is why one
    // comparison proves it.
    EXPECT_EQ(*clears, (std::vector<std::string>{"sweep", "token", "campaign"}));
    EXPECT_FALSE(repository.value());
    EXPECT_FALSE(tokenStore->stored);
    EXPECT_FALSE(workflow->tasks().workspace());
    EXPECT_EQ(workspaces[0]->closes, 1);
    EXPECT_FALSE(workflow->tasks().current());
    EXPECT_EQ(pages->identityPages, 1);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::identifying());
    EXPECT_TRUE(failures.empty());
}

TEST_F(ParticipantWorkflowTest, ASignOutWhileQuittingAfterUploadForgetsTheQuit) {
    showWorkspace();
    // Without something waiting there would be nothing to ask about. The flag makes the quit
    // answer cancel and put its question, which the test leaves unanswered.
    eventsPending = true;
    EXPECT_EQ(workflow->quit().shouldTerminate(), QuitPolicyCoordinator::TerminateReply::cancel);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(workflow->quit().interaction(), QuitPolicyCoordinator::Interaction::asking);
    lifecycle.apply(LifecycleEvent::quit(SessionQuitMode::afterUpload));

    workflow->switchIdentity();
    // No upload is running here, so there is nothing to wait for and the whole sign-out finishes
    // inside switchIdentity(). The open question must be dropped with it, or a later answer could
    // end the application for a participant who has left.
    EXPECT_EQ(*clears, (std::vector<std::string>{"sweep", "token", "campaign"}));
    EXPECT_EQ(workflow->quit().interaction(), QuitPolicyCoordinator::Interaction::idle);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::identifying());
    EXPECT_EQ(terminated, 0);
}

// The second half of a sign-out must act only while the lifecycle is still switching identity.
// Here the state changes between the cancel request and the upload's end, so the late completion
// has to leave the token, the campaign and the page alone.
TEST_F(ParticipantWorkflowTest, APauseThatEndsAfterAnotherSignInDoesNothing) {
    queueSession("col_q");
    showWorkspace();
    workflow->switchIdentity();
    ASSERT_TRUE(clears->empty());
    lifecycle.apply(LifecycleEvent::showIdentity());  // the participant moved on meanwhile
    cancelledUploadEnds(0);
    EXPECT_TRUE(clears->empty());
    EXPECT_TRUE(repository.value());
    EXPECT_EQ(pages->identityPages, 0);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::identifying());
}

// One refusal case. clearedBefore serves twice: its length selects the store that refuses, and its
// content is the exact log expected afterwards.
struct StoreRefusal {
    const char* name;
    std::vector<std::string> clearedBefore;
    std::string failure;
};

// Tests are named after the case, not its bytes.
void PrintTo(const StoreRefusal& c, std::ostream* os) { *os << c.name; }

class SignOutRefusalTest : public ParticipantWorkflowTest, public testing::WithParamInterface<StoreRefusal> {};

TEST_P(SignOutRefusalTest, AStoreThatCannotBeClearedStopsTheSignOutInSwitchingIdentity) {
    const StoreRefusal& c = GetParam();
    // The store that refuses is the one after those cleared before it.
    refuseSweep = c.clearedBefore.empty();
    // The length picks one store: 0 refuses the sweep, 1 the token, 2 the campaign. For {"sweep"}
    // the token store throws, so the log ends after "sweep".
    tokenStore->refuseClear = c.clearedBefore.size() == 1;
    campaignStore->refuseClear = c.clearedBefore.size() == 2;
    showWorkspace();
    // Copies are taken after the workspace is shown and before the sign-out, so the comparisons
    // below cover only what the sign-out did.
    const CollectionCampaign before = *repository.value();
    const std::optional<CollectionToken> tokenBefore = tokenStore->stored;
    ASSERT_TRUE(tokenBefore);

    workflow->switchIdentity();
    EXPECT_EQ(failures, (std::vector<std::string>{c.failure}));
    // In the Campaign case the log reads sweep, token although the token is expected back in its
    // store below. Saving writes no entry, so clearing and then restoring the token satisfies both
    // checks.
    EXPECT_EQ(*clears, c.clearedBefore);
    EXPECT_EQ(repository.value(), before);
    // Wholly signed in: a campaign that stays keeps its token too.
    EXPECT_EQ(tokenStore->stored, tokenBefore);
    EXPECT_EQ(campaignStore->stored, before);
    // A failed sign-out does not fall back to the workspace: the lifecycle stays in
    // switchingIdentity and no identity page is created.
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::switchingIdentity());
    EXPECT_EQ(pages->identityPages, 0);
    EXPECT_TRUE(workflow->tasks().workspace());  // nothing was reset
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SignOutRefusalTest,
    testing::Values(StoreRefusal{"CollectionCredentials", {}, "persistence: collection credentials cannot clear"},
                    StoreRefusal{"Token", {"sweep"}, "persistence: token store cannot clear"},
                    StoreRefusal{"Campaign", {"sweep", "token"}, "persistence: campaign store cannot clear"}),
    [](const testing::TestParamInfo<StoreRefusal>& param) { return std::string(param.param.name); });

// What a sign-out must read first (which stored credentials a waiting
// recording needs) cannot be read: nothing is removed, and the participant
// is told why.
struct UnreadableNeeds {
    const char* name;
    // Reads that succeed before one fails: none, or the one before the pause.
    int readable;
    bool quittingAfterUpload;
    // Where the participant is left and what told them.
    SessionLifecycle left;
    // The two lists separate where the problem surfaced: refusals for a sign-out that never began,
    // failures for one that broke off after the uploads had paused. Each case fills just one of
    // them.
    std::vector<std::string> refusals;
    std::vector<std::string> failures;
};

void PrintTo(const UnreadableNeeds& c, std::ostream* os) { *os << c.name; }

// The fixture's folder is not known when the cases are built, so the text carries the placeholder
// <data>, which the test replaces with the real path.
const std::string unlistedText = "cannot list <data>/sessions: Permission denied";

class SignOutUnreadableNeedsTest : public ParticipantWorkflowTest,
                                   public testing::WithParamInterface<UnreadableNeeds> {};

TEST_P(SignOutUnreadableNeedsTest, RemovesNothingAndSaysWhy) {
    const UnreadableNeeds& c = GetParam();
    readableSweeps = c.readable;
    queueSession("col_q");
    showWorkspace();
    ASSERT_EQ(transfers.uploads.size(), 1u);
    if (c.quittingAfterUpload) lifecycle.apply(LifecycleEvent::quit(SessionQuitMode::afterUpload));
    const CollectionCampaign before = *repository.value();
    // The count of presentations so far is the baseline for checking that a refusal presents the
    // workspace exactly once more.
    const std::size_t presentations = workspaces[0]->contents.size();

    workflow->switchIdentity();
    // Only a sign-out that passed its first read has cancelled the upload and waits for it. In the
    // refused cases the upload is still running, and ending it here would hide that.
    if (lifecycle.state() == SessionLifecycle::switchingIdentity()) cancelledUploadEnds(0);

    // Works on copies, so the parameters stay unchanged. The 6 is the length of "<data>"; each
    // text must contain the placeholder, since replace() throws when find() returns npos.
    const auto named = [this](std::vector<std::string> texts) {
        for (std::string& text : texts) {
            text.replace(text.find("<data>"), 6, root.path.string());
        }
        return texts;
    };
    EXPECT_EQ(refusals, named(c.refusals));
    EXPECT_EQ(failures, named(c.failures));
    EXPECT_TRUE(clears->empty()) << "removed: " << testing::PrintToString(*clears);
    EXPECT_TRUE(tokenStore->stored);
    EXPECT_EQ(repository.value(), before);
    EXPECT_EQ(lifecycle.state(), c.left);
    EXPECT_EQ(pages->identityPages, 0);
    EXPECT_TRUE(workflow->tasks().workspace());
    if (c.readable == 0) {
        // Refused where it began: the upload goes on and the window stays usable.
        EXPECT_FALSE(transfers.uploads[0].cancellation->isCancelled());
        EXPECT_TRUE(workspaces[0]->preparing.empty());
        // The workspace took the confirmation as its decision: it is
        // presented again, so its cards, uploads and sign-out are offered.
        EXPECT_EQ(workspaces[0]->contents.size(), presentations + 1);
        EXPECT_EQ(transfers.uploads.size(), 1u) << "the running upload goes on, not a second one";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Workflow, SignOutUnreadableNeedsTest,
    testing::Values(UnreadableNeeds{"FromTheWorkspace", 0, false, SessionLifecycle::workspaceIdle(),
                                    {unlistedText}, {}},
                    UnreadableNeeds{"WhileQuittingAfterUpload", 0, true,
                                    SessionLifecycle::quitting(SessionQuitMode::afterUpload), {unlistedText}, {}},
                    // Readable when asked, unreadable once the upload paused:
                    // the application fails closed with everything kept.
                    UnreadableNeeds{"OnlyOnceTheUploadsPaused", 1, false, SessionLifecycle::switchingIdentity(), {},
                                    {"persistence: " + unlistedText}}),
    [](const testing::TestParamInfo<UnreadableNeeds>& param) { return std::string(param.param.name); });

// The drain check runs after the upload coordinator has been started or a transfer has ended. It
// may end the application only when both hold: the lifecycle is quitting after upload, and nothing
// is left to send.
TEST_F(ParticipantWorkflowTest, TheDrainCheckEndsOnlyAQuitAfterUploadWithNothingLeft) {
    showWorkspace();
    workflow->uploads().start();  // drained while idle: nothing
    EXPECT_EQ(notified, 0);

    lifecycle.apply(LifecycleEvent::quit(SessionQuitMode::afterUpload));
    saveEvent("col_e");  // an event still waits, and is being sent
    workflow->uploads().start();
    ASSERT_EQ(transfers.deliveries.size(), 1u);
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(terminated, 0);

    // The waiting callback reads the outbox from disk, so the file has to be gone before the
    // completion triggers the drain check. Otherwise the event would still count as waiting. The
    // null exception pointer on the next line means the delivery succeeded.
    CollectionClientEventStore(root.path).remove(transfers.deliveries[0].event.eventID);
    transfers.deliveries[0].completion(nullptr);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(notifiedWaiting, 0);
    EXPECT_EQ(terminated, 1);
    // Ending the quit moves the lifecycle on to quitting immediately. The check no longer sees a
    // quit after upload, which keeps the start below from notifying a second time.
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::quitting(SessionQuitMode::immediately));

    workflow->uploads().start();  // no second notice
    EXPECT_EQ(notified, 1);
}

TEST_F(ParticipantWorkflowTest, TheDrainCheckWaitsWhileSessionsAreStillQueued) {
    queueSession("col_q");
    showWorkspace();
    lifecycle.apply(LifecycleEvent::quit(SessionQuitMode::afterUpload));
    ASSERT_EQ(transfers.uploads.size(), 1u);
    // Starting again while the upload is running must not be mistaken for a drained queue; only
    // the verified outcome below leaves nothing to wait for.
    workflow->uploads().start();
    EXPECT_EQ(notified, 0);
    UploadOutcome verified;
    verified.collectionID = "col_q";
    verified.serverStatus = "training_ready";
    transfers.uploads[0].completion(verified);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(terminated, 1);
}

// What is left when the participant chose to quit after the uploads, and
// what the drain check makes of it once the overview starts the uploads.
struct DrainCase {
    const char* name;
    // From a shown workspace to the moment before the quit is chosen.
    std::function<void(ParticipantWorkflowTest&)> arrange;
    // False leaves the lifecycle in the idle workspace, to show that the same leftovers end
    // nothing when no quit was chosen.
    bool quitAfterUpload;
    // In the table, each case that terminates expects exactly one notice: the complete one if
    // nothing is left, the waiting one if something stays behind. Cases that keep running expect
    // neither.
    int completeNotices;
    int waitingNotices;
    int terminations;
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class DrainCheckTest : public ParticipantWorkflowTest, public testing::WithParamInterface<DrainCase> {};

TEST_P(DrainCheckTest, EndsTheQuitOnceNothingRunsOrIsScheduled) {
    const DrainCase& c = GetParam();
    c.arrange(*this);
    if (c.quitAfterUpload) lifecycle.apply(LifecycleEvent::quit(SessionQuitMode::afterUpload));
    // Failures played by arrange happen before the quit is chosen, so they cannot end it. This
    // start is what gives the drain check its turn with the quit in place.
    workflow->uploads().start();

    EXPECT_EQ(notified, c.completeNotices);
    EXPECT_EQ(notifiedWaiting, c.waitingNotices);
    EXPECT_EQ(terminated, c.terminations);
    if (c.terminations > 0) {
        EXPECT_EQ(lifecycle.state(), SessionLifecycle::quitting(SessionQuitMode::immediately));
    } else {
        EXPECT_NE(lifecycle.state(), SessionLifecycle::quitting(SessionQuitMode::immediately));
    }
}

// What separates the cases is whether work is still running or scheduled. A lost connection or a
// 503 is retried later, so the quit waits. A 404, a 401 or an unreadable configuration schedules
// nothing further, so the quit ends and reports that something was left behind.
INSTANTIATE_TEST_SUITE_P(
    Workflow, DrainCheckTest,
    testing::Values(
        DrainCase{"NothingLeftEndsWithTheCompletionNotice", [](ParticipantWorkflowTest& f) { f.showWorkspace(); },
                  true, 1, 0, 1},
        DrainCase{"AnUploadRunningWaits",
                  [](ParticipantWorkflowTest& f) {
                      f.queueSession("col_q");
                      f.showWorkspace();
                  },
                  true, 0, 0, 0},
        DrainCase{"AnEventBeingSentWaits",
                  [](ParticipantWorkflowTest& f) {
                      f.saveEvent("col_e");
                      f.showWorkspace();
                  },
                  true, 0, 0, 0},
        DrainCase{"AnUploadRetriedLaterWaits",
                  [](ParticipantWorkflowTest& f) {
                      f.queueSession("col_q");
                      f.showWorkspace();
                      f.transfers.uploads.at(0).completion(std::make_exception_ptr(
                          ControlPlaneError(ControlPlaneError::Transport{"connection reset"})));
                  },
                  true, 0, 0, 0},
        DrainCase{"AnEventRetriedLaterWaits",
                  [](ParticipantWorkflowTest& f) {
                      f.saveEvent("col_e");
                      f.showWorkspace();
                      f.transfers.deliveries.at(0).completion(rejected(503));
                  },
                  true, 0, 0, 0},
        DrainCase{"AnEventRefusedForGoodEndsSayingWhy",
                  [](ParticipantWorkflowTest& f) {
                      f.saveEvent("col_e");
                      f.showWorkspace();
                      f.transfers.deliveries.at(0).completion(rejected(404));
                  },
                  true, 0, 1, 1},
        DrainCase{"ASessionWaitingForSignInEndsSayingWhy",
                  [](ParticipantWorkflowTest& f) {
                      f.queueSession("col_q");
                      f.showWorkspace();
                      f.transfers.uploads.at(0).completion(rejected(401));
                  },
                  true, 0, 1, 1},
        DrainCase{"ASessionRefusedForGoodEndsSayingWhy",
                  [](ParticipantWorkflowTest& f) {
                      f.queueSession("col_q");
                      f.showWorkspace();
                      f.transfers.uploads.at(0).completion(
                          std::make_exception_ptr(RuntimeError("the saved collection configuration is unreadable")));
                  },
                  true, 0, 1, 1},
        // What an unlistable folder holds is unknown: never "all uploaded".
        DrainCase{"AnUnlistableSessionsFolderEndsSayingWhy",
                  [](ParticipantWorkflowTest& f) {
                      // A plain file named "sessions" takes the folder's place, so listing it
                      // fails on any platform without touching permissions.
                      std::ofstream(f.root.path / "sessions") << "not a folder";
                      f.showWorkspace();
                  },
                  true, 0, 1, 1},
        DrainCase{"WithoutAQuitAnItemRefusedForGoodChangesNothing",
                  [](ParticipantWorkflowTest& f) {
                      f.saveEvent("col_e");
                      f.showWorkspace();
                      f.transfers.deliveries.at(0).completion(rejected(404));
                  },
                  false, 0, 0, 0}),
    [](const testing::TestParamInfo<DrainCase>& param) { return std::string(param.param.name); });

TEST_F(ParticipantWorkflowTest, QuitAfterUploadWithAnEventRefusedForGoodEndsWhenChosen) {
    // The event was refused before the participant asked to quit: choosing
    // "Quit after upload" ends the application without a further transfer.
    saveEvent("col_e");
    showWorkspace();
    transfers.deliveries.at(0).completion(rejected(404));
    // The refused event is still in the outbox, so the first request to terminate is turned down
    // and a question is asked instead.
    ASSERT_EQ(workflow->quit().shouldTerminate(), QuitPolicyCoordinator::TerminateReply::cancel);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].first.sessions(), 0) << "an event is no session";

    // The fixture's showUploadOnly does nothing, so the answer alone starts no uploads. The
    // overview call that follows does, and with it the drain check.
    questions[0].second(PendingUploadQuitChoice::afterUpload);
    workflow->tasks().showOverview();  // what the upload-only workspace does

    // Still one delivery: the refused event is not sent again, and the quit does not wait for it.
    EXPECT_EQ(transfers.deliveries.size(), 1u);
    EXPECT_EQ(notifiedWaiting, 1);
    EXPECT_EQ(terminated, 1);
    // With the quit ended, a second request to terminate is granted at once and asks nothing.
    EXPECT_EQ(workflow->quit().shouldTerminate(), QuitPolicyCoordinator::TerminateReply::now);
}

TEST_F(ParticipantWorkflowTest, TheUploadOnlyStepStartsTheUploadsWhereNoOverviewCanBeShown) {
    // An event refused for good, then "Quit after upload" from a page without
    // a workspace: the step that shows the uploads starts them itself, so
    // the drain check gets its turn.
    saveEvent("col_e");
    showWorkspace();
    transfers.deliveries.at(0).completion(rejected(404));
    lifecycle.apply(LifecycleEvent::quit(SessionQuitMode::afterUpload));
    // Only showUploadOnly is used from this set. The workflow's own quit keeps the fixture's
    // counting callbacks, so the effect of starting the uploads still appears in notifiedWaiting
    // and terminated.
    const QuitPolicyCoordinator::Dependencies bound =
        WorkspaceQuitDependencies::make(nullptr, &workflow->uploads(), false, [] {});

    bound.showUploadOnly();

    EXPECT_EQ(notifiedWaiting, 1);
    EXPECT_EQ(terminated, 1);
}

}  // namespace
