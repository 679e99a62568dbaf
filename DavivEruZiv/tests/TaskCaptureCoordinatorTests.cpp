// The task coordinator from the overview through a preparation to Start, with
// a fake driver, workspace and camera permission: which authorization opens
// what, what a card pick does and when it is ignored, the camera permission
// request, stale driver callbacks, and the resets.
#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/Workspace/WorkspaceLayoutView.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewColumn.h"
#include "DavivEruZiv/Copy/CameraFailurePresentation.h"
#include "DavivEruZiv/tests/TaskCaptureFixture.h"
#include "DivorCaptureEngine/tests/CapturedLog.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/UploadRunner.h"

namespace {

using namespace TaskCaptureFixtures;
using namespace std::chrono_literals;
using Entry = AuthorizedCapture::Entry;

// Takes the text from the exception itself, so the expected failures follow its wording. The tests
// put the channel in front: "session: " when an authorization is refused, "persistence: " when the
// overview finds no campaign.
std::string conflictText() { return CampaignIdentityConflict(CampaignIdentityConflict::Case::task).what(); }

// An authorization and the campaign's completions, and what the coordinator
// opens for them.
struct AuthorizationCase {
    const char* name;
    // Replaces the stored campaign's completions before the repository loads it. Who completed the
    // card matters as much as that it is completed: S1 done by "col_done" opens the overview for
    // an authorization of "col_done", but is a conflict for "col_other" unless that recording
    // still waits here for its upload.
    std::vector<CardCompletion> completions;
    std::string collectionID;
    // Kept as the raw string that goes into the task, not as a SessionCode, so that a case can
    // carry a code the enum does not have, such as "S9".
    std::string sessionCode;
    // Without a value the authorization enters the workspace and the claim names no card; with
    // one, both the claim and the entry ask for that card. It is separate from `sessionCode` so
    // that the two can disagree: a task for S1 entered as a preparation of S3 must fail.
    std::optional<SessionCode> entry;
    enum class Opens { overview, preparation, failure } opens;
    // The completions' folders lie here, marked for an upload not finished.
    bool recordedHereAwaitingUpload = false;
};

// Tests are named after the case, not its bytes.
void PrintTo(const AuthorizationCase& c, std::ostream* os) { *os << c.name; }

class AcceptAuthorizationTest : public TaskCaptureTest, public testing::WithParamInterface<AuthorizationCase> {};

// Puts the case's completions in the store, brings the lifecycle to a claim and hands over the
// authorization. The branch expected is read from three things together: the failures, how many
// drivers were made, and whether the window's content is a preparation.
TEST_P(AcceptAuthorizationTest, OpensWhatTheCardStateAndEntryAllow) {
    const AuthorizationCase& c = GetParam();
    CollectionCampaign campaign = *store->stored;
    campaign.cardCompletions = c.completions;
    // `campaign` is a copy, so it has to be written back to the store, and the repository loaded
    // afterwards, before the coordinator can see the completions.
    store->stored = campaign;
    if (c.recordedHereAwaitingUpload) {
        for (const CardCompletion& recorded : c.completions) {
            // The marker goes into the folder of the completion's collection, not of the
            // authorization's. In the "col_other" cases it therefore lies in the folder of
            // "col_done", which is how the coordinator can tell a card recorded here from one
            // completed elsewhere.
            PendingUploadMarker(recorded.collectionID, campaign.gazeProfileID, "2026-03-09T00:00:00Z")
                .save(sessionFolder(recorded.collectionID));
        }
    }
    repository.load();
    // An authorization answers a claim, so the lifecycle is led to one first, by way of the
    // identity step.
    lifecycle.apply(LifecycleEvent::showIdentity());
    lifecycle.apply(LifecycleEvent::claim(c.entry));

    const Entry entry = c.entry ? Entry::preparation(*c.entry) : Entry::workspace();
    coordinator->acceptAuthorization(capture(c.collectionID, entry, CampaignFixtures::task(c.sessionCode, 1)));

    // Holds for the failure cases too: a refused authorization still becomes the current one,
    // although no window or driver is made for it.
    ASSERT_TRUE(coordinator->current());
    EXPECT_EQ(coordinator->current()->session.collectionID, c.collectionID);
    switch (c.opens) {
        case AuthorizationCase::Opens::overview:
            EXPECT_TRUE(failures.empty());
            EXPECT_EQ(lifecycle.state(), SessionLifecycle::workspaceIdle());
            ASSERT_EQ(workspaces.size(), 1u);
            EXPECT_FALSE(workspaces[0]->last().mode.isPreparation());
            EXPECT_TRUE(drivers.empty());
            break;
        case AuthorizationCase::Opens::preparation:
            EXPECT_TRUE(failures.empty());
            EXPECT_EQ(lifecycle.state().phase(), SessionLifecycle::Phase::preparing);
            ASSERT_EQ(drivers.size(), 1u);
            ASSERT_EQ(workspaces.size(), 1u);
            EXPECT_TRUE(workspaces[0]->last().mode.isPreparation());
            break;
        case AuthorizationCase::Opens::failure:
            EXPECT_EQ(failures, (std::vector<std::string>{"session: " + conflictText()}));
            EXPECT_TRUE(workspaces.empty());
            EXPECT_TRUE(drivers.empty());
            break;
    }
}

// The two completions differ in their time. With S1 completed five minutes before day 9, S3 opens
// the overview to wait for its interval; with S1 not completed, the same request for S3 is a
// failure, because an earlier card locks it.
const CardCompletion s1ByThisCollection = CampaignFixtures::completion("S1", "col_done", 1, CampaignFixtures::day(8));
const CardCompletion s1JustNow = CampaignFixtures::completion("S1", "col_done", 1, CampaignFixtures::day(9) - 5min);

// The cases work in pairs that differ in little. "CardCompletedByAnotherCollection" and
// "CardRecordedHereAndNotYetUploadedIsNoPreparation" have the same completion, authorization and
// entry; the marker alone turns the conflict into the overview. The last argument turns each name
// into a part of the test's name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptAuthorizationTest,
    testing::Values(
        AuthorizationCase{"WorkspaceEntryOfAnAvailableCard", {}, "col_a", "S1", std::nullopt,
                          AuthorizationCase::Opens::overview},
        AuthorizationCase{"PreparationOfTheAuthorizedCard", {}, "col_a", "S1", SessionCode::s1,
                          AuthorizationCase::Opens::preparation},
        AuthorizationCase{"ResumeTheUploadOfThisCollection", {s1ByThisCollection}, "col_done", "S1",
                          SessionCode::s1, AuthorizationCase::Opens::overview},
        AuthorizationCase{"WaitForAnIntervalUnlock", {s1JustNow}, "col_b", "S3", SessionCode::s3,
                          AuthorizationCase::Opens::overview},
        AuthorizationCase{"PreparationOfAnotherCard", {}, "col_a", "S1", SessionCode::s3,
                          AuthorizationCase::Opens::failure},
        AuthorizationCase{"CardCompletedByAnotherCollection", {s1ByThisCollection}, "col_other", "S1",
                          SessionCode::s1, AuthorizationCase::Opens::failure},
        // Recorded here while the server could not hear of it, then signed
        // out of: the server hands the card out again on the next sign-in.
        AuthorizationCase{"CardRecordedHereAndNotYetUploaded", {s1ByThisCollection}, "col_other", "S1", std::nullopt,
                          AuthorizationCase::Opens::overview, true},
        AuthorizationCase{"CardRecordedHereAndNotYetUploadedIsNoPreparation", {s1ByThisCollection}, "col_other",
                          "S1", SessionCode::s1, AuthorizationCase::Opens::overview, true},
        AuthorizationCase{"CardLockedByAnEarlierCard", {}, "col_a", "S3", SessionCode::s3,
                          AuthorizationCase::Opens::failure},
        AuthorizationCase{"UnknownSessionCode", {}, "col_a", "S9", std::nullopt, AuthorizationCase::Opens::failure}),
    [](const testing::TestParamInfo<AuthorizationCase>& param) { return std::string(param.param.name); });

