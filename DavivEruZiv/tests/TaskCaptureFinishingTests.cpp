// What a finished recording or an abandoned preparation leaves behind, with
// the real upload coordinator over a real data directory: markers, the
// campaign, client events in the outbox (sent at once), archived folders and
// the notice on the overview; the failures of finishing; the upload refresh
// and the unlock timer.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>

#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/tests/TaskCaptureFixture.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/UploadRunner.h"

namespace {

using namespace TaskCaptureFixtures;
using namespace std::chrono_literals;

// Gives just the last path component, so the prefix and substring checks below look at the
// folder's own name and cannot match a parent directory.
std::string folderName(const std::filesystem::path& path) { return path.filename().string(); }

// Builds the result a test passes to an upload's completion callback to play a successful server
// answer. Fields other than the ID and the status keep their defaults.
UploadOutcome verified(const std::string& collectionID) {
    UploadOutcome made;
    made.collectionID = collectionID;
    made.serverStatus = "training_ready";
    return made;
}

// Pick → claim → pause → prepare → Start → an aborted take, then a second
// take that passes: what the disk, the campaign, the outbox and the overview
// show at each end, until the upload has drained.
TEST_F(TaskCaptureTest, RoadTestFromACardPickToAVerifiedUpload) {
    launchIntoOverview();
    EXPECT_EQ(workspaces.size(), 1u);
    EXPECT_TRUE(transfers.uploads.empty());

    // The first take: aborted after the recorder made its folder.
    const auto first = prepareCard("col_first");
    // An ASSERT rather than an EXPECT, because the driver is dereferenced right after and a null
    // one would crash the whole test program.
    ASSERT_TRUE(first);
    EXPECT_EQ(claims.size(), 1u);
    startRecording(*first, now - 1min);
    // The path is kept in a variable because the folder is expected to have left this place once
    // the take has ended.
    const auto abortedFolder = sessionFolder("col_first");
    first->finishing();
    first->finished(outcome(SessionStatus::aborted, false, abortedFolder.string(),
                            CollectionFailureReason::unknown));

    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::workspaceIdle());
    // Gone from its old place but not deleted: the next checks find it among the discarded
    // folders, under a name that starts with the collection ID and contains the way it ended.
    EXPECT_FALSE(std::filesystem::exists(abortedFolder));
    auto archived = discarded();
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_TRUE(folderName(archived[0]).starts_with("col_first-")) << archived[0];
    EXPECT_NE(folderName(archived[0]).find("-aborted-"), std::string::npos);
    auto events = storedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].collectionID, "col_first");
    EXPECT_EQ(events[0].reason, CollectionClientEventReason::userCancelled);
    EXPECT_TRUE(events[0].eventID.starts_with("evt_"));
    // 36 characters are the 4 of "evt_" plus 32 more.
    EXPECT_EQ(events[0].eventID.size(), 36u);
    EXPECT_TRUE(std::filesystem::exists(root.path / "discarded_sessions" / "client_events" /
                                        (events[0].eventID + ".json")));
    ASSERT_EQ(transfers.deliveries.size(), 1u);  // sent at once
    EXPECT_EQ(transfers.deliveries[0].event, events[0]);
    // An aborted take leaves no notice and, as the next line shows, no card completion. The event
    // is the record of it in the outbox.
    EXPECT_FALSE(coordinator->progressMessage());
    EXPECT_TRUE(repository.value()->cardCompletions.empty());
    EXPECT_EQ(first->closes, 1);
    // Sending does not empty the outbox. The event was still stored while its delivery was under
    // way, and it goes once that delivery is completed here.
    deliverEvent(0);
    EXPECT_TRUE(storedEvents().empty());

    // The second take passes the quality gate.
    const auto second = prepareCard("col_second");
    ASSERT_TRUE(second);
    EXPECT_EQ(claims.size(), 2u);
    // Kept so that the completion's startedAt can be compared with exactly this time. The fixture
    // clock does not move in this test, so endedAt is plain now.
    const Date started = now - 3min;
    startRecording(*second, started);
    const auto folder = sessionFolder("col_second");
    second->finishing();
    // The state is checked between the two callbacks: finishing() alone moves the lifecycle to
    // finalizing, before any outcome is known.
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::finalizing(SessionCode::s1));
    second->finished(outcome(SessionStatus::complete, true, folder.string()));

    EXPECT_TRUE(failures.empty());
    // Loaded back from disk, so this proves that the marker was really written into the session
    // folder.
    const auto marker = PendingUploadMarker::load(folder);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->collectionID, "col_second");
    EXPECT_EQ(marker->gazeProfileID, "gp_7");
    EXPECT_EQ(marker->capturedAt, "2026-03-02T09:00:00Z");
    const CollectionCampaign& campaign = *repository.value();
    ASSERT_EQ(campaign.cardCompletions.size(), 1u);
    const CardCompletion& done = campaign.cardCompletions[0];
    EXPECT_EQ(done.sessionCode, "S1");
    EXPECT_EQ(done.collectionID, "col_second");
    EXPECT_EQ(done.startedAt, started);
    EXPECT_EQ(done.endedAt, now);
    EXPECT_EQ(done.timeZoneIdentifier, "Asia/Shanghai");
    EXPECT_EQ(store->stored, campaign);  // saved, not only held
    EXPECT_EQ(campaign.capturedCollectionIDs, (std::vector<std::string>{"col_second"}));
    // Still the one folder of the aborted take. A take that passes stays where it was recorded.
    EXPECT_EQ(discarded().size(), 1u);

    ASSERT_TRUE(coordinator->progressMessage());
    EXPECT_EQ(coordinator->progressMessage()->text, "Session 1 was saved and is uploading in the background.");
    EXPECT_EQ(coordinator->progressMessage()->tone, CampaignProgressMessage::Tone::success);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::workspaceIdle());
    // The last content the workspace was given, which is the overview drawn after finishing and
    // not the preparation that came before it.
    const TaskWorkspaceContent& overview = workspaces[0]->last();
    EXPECT_FALSE(overview.mode.isPreparation());
    EXPECT_EQ(overview.card.code, SessionCode::s3);  // the next card, locked by the interval
    ASSERT_TRUE(overview.uploads);
    EXPECT_EQ(overview.uploads->message, coordinator->progressMessage());
    // S1 ended at now and the next card waits 20 minutes, so the delay is 20 * 60 + 0.1 = 1200.1
    // seconds. The extra tenth puts the refresh after the unlock and not on it.
    EXPECT_EQ(scheduler.pendingDelays(), (std::vector<double>{20 * 60 + 0.1}));

    // The overview started the upload of the marked folder.
    ASSERT_EQ(transfers.uploads.size(), 1u);
    EXPECT_EQ(transfers.uploads[0].collection.collectionID, "col_second");
    EXPECT_EQ(transfers.uploads[0].collection.source, QueuedCollectionSource::captured);
    ASSERT_FALSE(workspaces[0]->updates.empty());
    // Session 1 although this was the second take: the aborted collection never entered
    // capturedCollectionIDs, so col_second stands first there.
    EXPECT_EQ(workspaces[0]->updates.back().activeUpload->sessionNumber, 1);

    // Uploads do not finish by themselves in these tests. Calling the stored completion is what
    // ends one, so the checks above see the state while it is still running.
    transfers.uploads[0].completion(verified("col_second"));
    EXPECT_FALSE(coordinator->progressMessage());  // nothing pending: the notice goes
    EXPECT_EQ(workspaces[0]->updates.back().pendingCount, 0);
    EXPECT_FALSE(workspaces[0]->updates.back().message);
    EXPECT_EQ(repository.value()->completedCollectionIDs, (std::vector<std::string>{"col_second"}));
}

TEST_F(TaskCaptureTest, TheSessionNumberIsThePositionAmongCapturedCollections) {
    // The campaign is copied, changed, put back in the store and then loaded, because the
    // repository holds its own value and has to read the change before the card is prepared.
    CollectionCampaign campaign = *store->stored;
    // col_a is already listed, at index 1, so its position counted from one is 2 and the notice
    // speaks of session 2 although the card recorded is S1.
    campaign.capturedCollectionIDs = {"col_old", "col_a"};
    store->stored = campaign;
    repository.load();
    const auto driver = prepareCard("col_a");
    startRecording(*driver, now);
    driver->finished(outcome(SessionStatus::complete, true, sessionFolder("col_a").string()));
    ASSERT_TRUE(coordinator->progressMessage());
    EXPECT_EQ(coordinator->progressMessage()->text, Copy::Completion::savedInBackground(2));
}

// Recordings that did not pass: the event, the archive and the notice.
struct UnusableCase {
    const char* name;
    SessionStatus status;
    // Empty when the recorder names no reason. The event, the notice and the diagnostic are then
    // expected to fall back to unknown.
    std::optional<CollectionFailureReason> reason;
    // When false, the outcome carries the text "Not created" in place of a path, and nothing may
    // be archived.
    bool folderCreated;
    CollectionClientEventReason expectedReason;
    const char* archiveReason;  // "" when nothing is archived
    // Whether a "recording: <reason>" diagnostic is expected. In the cases below it is true for
    // the failures and false for the two aborted takes.
    bool diagnosed;
};