// With nothing saved there is no campaign to check the task against, and even a plain workspace
// entry is refused. The authorization stays current, as it does for the other refusals.
TEST_F(TaskCaptureTest, AnAuthorizationWithoutSavedCampaignIsATaskConflict) {
    repository.forget();
    lifecycle.apply(LifecycleEvent::showIdentity());
    coordinator->acceptAuthorization(capture("col_a", Entry::workspace()));
    EXPECT_EQ(failures, (std::vector<std::string>{"session: " + conflictText()}));
    EXPECT_TRUE(coordinator->current());
}

// Follows the selected card from one end of the campaign to the other: S1 while nothing is
// completed, then the last card of the task's own order once each card has a completion.
TEST_F(TaskCaptureTest, TheOverviewSelectsTheFirstOpenCardAndTheLastWhenAllAreDone) {
    launchIntoOverview();
    ASSERT_EQ(workspaces.size(), 1u);
    const TaskWorkspaceContent& first = workspaces[0]->last();
    EXPECT_EQ(first.card.code, SessionCode::s1);
    EXPECT_TRUE(first.cameraIsBuiltIn);
    EXPECT_EQ(first.cards.size(), 8u);
    EXPECT_EQ(first.previewSession, cameras.at(0));
    EXPECT_EQ(workspaces[0]->shows, 1);
    ASSERT_TRUE(first.uploads);
    EXPECT_EQ(first.uploads->target, 8);

    CollectionCampaign campaign = *store->stored;
    const SessionTaskSnapshot& task = *campaign.task;
    // Despite its name this counts days: the first card is completed on day(0), the next on day(1)
    // and so on, so no two completions share a time.
    int hour = 0;
    for (const SessionCode code : task.cardCodes()) {
        campaign.cardCompletions.push_back(
            CampaignFixtures::completion(rawValue(code), "col_" + rawValue(code), 1, CampaignFixtures::day(hour++)));
    }
    store->stored = campaign;
    repository.load();
    coordinator->showOverview();

    EXPECT_EQ(workspaces.size(), 1u);  // the same window, a new content
    EXPECT_EQ(workspaces[0]->last().card.code, task.cardCodes().back());
    EXPECT_TRUE(workspaces[0]->last().mode.overviewState()->isCompleted());
    // A completed campaign has nothing left to film, so the new content carries no preview and the
    // camera that the first overview opened is stopped.
    EXPECT_EQ(workspaces[0]->last().previewSession, nullptr);
    EXPECT_FALSE(cameras.at(0)->isStreaming());
}

// The same missing campaign as for an authorization, but reported as a persistence failure, since
// here it is the overview that cannot be filled. No window may appear without its content.
TEST_F(TaskCaptureTest, AnOverviewWithoutCampaignIsAPersistenceFailure) {
    repository.forget();
    launchIntoOverview();
    EXPECT_EQ(failures, (std::vector<std::string>{"persistence: " + conflictText()}));
    EXPECT_TRUE(workspaces.empty());
}

// Follows one seed through the whole pick: it is drawn when the card is picked, saved in the
// campaign before the authorization arrives, and then handed to the driver. If the driver got
// another seed, the recording would not match the plan the campaign remembers.
TEST_F(TaskCaptureTest, APickPausesUploadsDrawsAFreshPlanAndClaimsTheCard) {
    launchIntoOverview();
    // Puts a notice on the overview first, so that the check below shows the pick clearing it
    // rather than there having been none.
    coordinator->showOverview(CampaignProgressMessage{"old notice", CampaignProgressMessage::Tone::error, {}});
    const std::uint64_t firstSeed = coordinator->config().randomSeed;

    workspaces[0]->onOutcome(SessionSetupWindowController::Prepare{SessionCode::s1});

    EXPECT_EQ(lifecycle.state(), SessionLifecycle::claiming(SessionCode::s1));
    EXPECT_EQ(workspaces[0]->preparing, (std::vector<bool>{true}));
    EXPECT_FALSE(coordinator->progressMessage());
    EXPECT_EQ(claims, (std::vector<std::pair<std::string, std::optional<SessionCode>>>{{"p7@example.org",
                                                                                          SessionCode::s1}}));
    const std::uint64_t drawn = coordinator->config().randomSeed;
    EXPECT_NE(drawn, firstSeed);
    // The configuration, the plan and the saved campaign have to agree on the seed; a plan built
    // before the draw would still carry the old one.
    EXPECT_EQ(coordinator->plan().seed, drawn);
    EXPECT_EQ(repository.value()->lastSeed, drawn);

    coordinator->acceptAuthorization(capture("col_a", Entry::preparation(SessionCode::s1)));
    ASSERT_EQ(drivers.size(), 1u);
    // The driver records with the plan drawn for this preparation, on the
    // overview's running camera.
    EXPECT_EQ(drivers[0]->config.randomSeed, drawn);
    EXPECT_EQ(drivers[0]->plan.seed, drawn);
    EXPECT_EQ(drivers[0]->reusing, cameras.at(0));
    // The running session changes hands: the driver reuses it and the preview lets go of it, so
    // the camera has one owner and the count of opens stays at one.
    EXPECT_EQ(coordinator->previewCamera().session(), nullptr);
    EXPECT_EQ(cameraOpens, 1);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::preparing(SessionCode::s1));
    const TaskWorkspaceContent& prepared = workspaces[0]->last();
    EXPECT_TRUE(prepared.mode.isPreparation());
    EXPECT_EQ(prepared.task.sessionCode, "S1");
    EXPECT_EQ(prepared.previewSession, cameras.at(0));
    EXPECT_EQ(prepared.cards.size(), 8u);
}