// Tests are named after the case, not its bytes.
void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

// Joins the coordinator fixture with a case parameter, so that one test body runs against a fresh
// fixture for each case.
class UnusableRecordingTest : public TaskCaptureTest, public testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableRecordingTest, QueuesOneEventArchivesTheFolderAndExplains) {
    const UnusableCase& c = GetParam();
    const auto driver = prepareCard("col_a");
    startRecording(*driver, now - 1min);
    // "Not created" is what stands in the path field when there is no folder. Finishing must take
    // it as the absence of a folder and not try to archive something of that name.
    const std::string path = c.folderCreated ? sessionFolder("col_a").string() : "Not created";
    driver->finishing();
    driver->finished(outcome(c.status, false, path, c.reason));

    EXPECT_TRUE(failures.empty());
    const auto events = storedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason, c.expectedReason);
    ASSERT_EQ(transfers.deliveries.size(), 1u);
    EXPECT_EQ(transfers.deliveries[0].event, events[0]);
    // Whatever is not aborted counts as failed here. That includes a recording with status
    // complete that did not become training ready, as in CompleteButNotTrainingReady.
    const bool failed = c.status != SessionStatus::aborted;
    EXPECT_EQ(events[0].outcome,
              failed ? CollectionClientEventOutcome::failed : CollectionClientEventOutcome::cancelled);
    if (failed) {
        // Metrics are required for failures only; for a cancelled take this test says nothing
        // about them. The numbers agree with each other: 1790 recorded frames and 10 dropped ones
        // make the 1800 planned.
        ASSERT_TRUE(events[0].metrics);
        EXPECT_EQ(events[0].metrics->videoFrames, 1790);
        EXPECT_EQ(events[0].metrics->plannedFrames, 1800);
        EXPECT_EQ(events[0].metrics->droppedFrameCount, 10);
        // Compared exactly, which holds for a double as long as the value is carried over from the
        // outcome and not computed again.
        EXPECT_EQ(events[0].metrics->actualFPS, 29.8);
    }

    const auto archived = discarded();
    if (std::string(c.archiveReason).empty()) {
        EXPECT_TRUE(archived.empty());
    } else {
        ASSERT_EQ(archived.size(), 1u);
        // The hyphens on both sides make the reason match as a whole part of the folder name.
        EXPECT_NE(folderName(archived[0]).find(std::string("-") + c.archiveReason + "-"), std::string::npos);
    }
    EXPECT_FALSE(PendingUploadMarker::load(root.path / "sessions" / "col_a"));
    EXPECT_TRUE(repository.value()->cardCompletions.empty());

    // Repeats the fallback expected from finishing: with no reason given, both the diagnostic and
    // the notice use the text for unknown.
    const CollectionFailureReason shown = c.reason.value_or(CollectionFailureReason::unknown);
    EXPECT_EQ(diagnostics, c.diagnosed ? std::vector<std::string>{"recording: " + std::string(rawValue(shown))}
                                       : std::vector<std::string>{});
    if (failed) {
        ASSERT_TRUE(coordinator->progressMessage());
        EXPECT_EQ(coordinator->progressMessage()->text, Copy::Completion::localValidationFailedBody(shown));
        EXPECT_EQ(coordinator->progressMessage()->tone, CampaignProgressMessage::Tone::error);
        EXPECT_FALSE(coordinator->progressMessage()->diagnostic);
        // A language switch words the red notice again.
        LanguageScope chinese(AppLanguage::chinese);
        // The wording is a function that may be unset, so it is checked before it is called.
        ASSERT_TRUE(coordinator->progressMessage()->wording);
        EXPECT_EQ(coordinator->progressMessage()->wording(), Copy::Completion::localValidationFailedBody(shown));
        // text was fixed in the language in use when the recording ended, while wording() builds
        // the sentence at the time of the call. If the two were equal, the switch of language
        // would have had no effect.
        EXPECT_NE(coordinator->progressMessage()->wording(), coordinator->progressMessage()->text);
    } else {
        EXPECT_FALSE(coordinator->progressMessage());
    }
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::workspaceIdle());
    EXPECT_FALSE(coordinator->driver());
}