TEST_F(TaskCaptureTest, ThePreparationReportsTheRealCameraWhileTheOverviewAlwaysSaysBuiltIn) {
    // Has to be set before the card is prepared, because the driver is made during the
    // preparation.
    nextDriverBuiltIn = false;
    prepareCard("col_a");
    EXPECT_TRUE(workspaces[0]->contents.front().cameraIsBuiltIn);
    EXPECT_FALSE(workspaces[0]->last().cameraIsBuiltIn);
    workspaces[0]->onOutcome(SessionSetupWindowController::Postponed{});
    EXPECT_TRUE(workspaces[0]->last().cameraIsBuiltIn);
}

// Calls the coordinator directly, as a late or repeated click could, first with no card left to
// record and then with a claim already under way. Neither request may change the lifecycle, reach
// the server or show a failure.
TEST_F(TaskCaptureTest, PicksThatDoNotFitAreIgnoredWithoutALifecycleEvent) {
    launchIntoOverview();
    // A code the plan lacks is impossible here; a card beyond the session
    // limit: every plan card completed.
    CollectionCampaign campaign = *store->stored;
    int hour = 0;
    for (const SessionCode code : campaign.task->cardCodes()) {
        campaign.cardCompletions.push_back(
            CampaignFixtures::completion(rawValue(code), "col_" + rawValue(code), 1, CampaignFixtures::day(hour++)));
    }
    store->stored = campaign;
    repository.load();
    coordinator->requestPreparation(SessionCode::s1);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::workspaceIdle());

    // Outside the idle workspace.
    store->stored->cardCompletions.clear();
    // Removing the completions makes the cards open again, so what stops the next request is the
    // state of the lifecycle and not a finished campaign.
    repository.load();
    lifecycle.apply(LifecycleEvent::claim(SessionCode::s1));
    coordinator->requestPreparation(SessionCode::s3);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::claiming(SessionCode::s1));
    // Still empty although the lifecycle is claiming: the claim event was applied by the test
    // itself, so an entry here could come only from one of the ignored requests.
    EXPECT_TRUE(claims.empty());
    EXPECT_TRUE(failures.empty());
}

// A pick has to stop a running upload before it goes on, and the stop is reported later through
// the upload's completion. This test changes the lifecycle in between, so the continuation must
// look at the state again instead of relying on what held at the click.
TEST_F(TaskCaptureTest, APauseThatCompletesAfterTheLifecycleMovedOnDrawsNoPlanAndClaimsNothing) {
    sessionFolder("col_queued");
    CollectionCampaign campaign = *store->stored;
    // A captured collection with a folder but no completion of its upload gives the uploader work,
    // which keeps an upload running when the card is picked.
    campaign.capturedCollectionIDs = {"col_queued"};
    store->stored = campaign;
    repository.load();
    launchIntoOverview();
    ASSERT_EQ(transfers.uploads.size(), 1u);  // an upload is running
    const auto seed = repository.value()->lastSeed;

    coordinator->requestPreparation(SessionCode::s1);
    EXPECT_TRUE(transfers.uploads[0].cancellation->isCancelled());
    EXPECT_TRUE(claims.empty());  // waiting for the upload to stop
    // The second pick falls into the wait for the first. The window was told once that it is
    // preparing, and must not be told again.
    coordinator->requestPreparation(SessionCode::s1);
    EXPECT_EQ(workspaces[0]->preparing, (std::vector<bool>{true}));

    lifecycle.apply(LifecycleEvent::showWorkspace());  // the participant went elsewhere meanwhile
    lifecycle.apply(LifecycleEvent::switchIdentity());
    // The cancelled upload reports back here, which ends the pause and runs the rest of the pick.
    // By now the lifecycle has left the workspace, so the seed saved before stays and no claim is
    // sent.
    transfers.uploads[0].completion(std::make_exception_ptr(UploadRunnerError(UploadRunnerError::Cancelled{})));

    EXPECT_TRUE(claims.empty());
    EXPECT_EQ(repository.value()->lastSeed, seed);
    EXPECT_TRUE(failures.empty());
}