// Each row gives the outcome first and then what it must lead to. The last argument turns the name
// into the test's suffix, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableRecordingTest,
    testing::Values(
        UnusableCase{"AbortedWithFolder", SessionStatus::aborted, CollectionFailureReason::unknown, true,
                     CollectionClientEventReason::userCancelled, "aborted", false},
        UnusableCase{"AbortedNotCreated", SessionStatus::aborted, std::nullopt, false,
                     CollectionClientEventReason::userCancelled, "", false},
        UnusableCase{"FailedWithReason", SessionStatus::failed, CollectionFailureReason::cameraInterrupted, true,
                     CollectionClientEventReason::cameraInterrupted, "failed", true},
        UnusableCase{"FailedWithoutReason", SessionStatus::failed, std::nullopt, true,
                     CollectionClientEventReason::unknown, "failed", true},
        UnusableCase{"CompleteButNotTrainingReady", SessionStatus::complete, CollectionFailureReason::dataIncomplete,
                     true, CollectionClientEventReason::dataIncomplete, "failed", true},
        UnusableCase{"CouldNotStartNotCreated", SessionStatus::failed, std::nullopt, false,
                     CollectionClientEventReason::unknown, "", true}),
    [](const testing::TestParamInfo<UnusableCase>& param) { return std::string(param.param.name); });

// Ways finishing fails: the stage and text reported, and what stays on disk.
TEST_F(TaskCaptureTest, FinishWithoutAuthorizationIsAPersistenceConflict) {
    // Called on the coordinator directly, with no card prepared, so there is no authorization to
    // finish. The expected text is taken from the exception itself and follows it if the wording
    // changes.
    coordinator->finish(outcome(SessionStatus::complete, true, "Not created"));
    EXPECT_EQ(failures, (std::vector<std::string>{
                            "persistence: " +
                            std::string(CampaignIdentityConflict(CampaignIdentityConflict::Case::task).what())}));
}

TEST_F(TaskCaptureTest, AFinishTheLifecycleRefusesIsASessionFailureAndChangesNothing) {
    prepareCard("col_a");
    // Postponing ends the preparation and returns the lifecycle to workspaceIdle, a state from
    // which finalize is not allowed.
    workspaces[0]->onOutcome(SessionSetupWindowController::Postponed{});
    // Counted after the postponement, which has queued an event of its own. The check is that the
    // refused finish adds none to it.
    const auto before = storedEvents().size();
    coordinator->finish(outcome(SessionStatus::aborted, false, "Not created"));
    ASSERT_EQ(failures.size(), 1u);
    // Compared by its beginning, which names the stage, the state and the refused event, and
    // leaves the rest of the message open.
    EXPECT_TRUE(failures[0].starts_with("session: illegal lifecycle transition: workspaceIdle / finalize"));
    EXPECT_EQ(storedEvents().size(), before);
}

TEST_F(TaskCaptureTest, FinishAppliesFinalizeOnlyWhenNotAlreadyFinalizing) {
    int changes = 0;
    lifecycle.addObserver([&](const SessionLifecycle& state) {
        // Counts entries into finalizing alone, so the claims, preparations and returns to the
        // overview along the way do not disturb the number.
        if (state.phase() == SessionLifecycle::Phase::finalizing) ++changes;
    });
    const auto driver = prepareCard("col_a");
    startRecording(*driver, now);
    driver->finishing();
    driver->finished(outcome(SessionStatus::aborted, false, "Not created"));
    // finishing() brought the count to 1. Had finished() applied finalize again, there would be a
    // second change or a refused transition in failures.
    EXPECT_EQ(changes, 1);

    // Without the finishing callback, finish applies it itself.
    const auto next = prepareCard("col_b");
    startRecording(*next, now);
    next->finished(outcome(SessionStatus::aborted, false, "Not created"));
    // The second take skipped finishing(), so the step from 1 to 2 comes from finish itself.
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(failures.empty());
}