TEST_F(TaskCaptureTest, APreparationThatCannotOpenTheCameraQueuesAFailedEventAndExplainsOnTheOverview) {
    // A receipt makes the fixture's report return something, which the notice must then carry;
    // without it the report gives nothing.
    receipt = DiagnosticReceipt{};
    receipt->eventID = "evt-receipt";
    launchIntoOverview();
    nextPrepareError = std::make_exception_ptr(
        CaptureEngineError("format", CaptureErrorReason::cameraFormatUnsupported, {}, std::nullopt));
    prepareCard("col_a");

    EXPECT_EQ(diagnostics.size(), 1u);
    // Looks for the stage at position 0 and nowhere else, so it is a test of the prefix and leaves
    // the error's own text open.
    EXPECT_EQ(diagnostics[0].rfind("camera_preparation: ", 0), 0u);
    EXPECT_FALSE(cameras.at(0)->isStreaming());  // the overview's camera was stopped
    // The driver was already made when its preparation failed, so it has to be closed as well as
    // forgotten; dropping it alone would leave its close uncounted.
    EXPECT_EQ(drivers[0]->closes, 1);
    EXPECT_FALSE(coordinator->driver());

    // The claim for "col_a" had been granted, so the failure is stored as an event for that
    // collection, without metrics since nothing was recorded, and the same event goes out at once.
    const auto events = storedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].collectionID, "col_a");
    EXPECT_EQ(events[0].outcome, CollectionClientEventOutcome::failed);
    EXPECT_EQ(events[0].reason, CollectionClientEventReason::unknown);
    EXPECT_FALSE(events[0].metrics);
    ASSERT_EQ(transfers.deliveries.size(), 1u);  // sent at once
    EXPECT_EQ(transfers.deliveries[0].event, events[0]);

    // The failure leads back to the idle workspace, where the participant can pick again; it is a
    // notice on the overview and not an entry in `failures`.
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::workspaceIdle());
    const auto& message = coordinator->progressMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, CameraFailurePresentation::text(CaptureErrorReason::cameraFormatUnsupported));
    EXPECT_EQ(message->tone, CampaignProgressMessage::Tone::error);
    EXPECT_EQ(message->diagnostic, receipt);
    EXPECT_TRUE(failures.empty());
}

// "Prepare S1" while another program streams from the camera: the engine's
// failure (as V4L2CameraSession gives it for an EBUSY from the buffers) reaches
// the notice as a camera in use, in both languages, and the log names it.
TEST_F(TaskCaptureTest, ACameraAnotherProgramHoldsIsNamedOnTheNoticeAndInTheLog) {
    launchIntoOverview();
    // The error's reason is the general one for a failed preparation. What makes the notice speak
    // of another program is the EBUSY in the attached error code, which also gives the log its
    // "(EBUSY)" after the message.
    nextPrepareError = std::make_exception_ptr(CaptureEngineError("Camera is in use by another program.",
                                                                  CaptureErrorReason::cameraPreparationFailed, {},
                                                                  std::error_code(EBUSY, std::generic_category())));
    // Has to exist before the card is prepared, since that is when the line is logged.
    CapturedLog log;
    prepareCard("col_a");
    const std::string logged = log.take();
    EXPECT_NE(logged.find("[DavivEruZiv] collection preparation failed: Camera is in use by another program. (EBUSY)\n"),
              std::string::npos)
        << logged;
    const auto& message = coordinator->progressMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, "Another program is using the camera. Close other camera apps and retry; if it persists, "
                             "contact the coordinator.");
    // `text` was fixed in English when the notice was made, while `wording` is a function that
    // builds the sentence for the language in force when it is called. Changing the language only
    // now shows that the notice can follow a switch.
    const LanguageScope chinese(AppLanguage::chinese);
    ASSERT_TRUE(message->wording);
    EXPECT_EQ(message->wording(), "另一个程序正在使用摄像头。请关闭其他使用摄像头的程序后重试；仍失败请联系负责人。");
}

TEST_F(TaskCaptureTest, AnotherKindOfPreparationErrorGetsTheGeneralCameraText) {
    launchIntoOverview();
    // A plain runtime_error carries no capture reason to choose a text by, so the notice falls
    // back to the one for a failed preparation.
    nextPrepareError = std::make_exception_ptr(std::runtime_error("no display"));
    prepareCard("col_a");
    ASSERT_TRUE(coordinator->progressMessage());
    // Nothing reported, so no copy button: the text does not ask for a copy.
    EXPECT_EQ(coordinator->progressMessage()->text,
              CameraFailurePresentation::text(CaptureErrorReason::cameraPreparationFailed,
                                              CameraFailurePresentation::DiagnosticsCopy::unavailable));
}