TEST_F(TaskCaptureTest, ATrainingReadySessionWithoutTaskRecordWritesNothing) {
    prepareCard("col_a");  // Start never pressed: no task record
    const auto folder = sessionFolder("col_a");
    coordinator->finish(outcome(SessionStatus::complete, true, folder.string()));
    EXPECT_EQ(failures,
              (std::vector<std::string>{"persistence: completed capture has no confirmed task record"}));
    // The task record is checked before the marker is written, but after the lifecycle has moved.
    // That is why the folder has no marker while the state below is already finalizing.
    EXPECT_FALSE(PendingUploadMarker::load(folder));
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::finalizing(SessionCode::s1));  // no overview
}

TEST_F(TaskCaptureTest, ARecordOfAnotherTaskThanTheAuthorizationsWritesNoMarkerAndNoCompletion) {
    const auto driver = prepareCard("col_a");
    // The task is frozen when recording starts. The authorization accepted next is for attempt 2,
    // so the record and the current authorization no longer describe the same task.
    startRecording(*driver, now);
    // A second authorization (another attempt) replaced the current one
    // while recording; the overview it asked for was refused.
    coordinator->acceptAuthorization(
        capture("col_a", AuthorizedCapture::Entry::workspace(), CampaignFixtures::task("S1", 2)));
    // Drops the failure left by the refused overview, so that the comparison below sees only what
    // finishing reports.
    failures.clear();
    const auto folder = sessionFolder("col_a");
    driver->finished(outcome(SessionStatus::complete, true, folder.string()));

    EXPECT_EQ(failures, (std::vector<std::string>{
                            "persistence: formal collection completed without its frozen task snapshot"}));
    EXPECT_FALSE(PendingUploadMarker::load(folder));
    EXPECT_TRUE(repository.value()->cardCompletions.empty());
    EXPECT_TRUE(driver->closes == 0);  // the capture is not cleared
}

TEST_F(TaskCaptureTest, ACampaignThatCannotBeSavedKeepsTheMarkerAndThePreviousCampaign) {
    const auto driver = prepareCard("col_a");
    startRecording(*driver, now);
    // A copy and not a reference, because it is compared with the repository's value after the
    // failed save.
    const CollectionCampaign before = *repository.value();
    // Switched on after the recording has started, so the refusal hits the save made while
    // finishing.
    store->refuseSaves = true;
    const auto folder = sessionFolder("col_a");
    driver->finished(outcome(SessionStatus::complete, true, folder.string()));

    EXPECT_EQ(failures, (std::vector<std::string>{"persistence: campaign store refused"}));
    // The marker is written before the campaign is saved, so a refused save leaves it on disk. The
    // repository still holds the old campaign: it does not keep a change that the store has
    // refused.
    EXPECT_TRUE(PendingUploadMarker::load(folder));
    EXPECT_EQ(*repository.value(), before);
    EXPECT_FALSE(coordinator->progressMessage());
}

TEST_F(TaskCaptureTest, AFolderThatCannotBeArchivedKeepsTheEventAlreadySaved) {
    const auto driver = prepareCard("col_a");
    startRecording(*driver, now);
    // Lies outside the sessions folder, and the archive step fails for it. The folder must then
    // stay where it is, with its contents neither moved nor removed.
    const auto elsewhere = root.path / "elsewhere" / "col_a";
    std::filesystem::create_directories(elsewhere);
    driver->finished(outcome(SessionStatus::failed, false, elsewhere.string(), CollectionFailureReason::systemBusy));

    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].starts_with("persistence: ")) << failures[0];
    // The event is saved before the folder is archived, so a failed archive cannot lose the report
    // of the recording.
    EXPECT_EQ(storedEvents().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
    EXPECT_TRUE(coordinator->driver());  // not cleared, no overview
}

TEST_F(TaskCaptureTest, AnEventThatCannotBeSavedIsAPersistenceFailure) {
    const auto driver = prepareCard("col_a");
    // Puts a plain file where the outbox needs its client_events directory, so saving an event
    // fails. The parent has to exist first, or the file itself could not be created.
    std::filesystem::create_directories(root.path / "discarded_sessions");
    std::ofstream(root.path / "discarded_sessions" / "client_events") << "not a folder";
    workspaces[0]->onOutcome(SessionSetupWindowController::Postponed{});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].starts_with("persistence: ")) << failures[0];
    // Saving the event comes before the driver is closed and before the overview is shown. When it
    // fails, the preparation is left as it was, with its driver open.
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::preparing(SessionCode::s1));
    EXPECT_EQ(driver->closes, 0);
}

// Preparations that end without a recording.
struct AbandonCase {
    const char* name;
    // Receives both the fixture and the driver, because the cases end a preparation from different
    // sides: the workspace's callback, the driver's own, or a direct call on the coordinator.
    std::function<void(TaskCaptureTest&, FakeDriver&)> act;
    CollectionClientEventReason reason;
    // Whether the coordinator returns to the overview. It also decides when the event is sent: at
    // once with an overview, or after the quit without one.
    bool overview;
};

// Tests are named after the case, not its bytes.
void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.name; }

class AbandonedPreparationTest : public TaskCaptureTest, public testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonedPreparationTest, QueuesExactlyOneEventAndSendsItAtOnce) {
    const AbandonCase& c = GetParam();
    const auto driver = prepareCard("col_a");
    const auto folder = sessionFolder("col_a");  // a preflight folder is the recorder's to set aside
    c.act(*this, *driver);