// The notice asks to copy diagnostics only when it comes with the receipt
// that puts a copy button beside it; a run from the build tree reports
// nothing and gets none. The wording follows a switch of language either way.
struct PreparationNoticeCase {
    std::string name;
    // Decides whether the report returns a receipt, and with it both whether the notice has a
    // diagnostic and which of the two sentences it uses.
    bool reported;
    std::string english;
    std::string chinese;
};

void PrintTo(const PreparationNoticeCase& c, std::ostream* out) { *out << c.name; }

class TaskCapturePreparationNotice : public TaskCaptureTest,
                                     public testing::WithParamInterface<PreparationNoticeCase> {};

TEST_P(TaskCapturePreparationNotice, AsksForACopyOnlyWithTheCopyButton) {
    // The receipt has to be in place before the preparation fails, because the notice takes it,
    // and its wording, from the report made at that moment.
    if (GetParam().reported) {
        receipt = DiagnosticReceipt{};
        receipt->eventID = "evt-receipt";
    }
    launchIntoOverview();
    nextPrepareError = std::make_exception_ptr(
        CaptureEngineError("format", CaptureErrorReason::cameraFormatUnsupported, {}, std::nullopt));
    prepareCard("col_a");

    const auto& message = coordinator->progressMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->diagnostic.has_value(), GetParam().reported);
    EXPECT_EQ(message->text, GetParam().english);
    ASSERT_TRUE(message->wording);
    const LanguageScope chinese(AppLanguage::chinese);
    EXPECT_EQ(message->wording(), GetParam().chinese);
}

INSTANTIATE_TEST_SUITE_P(
    TaskCapture, TaskCapturePreparationNotice,
    testing::Values(PreparationNoticeCase{"Reported", true,
                                          "The camera cannot record at 1080p or 720p, 30fps. Copy diagnostics for the "
                                          "coordinator.",
                                          "摄像头不支持所需录制规格（1080p 或 720p、30fps）。请复制诊断信息联系负责人。"},
                    PreparationNoticeCase{"NotReported", false,
                                          "The camera cannot record at 1080p or 720p, 30fps. Contact the coordinator.",
                                          "摄像头不支持所需录制规格（1080p 或 720p、30fps）。请联系负责人。"}),
    [](const testing::TestParamInfo<PreparationNoticeCase>& c) { return c.param.name; });

// Start and Space are two steps. Start hides the workspace and shows the stimulus while the
// lifecycle stays in the preparation; Space is what moves it to capturing, and the driver's
// finishing moves it on to finalizing.
TEST_F(TaskCaptureTest, StartHidesTheWorkspaceAndSpaceMovesToCapturingWithTheTaskRecord) {
    const auto driver = prepareCard("col_a");
    ASSERT_TRUE(driver);
    workspaces[0]->onOutcome(SessionSetupWindowController::Start{answers()});
    EXPECT_EQ(workspaces[0]->hides, 1);
    EXPECT_EQ(driver->stimuli, 1);
    ASSERT_TRUE(driver->extra);
    // The record does not fix its outcome at Start: the JSON is made from the result it is given,
    // so the same record says "completed" for a complete session and "cancelled" for an aborted
    // one.
    EXPECT_EQ(driver->extra->jsonObject("complete", true).at("outcome"), "completed");
    EXPECT_EQ(driver->extra->jsonObject("aborted", false).at("outcome"), "cancelled");
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::preparing(SessionCode::s1));

    const auto extra = driver->pressSpace(now);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::capturing(SessionCode::s1));
    ASSERT_TRUE(extra);
    const nlohmann::json task = extra->jsonObject("complete", true);
    EXPECT_EQ(task.at("outcome"), "completed");

    driver->finishing();
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::finalizing(SessionCode::s1));
}

TEST_F(TaskCaptureTest, StartOutsideAPreparationDoesNothing) {
    launchIntoOverview();
    workspaces[0]->onOutcome(SessionSetupWindowController::Start{answers()});
    EXPECT_EQ(workspaces[0]->hides, 0);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::workspaceIdle());
}