    EXPECT_TRUE(failures.empty());
    const auto events = storedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason, c.reason);
    EXPECT_EQ(events[0].collectionID, "col_a");
    EXPECT_EQ(driver->closes, 1);
    EXPECT_FALSE(coordinator->driver());
    // The folder is neither moved nor deleted when a preparation is abandoned, unlike the folder
    // of a recording that failed or was aborted.
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_TRUE(discarded().empty());
    if (c.overview) {
        EXPECT_EQ(lifecycle.state(), SessionLifecycle::workspaceIdle());
        ASSERT_EQ(transfers.deliveries.size(), 1u);
        EXPECT_EQ(transfers.deliveries[0].event, events[0]);
    } else {
        // Quitting: no overview and no lifecycle event; the quit that follows
        // lets the event go out.
        EXPECT_EQ(lifecycle.state(), SessionLifecycle::preparing(SessionCode::s1));
        // Plays the rest of the quit: the lifecycle event comes first and then the uploader is
        // started. Exactly one delivery afterwards also shows that the event was not sent earlier
        // and then repeated.
        lifecycle.apply(LifecycleEvent::quit(SessionQuitMode::afterUpload));
        uploader.start();
        ASSERT_EQ(transfers.deliveries.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbandonedPreparationTest,
    testing::Values(
        AbandonCase{"CollectLater",
                    [](TaskCaptureTest& test, FakeDriver&) {
                        test.workspaces[0]->onOutcome(SessionSetupWindowController::Postponed{});
                    },
                    CollectionClientEventReason::conditionsUnavailable, true},
        AbandonCase{"PreflightClosed", [](TaskCaptureTest&, FakeDriver& driver) { driver.closePreflight(); },
                    CollectionClientEventReason::userCancelled, true},
        AbandonCase{"QuitWhilePreparing",
                    [](TaskCaptureTest& test, FakeDriver&) { test.coordinator->finishPreparationForExit(); },
                    CollectionClientEventReason::userCancelled, false}),
    [](const testing::TestParamInfo<AbandonCase>& param) { return std::string(param.param.name); });

TEST_F(TaskCaptureTest, OnlyTheTwoPostponementReasonsAreAccepted) {
    prepareCard("col_a");
    // systemBusy is a valid event reason elsewhere, but it is not one of the two a preparation can
    // end with, conditionsUnavailable and userCancelled. It must be refused before anything is
    // stored.
    coordinator->postpone(CollectionClientEventReason::systemBusy);
    EXPECT_EQ(failures, (std::vector<std::string>{"persistence: invalid prepared-collection outcome"}));
    EXPECT_TRUE(storedEvents().empty());

    // Outside a preparation nothing happens at all.
    failures.clear();
    coordinator->clearCapture();
    lifecycle.apply(LifecycleEvent::showWorkspace());
    // This reason would be accepted during a preparation, so the silence here comes from the state
    // and not from the reason.
    coordinator->postpone(CollectionClientEventReason::userCancelled);
    coordinator->finishPreparationForExit();
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(storedEvents().empty());
}

// The upload card and notice.
TEST_F(TaskCaptureTest, AnUploadProblemShowsInPlaceOfTheNoticeWhichReturnsOnceItClears) {
    // Called for its effect on disk: the collection named in the campaign below needs a folder
    // before there is anything to upload.
    sessionFolder("col_queued");
    CollectionCampaign campaign = *store->stored;
    campaign.capturedCollectionIDs = {"col_queued"};
    store->stored = campaign;
    repository.load();
    launchIntoOverview();
    coordinator->showOverview(CampaignProgressMessage{"kept notice", CampaignProgressMessage::Tone::error, {}});
    ASSERT_GE(transfers.uploads.size(), 1u);

    // The same callback that takes a result also takes an exception. A transport error has to come
    // out as the network problem, worded for the participant.
    transfers.uploads.back().completion(
        std::make_exception_ptr(ControlPlaneError(ControlPlaneError::Transport{"offline"})));
    const auto shown = coordinator->progress();
    ASSERT_TRUE(shown && shown->message);
    EXPECT_EQ(shown->message->text, UploadProblem::network().participantExplanation());
    // The workspace closes it with the hint where its window has the
    // Diagnostics menu, which names the window's menu bar here.
    EXPECT_TRUE(shown->message->diagnosticsHint);
    EXPECT_NE(Copy::Setup::diagnosticsHint().find("window's menu bar"), std::string::npos);
    EXPECT_EQ(shown->message->tone, CampaignProgressMessage::Tone::error);
    EXPECT_TRUE(shown->uploadInterrupted);
    EXPECT_EQ(workspaces[0]->updates.back().message, shown->message);
    // progress() gives what is to be shown, with the upload problem in front, while
    // progressMessage() still holds the notice itself. The problem covers the notice and does not
    // overwrite it, so it can return later.
    EXPECT_EQ(coordinator->progressMessage()->text, "kept notice");
    {
        // Worded again in the language of the moment.
        LanguageScope chinese(AppLanguage::chinese);
        ASSERT_TRUE(shown->message->wording);
        EXPECT_EQ(shown->message->wording(), UploadProblem::network().participantExplanation());
        // The line before compares two calls made in the same language and would pass even without
        // a translation. The literal sentence proves that the Chinese text is really used.
        EXPECT_EQ(shown->message->wording(), "上传连接中断，数据仍保存在本机。恢复连接后会自动重试。");
    }

    workspaces[0]->onUploadNow();  // the retry forgets the failure
    const auto cleared = coordinator->progress();
    ASSERT_TRUE(cleared && cleared->message);
    EXPECT_EQ(cleared->message->text, "kept notice");
}

TEST_F(TaskCaptureTest, AnErrorNoticeStaysWhenNothingIsPendingAndNothingIsRefreshedWhileBusy) {
    launchIntoOverview();
    coordinator->showOverview(CampaignProgressMessage{"failed take", CampaignProgressMessage::Tone::error, {}});
    // Taken as a starting point, because showing the overview may already have sent updates. The
    // checks count from here.
    const std::size_t updates = workspaces[0]->updates.size();
    coordinator->uploadChanged();
    // With nothing pending, a success notice goes away, as at the end of the road test. An error
    // notice has to survive the same call.
    ASSERT_TRUE(coordinator->progressMessage());
    EXPECT_EQ(workspaces[0]->updates.size(), updates + 1);

    // Moves the lifecycle out of workspaceIdle, after which uploadChanged() must leave the
    // workspace alone and the count stays at updates + 1.
    lifecycle.apply(LifecycleEvent::claim(SessionCode::s1));
    coordinator->uploadChanged();
    EXPECT_EQ(workspaces[0]->updates.size(), updates + 1);
}

TEST_F(TaskCaptureTest, WithoutCampaignOrScanThereIsNoProgress) {
    EXPECT_TRUE(coordinator->progress());
    // progress() had a value before any overview was shown, so what it depends on here is the
    // loaded campaign and not the window.
    repository.forget();
    EXPECT_FALSE(coordinator->progress());
}

// The unlock timer.
TEST_F(TaskCaptureTest, TheUnlockRefreshFallsJustAfterTheUnlockAndRedrawsTheOverview) {
    CollectionCampaign campaign = *store->stored;
    // S1 ended 10 minutes ago: S3 unlocks in 10 minutes.
    campaign.cardCompletions = {CampaignFixtures::completion("S1", "col_1", 1, now - 10min)};
    store->stored = campaign;
    repository.load();
    launchIntoOverview();
    // 10 of the 20 minutes have passed, which leaves 600 seconds, plus the tenth that puts the
    // refresh after the unlock.
    EXPECT_EQ(scheduler.pendingDelays(), (std::vector<double>{600.1}));
    EXPECT_FALSE(workspaces[0]->last().mode.overviewState()->isAvailable());

    // The clock and the scheduler are separate and both have to move. The clock goes first,
    // because the refresh reads it when it fires and would otherwise still find S3 locked.
    now += 10min + 100ms;
    scheduler.advance(600.1);
    EXPECT_TRUE(workspaces[0]->last().mode.overviewState()->isAvailable());
    EXPECT_EQ(workspaces[0]->last().card.code, SessionCode::s3);
    EXPECT_EQ(scheduler.pendingCount(), 0);  // nothing locked by time any more
}

TEST_F(TaskCaptureTest, AnUnlockThatIsAlreadyDueRefreshesAfterATenthOfASecond) {
    CollectionCampaign campaign = *store->stored;
    // One millisecond of the 20 minutes is left, so the delay is about 0.001 + 0.1 = 0.101
    // seconds, inside the tolerance of 0.002 around 0.1.
    campaign.cardCompletions = {CampaignFixtures::completion("S1", "col_1", 1, now - 20min + 1ms)};
    store->stored = campaign;
    repository.load();
    launchIntoOverview();
    ASSERT_EQ(scheduler.pendingCount(), 1);
    EXPECT_NEAR(scheduler.pendingDelays()[0], 0.1, 0.002);

    // Asked again a moment later, the same unlock is not in the future: the
    // refresh is not kept.
    coordinator->scheduleUnlock(now + 1s);
    // The moment passed in is 999 ms after the unlock. The count falls from 1 to 0, so the call
    // also drops the refresh that was already waiting and does not merely skip a new one.
    EXPECT_EQ(scheduler.pendingCount(), 0);
}

TEST_F(TaskCaptureTest, ARefreshDoesNothingOnceAPreparationHasBegun) {
    CollectionCampaign campaign = *store->stored;
    campaign.cardCompletions = {CampaignFixtures::completion("S1", "col_1", 1, now - 10min)};
    store->stored = campaign;
    repository.load();
    launchIntoOverview();
    ASSERT_EQ(scheduler.pendingCount(), 1);
    const std::size_t contents = workspaces[0]->contents.size();
    // Applied to the lifecycle directly and not through requestPreparation, so the refresh is
    // still waiting and really fires in runAll(). It must then see the claim and neither redraw
    // nor change the state.
    lifecycle.apply(LifecycleEvent::claim(SessionCode::s3));
    scheduler.runAll();
    EXPECT_EQ(workspaces[0]->contents.size(), contents);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::claiming(SessionCode::s3));

    // A card pick cancels the refresh outright.
    lifecycle.apply(LifecycleEvent::showWorkspace());
    coordinator->showOverview();
    ASSERT_EQ(scheduler.pendingCount(), 1);
    // S1 now ended 21 minutes ago, past the 20-minute interval, so S3 is open and can be picked.
    now += 11min;
    coordinator->showOverview();
    coordinator->requestPreparation(SessionCode::s3);
    EXPECT_EQ(scheduler.pendingCount(), 0);
}

TEST_F(TaskCaptureTest, ReleasingTheCoordinatorCancelsTheRefresh) {
    CollectionCampaign campaign = *store->stored;
    campaign.cardCompletions = {CampaignFixtures::completion("S1", "col_1", 1, now - 10min)};
    store->stored = campaign;
    repository.load();
    launchIntoOverview();
    ASSERT_EQ(scheduler.pendingCount(), 1);
    // Destroys the coordinator while its refresh is waiting. Left in the scheduler, the refresh
    // would fire for an object that no longer exists.
    coordinator.reset();
    EXPECT_EQ(scheduler.pendingCount(), 0);
}

}  // namespace