// Both preparations are for S1, so the lifecycle's state looks the same to either driver. A
// callback must therefore be tied to the driver it came from; checking the state alone would let
// the old driver act on the new preparation.
TEST_F(TaskCaptureTest, CallbacksOfAClearedDriverAreIgnoredAlsoWhileANewPreparationRuns) {
    const auto first = prepareCard("col_a");
    workspaces[0]->onOutcome(SessionSetupWindowController::Start{answers()});
    workspaces[0]->onOutcome(SessionSetupWindowController::Postponed{});  // not in the form any more, but allowed
    EXPECT_EQ(first->closes, 1);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::workspaceIdle());

    const auto second = prepareCard("col_b");
    ASSERT_NE(first, second);
    // Counted before the old driver calls back, so that an event stored for its aborted outcome
    // would show.
    const auto events = storedEvents().size();

    // Space has to return a record, so a driver that is no longer current gets an exception
    // instead. The inner block checks its text and throws it on for the outer check of its type.
    EXPECT_THROW(
        {
            try {
                first->pressSpace(now);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "capture preparation is no longer current");
                throw;
            }
        },
        std::runtime_error);
    // These callbacks return nothing to the driver, so unlike Space they are dropped without an
    // exception.
    first->finishing();
    first->finished(outcome(SessionStatus::aborted, false, "Not created"));
    first->closePreflight();

    EXPECT_EQ(lifecycle.state(), SessionLifecycle::preparing(SessionCode::s1));
    EXPECT_EQ(storedEvents().size(), events);
    EXPECT_EQ(second->closes, 0);
    EXPECT_TRUE(failures.empty());

    // Space before Start: the form gave no answers.
    EXPECT_THROW(second->pressSpace(now), std::runtime_error);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::preparing(SessionCode::s1));
}

// Holds the answers back to put them out of order: one request is made, a reset forgets it, a
// second is made, and then the first is answered before the second.
TEST_F(TaskCaptureTest, OneCameraRequestAtATimeAndOnlyTheCurrentAnswerCounts) {
    cameraStatus = CameraAuthorizationStatus::notDetermined;
    launchIntoOverview();
    ASSERT_EQ(cameraRequests.size(), 1u);
    EXPECT_EQ(workspaces[0]->last().previewSession, nullptr);
    coordinator->showOverview();
    EXPECT_EQ(cameraRequests.size(), 1u);  // still in flight

    // A reset forgets the request; its late answer is ignored even after a
    // newer request was made.
    coordinator->resetForIdentity();
    coordinator->showOverview();
    ASSERT_EQ(cameraRequests.size(), 2u);
    // Taken from the last window because the reset closed the first one and the next overview made
    // another.
    const std::size_t contents = workspaces.back()->contents.size();
    // Set before the late answer, so that accepting it by mistake would find the camera allowed
    // and open it, which the count below would show.
    cameraStatus = CameraAuthorizationStatus::authorized;
    cameraRequests[0](true);
    EXPECT_EQ(workspaces.back()->contents.size(), contents);
    EXPECT_EQ(cameraOpens, 0);

    // Granted while idle: the overview is drawn again, now with the camera.
    cameraRequests[1](true);
    EXPECT_EQ(workspaces.back()->contents.size(), contents + 1);
    EXPECT_EQ(workspaces.back()->last().previewSession, cameras.at(0));
}

TEST_F(TaskCaptureTest, AGrantedCameraDoesNotRedrawOutsideTheIdleWorkspace) {
    cameraStatus = CameraAuthorizationStatus::notDetermined;
    launchIntoOverview();
    ASSERT_EQ(cameraRequests.size(), 1u);
    // Moves the lifecycle from idle to claiming while the permission is still being asked for.
    // Drawing the overview again at that point would replace what the window shows for the claim.
    workspaces[0]->onOutcome(SessionSetupWindowController::Prepare{SessionCode::s1});
    const std::size_t contents = workspaces[0]->contents.size();
    cameraRequests[0](true);
    EXPECT_EQ(workspaces[0]->contents.size(), contents);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::claiming(SessionCode::s1));
}

// Runs both on the same coordinator, the milder first: after the stop for exit the authorization
// and the window must still be there, and the reset then has something left to forget.
TEST_F(TaskCaptureTest, ResetForIdentityForgetsTheParticipantAndStopForExitOnlyStopsTheCamera) {
    const auto driver = prepareCard("col_a");
    coordinator->showOverview(CampaignProgressMessage{"notice", CampaignProgressMessage::Tone::success, {}});
    ASSERT_TRUE(cameras.size() >= 1);

    coordinator->stopForExit();
    EXPECT_EQ(driver->closes, 1);
    EXPECT_TRUE(coordinator->current());
    EXPECT_TRUE(coordinator->workspace());
    EXPECT_EQ(coordinator->previewCamera().session(), nullptr);

    coordinator->resetForIdentity();
    EXPECT_FALSE(coordinator->current());
    EXPECT_FALSE(coordinator->driver());
    EXPECT_FALSE(coordinator->workspace());
    EXPECT_FALSE(coordinator->progressMessage());
    EXPECT_EQ(workspaces[0]->closes, 1);
    // Work left in the scheduler would run later for a participant who has already been forgotten.
    EXPECT_EQ(scheduler.pendingCount(), 0);
}

TEST_F(TaskCaptureTest, TheWorkspaceHandlersReachTheCoordinatorsNeighbours) {
    int signOuts = 0, quits = 0, updates = 0, presented = 0;
    coordinator->onSignOut = [&] { ++signOuts; };
    coordinator->onQuit = [&] { ++quits; };
    coordinator->onCheckForUpdates = [&] { ++updates; };
    coordinator->onWorkspacePresented = [&] { ++presented; };
    launchIntoOverview();
    workspaces[0]->onOutcome(SessionSetupWindowController::SwitchEmail{});
    workspaces[0]->onOutcome(SessionSetupWindowController::QuitRequested{});
    workspaces[0]->onCheckForUpdates();
    EXPECT_EQ(signOuts, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(presented, 1);

    // The fake window outlives the coordinator here and still holds its handlers, so these must
    // notice that it is gone instead of reaching into it.
    coordinator.reset();  // handlers of a released coordinator do nothing
    workspaces[0]->onOutcome(SessionSetupWindowController::QuitRequested{});
    workspaces[0]->onUploadNow();
    EXPECT_EQ(quits, 1);
}

TEST_F(TaskCaptureTest, TheLiveDefaultsShowTheWorkspaceWindowAndReportACameraTheyMayNotOpen) {
    // The coordinator built below uses the same lifecycle, repository and uploader, so the
    // fixture's own is released first.
    coordinator.reset();
    // Both lists are captured by reference in the callbacks, so they are declared before the
    // coordinator and outlive it.
    std::vector<std::string> reported;
    std::vector<DiagnosticStage> marked;
    WorkspaceCameraAccess denied;
    denied.status = [] { return CameraAuthorizationStatus::denied; };
    denied.request = [](std::function<void(bool)> completion) { completion(false); };
    CollectionConfig config(std::uint64_t{1});
    // The null arguments leave the coordinator to its own defaults, which is why the workspace can
    // be cast to the real window further down. The camera access is the one dependency given to
    // refuse, so no device is opened.
    TaskCaptureCoordinator live(
        lifecycle, repository, uploader, config, CollectionPlan{}, nullptr, nullptr, nullptr, nullptr, denied,
        scheduler, nullptr,
        [&](const std::exception& error, DiagnosticStage stage) -> std::optional<DiagnosticReceipt> {
            reported.push_back(std::string(rawValue(stage)) + ": " + error.what());
            return std::nullopt;
        },
        [&](DiagnosticStage stage) { marked.push_back(stage); });
    lifecycle.apply(LifecycleEvent::showWorkspace());
    live.showOverview();

    EXPECT_NE(dynamic_cast<SessionSetupWindowController*>(live.workspace()), nullptr);
    // One refusal gives one report under the preview's stage; the preview keeps the reason as
    // well, and the window draws its explanation from there.
    EXPECT_EQ(reported, (std::vector<std::string>{"camera_preview: camera access not granted"}));
    EXPECT_EQ(marked, (std::vector<DiagnosticStage>{DiagnosticStage::cameraPreview}));
    EXPECT_TRUE(live.previewCamera().openFailed());
    ASSERT_TRUE(live.previewCamera().failure().has_value());
    EXPECT_EQ(live.previewCamera().failure()->reason, CaptureErrorReason::cameraPermissionDenied);
    // The window says what mends it, not that the session can go ahead.
    auto* window = dynamic_cast<SessionSetupWindowController*>(live.workspace());
    ASSERT_NE(window, nullptr);
    ASSERT_NE(window->view(), nullptr);
    const std::string message = window->view()->preview()->unavailable()->text().toStdString();
    EXPECT_NE(message.find("log in again"), std::string::npos) << message;
    live.resetForIdentity();
}

}  // namespace
