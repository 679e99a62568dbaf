// The upload coordinator against transfers answered by hand and a scheduler
// moved on by hand: what starts, in which order, what is remembered when a
// transfer stops, and when waiters and retries run.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DavivEruZiv/Coordination/UploadCoordinator.h"
#include "DavivEruZiv/tests/ControlPlaneRejection.h"
#include "DavivEruZiv/tests/ManualScheduler.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"

namespace {

// A transport failure as the control plane reports it. It counts as a network problem, which is
// retried after thirty seconds.
std::exception_ptr unreachable() {
    return std::make_exception_ptr(ControlPlaneError(ControlPlaneError::Transport{"connection refused"}));
}
// What a runner reports after its token was set. The coordinator must not take it for a failure:
// nothing is remembered, logged or diagnosed.
std::exception_ptr uploadCancelled() {
    return std::make_exception_ptr(UploadRunnerError(UploadRunnerError::Cancelled{}));
}

// The same id gives an equal value each time, so tests can compare the snapshot's active
// collection with a freshly built one.
QueuedCollection queuedCollection(const std::string& id) {
    return QueuedCollection{"/data/sessions/" + id, id, QueuedCollectionSource::captured, 0, 0};
}

// The default status is the one the tests count as a finished upload. Any test passing another
// one, such as "remote_verified", expects the outcome to be treated as a problem.
UploadOutcome uploadOutcome(const std::string& id, const std::string& serverStatus = "training_ready") {
    UploadOutcome result;
    result.collectionID = id;
    result.serverStatus = serverStatus;
    return result;
}

// The six effects, each call kept so that the test can answer it later.
struct HandAnsweredTransfers {
    // One started upload. Its callbacks stay here after they were called, which lets a test answer
    // the same upload twice or answer it after the coordinator is gone.
    struct Upload {
        QueuedCollection collection;
        // Shared with the coordinator, so a test can still read whether it was cancelled once the
        // coordinator has dropped its own reference.
        std::shared_ptr<UploadCancellationToken> cancellation;
        std::function<void()> progress;
        std::function<void(UploadCoordinator::UploadResult)> completion;
    };
    // A delivery has no cancellation token, unlike an upload: once sent, it can only be waited
    // for.
    struct Delivery {
        CollectionClientEvent event;
        std::function<void(UploadCoordinator::DeliveryResult)> completion;
    };

    // An empty optional stands for a campaign that was not saved, while a snapshot with nothing
    // pending is a queue that may drain. Tests start from the second.
    std::optional<UploadQueueSnapshot> queue = UploadQueueSnapshot{};
    std::vector<CollectionClientEvent> events;
    // While set, reading the events throws, which is different from an empty list: the coordinator
    // then cannot know which collections are held back.
    bool eventsUnreadable = false;
    bool recordFails = false;
    std::vector<Upload> uploads;
    std::vector<Delivery> deliveries;
    std::vector<std::string> recorded;
    std::vector<std::string> forgotten;

    // The closures keep a pointer to this object, so it must stay at its address and outlive the
    // coordinator. In return, whatever a test changes here later is seen at the next call.
    UploadCoordinator::Dependencies dependencies() {
        UploadCoordinator::Dependencies made;
        // Returns a copy of the queue as it stands now, so a test can alter the queue between two
        // looks without touching what the coordinator already holds.
        made.scan = [this] { return queue; };
        made.upload = [this](const QueuedCollection& collection, std::shared_ptr<UploadCancellationToken> token,
                             std::function<void()> progress,
                             std::function<void(UploadCoordinator::UploadResult)> completion) {
            uploads.push_back({collection, std::move(token), std::move(progress), std::move(completion)});
        };
        made.pendingEvents = [this] {
            if (eventsUnreadable) throw std::runtime_error("client_events unreadable");
            return events;
        };
        made.deliverEvent = [this](const CollectionClientEvent& event,
                                   std::function<void(UploadCoordinator::DeliveryResult)> completion) {
            deliveries.push_back({event, std::move(completion)});
        };
        // Throws before the id is noted, so a refused record leaves the list empty and can be told
        // from a successful one.
        made.recordUploaded = [this](const std::string& id) {
            if (recordFails) throw std::runtime_error("campaign store refused");
            recorded.push_back(id);
        };
        made.forgetCredential = [this](const std::string& id) { forgotten.push_back(id); };
        return made;
    }

    // Replaces the whole snapshot rather than its pending list alone. That also removes an earlier
    // sessionsUnreadable message and restores a queue that was set to none.
    void setPending(const std::vector<std::string>& ids) {
        queue = UploadQueueSnapshot{};
        for (const auto& id : ids) queue->pending.push_back(queuedCollection(id));
    }

    // The server took the folder: it leaves the queue, as the scanner would show.
    void finishUpload(std::size_t index, const UploadCoordinator::UploadResult& result) {
        const std::string id = uploads.at(index).collection.collectionID;
        // The folder must leave the queue before the completion is called, because the completion
        // scans again and starts the next upload at once. Otherwise the collection just uploaded
        // would be picked a second time. An error leaves the folder queued, and any outcome
        // removes it whatever its server status, which is why some tests call the completion
        // directly.
        if (std::holds_alternative<UploadOutcome>(result) && queue) {
            std::erase_if(queue->pending, [&](const QueuedCollection& entry) { return entry.collectionID == id; });
        }
        uploads.at(index).completion(result);
    }
    // A delivered event leaves the store before the completion comes.
    void finishDelivery(std::size_t index, const UploadCoordinator::DeliveryResult& result) {
        const std::string eventID = deliveries.at(index).event.eventID;
        // A null result means the event was delivered. With an error the event stays in the store,
        // so it can be sent again and keeps holding its collection back.
        if (!result) {
            std::erase_if(events, [&](const CollectionClientEvent& event) { return event.eventID == eventID; });
        }
        deliveries.at(index).completion(result);
    }
};

class UploadCoordinatorTest : public testing::Test {
protected:
    // Puts the lifecycle into a state that allows uploads before a coordinator exists. Tests that
    // need another state apply their own event afterwards.
    UploadCoordinatorTest() { lifecycle.apply(LifecycleEvent::showWorkspace()); }

    // Makes the coordinator at the first call, so a test can prepare its events and queue
    // beforehand. After made has been reset, another call would build a new coordinator instead of
    // reaching the old one.
    UploadCoordinator& coordinator() {
        if (!made) {
            made = std::make_unique<UploadCoordinator>(lifecycle, transfers.dependencies(), scheduler);
            made->setOnDrained([this] { ++drained; });
            made->setOnChange([this] { ++changes; });
            made->setOnPersistenceFailure([this](const std::exception_ptr&) { ++persistenceFailures; });
            made->setOnDiagnostic([this](const std::exception_ptr& error, DiagnosticStage stage) {
                // The error comes as an exception pointer, so it has to be rethrown to read its
                // message. The stage in front gives entries such as "upload_event: ..." and lets
                // tests tell which step reported it.
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& thrown) {
                    diagnostics.push_back(std::string(rawValue(stage)) + ": " + thrown.what());
                }
            });
        }
        return *made;
    }

    // The ids in the order the uploads were started, including repeats. A retried session
    // therefore appears twice.
    std::vector<std::string> uploadedIDs() const {
        std::vector<std::string> ids;
        for (const auto& upload : transfers.uploads) ids.push_back(upload.collection.collectionID);
        return ids;
    }

    // The lifecycle, scheduler and transfers are declared before the coordinator that uses them,
    // and members are destroyed in reverse order, so it goes first. Moving it above them would
    // leave it with dangling references during teardown.
    LifecycleStore lifecycle;
    ManualScheduler scheduler;
    HandAnsweredTransfers transfers;
    std::unique_ptr<UploadCoordinator> made;
    int drained = 0;
    int changes = 0;
    int persistenceFailures = 0;
    std::vector<std::string> diagnostics;
};

// Every answer here leads straight to the next transfer without another start: the event first,
// then col_a, col_b and col_c in queue order.
TEST_F(UploadCoordinatorTest, DeliversTheEventFirstThenUploadsOneSessionAtATimeUntilDrained) {
    transfers.events = {CollectionClientEvent::userCancelled("col_event")};
    transfers.setPending({"col_a", "col_b", "col_c"});

    coordinator().start();
    ASSERT_EQ(transfers.deliveries.size(), 1u);
    EXPECT_TRUE(transfers.uploads.empty());
    // The upload of col_a is ready to go but waits, because sessions start only after the delivery
    // has been answered.
    EXPECT_TRUE(coordinator().snapshot().deliveringEvents);
    coordinator().start();  // a transfer is in flight: nothing new
    EXPECT_EQ(transfers.deliveries.size(), 1u);

    transfers.finishDelivery(0, nullptr);
    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a"}));
    EXPECT_EQ(coordinator().snapshot().active, queuedCollection("col_a"));

    transfers.finishUpload(0, uploadOutcome("col_a"));
    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a", "col_b"}));
    transfers.finishUpload(1, uploadOutcome("col_b"));
    // Two of three sessions are done and col_c is in flight, so the queue is not drained yet.
    EXPECT_EQ(drained, 0);
    transfers.finishUpload(2, uploadOutcome("col_c"));

    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a", "col_b", "col_c"}));
    EXPECT_EQ(transfers.recorded, (std::vector<std::string>{"col_a", "col_b", "col_c"}));
    // Each credential is forgotten once its upload is recorded, since no event of these
    // collections is left that would still need it.
    EXPECT_EQ(transfers.forgotten, (std::vector<std::string>{"col_a", "col_b", "col_c"}));
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(scheduler.pendingCount(), 0);
    EXPECT_TRUE(diagnostics.empty());
}

// A 404 is not retried, so the event of col_a stays in the store and col_a stays behind it. Only
// col_b may go on.
TEST_F(UploadCoordinatorTest, APendingEventHoldsItsCollectionBackEvenWhenTheEventCannotBeRetried) {
    transfers.events = {CollectionClientEvent::userCancelled("col_a")};
    transfers.setPending({"col_a", "col_b"});

    coordinator().start();
    transfers.finishDelivery(0, rejected(404));

    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_b"}));
    EXPECT_EQ(coordinator().snapshot().failures.at("col_a"), UploadProblem::rejected(404));
    // Events are diagnosed under their own stage, "upload_event", while a failed session is
    // reported under "upload".
    EXPECT_EQ(diagnostics, (std::vector<std::string>{"upload_event: " +
                                                     ControlPlaneError::describe(ControlPlaneError::Rejected{
                                                         404, "refused"})}));
    // With col_b gone, col_a is still queued and its event still pending. Nothing is sent, no
    // timer is armed and no drain is reported, because work remains that cannot go on by itself.
    transfers.finishUpload(0, uploadOutcome("col_b"));
    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_b"}));
    EXPECT_EQ(transfers.deliveries.size(), 1u);
    EXPECT_EQ(scheduler.pendingCount(), 0);
    EXPECT_EQ(drained, 0);
}

// Holds an event of a collection that is not queued, so the failed delivery cannot hold back
// col_b.
TEST_F(UploadCoordinatorTest, AFailedRetriableEventIsSentAgainAfterThirtySecondsWhileSessionsGoOn) {
    transfers.events = {CollectionClientEvent::userCancelled("col_x")};
    transfers.setPending({"col_b"});

    coordinator().start();
    transfers.finishDelivery(0, rejected(503));
    // The event's timer is armed although a session can still start. A session's own retry behaves
    // differently and waits until no other session can run.
    EXPECT_EQ(scheduler.pendingDelays(), (std::vector<double>{30.0}));
    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_b"}));

    transfers.finishUpload(0, uploadOutcome("col_b"));
    EXPECT_EQ(transfers.deliveries.size(), 1u);  // waits for its timer
    EXPECT_EQ(scheduler.pendingDelays(), (std::vector<double>{30.0}));
    // The session queue is empty now, but an undelivered event remains, and that alone prevents
    // the drain.
    EXPECT_EQ(drained, 0);

    scheduler.advance(30);
    ASSERT_EQ(transfers.deliveries.size(), 2u);
    transfers.finishDelivery(1, nullptr);
    // Successful delivery removes the failure remembered from the first attempt, and with the last
    // event gone the drain is reported once.
    EXPECT_TRUE(coordinator().snapshot().failures.empty());
    EXPECT_EQ(drained, 1);
}

// A new event ends the wait for the older one too: the thirty-second timer is dropped and a
// delivery starts at once. The test checks that a second delivery began, not which of the two
// events it carries.
TEST_F(UploadCoordinatorTest, AnEventSavedAMomentAgoGoesOutWithoutWaitingForThePendingRetry) {
    transfers.events = {CollectionClientEvent::userCancelled("col_x")};
    coordinator().start();
    transfers.finishDelivery(0, rejected(503));
    ASSERT_EQ(scheduler.pendingDelays(), (std::vector<double>{30.0}));

    transfers.events.push_back(CollectionClientEvent::conditionsUnavailable("col_y"));
    coordinator().deliverEventsNow();
    ASSERT_EQ(transfers.deliveries.size(), 2u);
    EXPECT_EQ(scheduler.pendingCount(), 0);
}

// One way an upload can end in error, with everything expected to follow from it: what is
// remembered, retried, blocked, printed and diagnosed.
struct SessionFailureCase {
    std::string name;
    std::exception_ptr error;
    std::optional<UploadProblem> recorded;  // none: nothing is remembered
    bool retriedAfterThirtySeconds;
    // Blocked collections also lose their credential, and not even the participant's retry starts
    // them again. Retried and blocked are never both set in the table.
    bool blocked;
    std::string logLine;  // empty: nothing is printed
    bool diagnosed;
};

void PrintTo(const SessionFailureCase& c, std::ostream* out) { *out << c.name; }

// The rows fall into four groups. 503, 429 and a lost connection are retried by timer; 404 and
// problems with local data wait for the participant; 401 and 403 block the collection; a
// cancellation leaves no trace. A line break inside a cause is escaped both in the remembered
// problem and in the log, so that one failure cannot print a second line that looks like an entry
// of its own.
const std::vector<SessionFailureCase> sessionFailureCases = {
    {"ServerUnavailable503", rejected(503), UploadProblem::rejected(503), true, false,
     "[DavivEruZiv] upload stopped: rejected(status: 503)\n", true},
    {"TooManyRequests429", rejected(429), UploadProblem::rejected(429), true, false,
     "[DavivEruZiv] upload stopped: rejected(status: 429)\n", true},
    {"NotFound404", rejected(404), UploadProblem::rejected(404), false, false,
     "[DavivEruZiv] upload stopped: rejected(status: 404)\n", true},
    {"Unauthorized401", rejected(401), UploadProblem::authorization(), false, true,
     "[DavivEruZiv] upload stopped: authorization\n", true},
    {"Forbidden403", rejected(403), UploadProblem::authorization(), false, true,
     "[DavivEruZiv] upload stopped: authorization\n", true},
    {"Unreachable", unreachable(), UploadProblem::network(), true, false,
     "[DavivEruZiv] upload stopped: network\n", true},
    {"BrokenFolder", std::make_exception_ptr(std::runtime_error("config.json unreadable")),
     UploadProblem::localData(UploadProblem::LocalData::Why::other, "config.json unreadable"), false, false,
     "[DavivEruZiv] upload stopped: localData (config.json unreadable)\n", true},
    {"ForeignFolder",
     std::make_exception_ptr(UploadRunnerError(UploadRunnerError::SessionIdentityMismatch{"claimed as col_b"})),
     UploadProblem::localData(UploadProblem::LocalData::Why::foreignRecording, "claimed as col_b"), false, false,
     "[DavivEruZiv] upload stopped: localData (" +
         UploadRunnerError::describe(UploadRunnerError::SessionIdentityMismatch{"claimed as col_b"}) +
         ")\n"
         // It stays queued and on disk; only this line names it once nothing
         // counts it as waiting.
         "[DavivEruZiv] upload set aside: /data/sessions/col_a holds a recording of another collection; it stays "
         "on disk and is not counted as waiting\n",
     true},
    {"RecordUnreadableNow",
     std::make_exception_ptr(UploadRunnerError(UploadRunnerError::RecordUnreadableNow{"cannot read r: EIO"})),
     UploadProblem::localData(UploadProblem::LocalData::Why::recordUnreadable, "cannot read r: EIO"), false, false,
     "[DavivEruZiv] upload stopped: localData (" +
         UploadRunnerError::describe(UploadRunnerError::RecordUnreadableNow{"cannot read r: EIO"}) + ")\n",
     true},
    {"ChangedFileIsASessionFile",
     std::make_exception_ptr(UploadRunnerError(UploadRunnerError::ChangedAfterPartsWereSent{"video.mp4", 3, 4})),
     UploadProblem::sessionFile("video.mp4", UploadProblem::SessionFile::Why::changed), false, false,
     "[DavivEruZiv] upload stopped: sessionFile (" +
         UploadRunnerError::describe(UploadRunnerError::ChangedAfterPartsWereSent{"video.mp4", 3, 4}) + ")\n",
     true},
    {"ALineBreakInTheCauseStaysOnOneLine", std::make_exception_ptr(std::runtime_error("a\nforged line")),
     UploadProblem::localData(UploadProblem::LocalData::Why::other, "a\\nforged line"), false, false,
     "[DavivEruZiv] upload stopped: localData (a\\nforged line)\n", true},
    {"CancelledRunner", uploadCancelled(), std::nullopt, false, false, "", false},
    {"CancelledRequest", std::make_exception_ptr(ControlPlaneError(ControlPlaneError::Cancelled{})), std::nullopt,
     false, false, "", false},
};

// UploadCoordinatorTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring a second Test base.
class UploadCoordinatorSessionFailure : public UploadCoordinatorTest,
                                        public testing::WithParamInterface<SessionFailureCase> {};

// Runs one failed upload of a single queued session through its consequences: the immediate
// record, the thirty-second timer, and at last the participant's own retry.
TEST_P(UploadCoordinatorSessionFailure, RemembersRetriesOrBlocksAsTheProblemSays) {
    const SessionFailureCase& c = GetParam();
    transfers.setPending({"col_a"});
    coordinator().start();
    ASSERT_EQ(transfers.uploads.size(), 1u);

    // Capturing begins after the upload has started and ends right after its answer, so the
    // comparison below sees only what the failure itself printed.
    captureStandardOutput();
    // The result holds an error and no outcome, so col_a stays in the queue. That is what makes
    // the second uploads further down possible.
    transfers.finishUpload(0, c.error);
    const std::string printed = capturedStandardOutput();

    EXPECT_EQ(printed, c.logLine);
    EXPECT_EQ(diagnostics.size(), c.diagnosed ? 1u : 0u);
    if (c.diagnosed) {
        // Only the stage is checked here, because the message after it differs from row to row.
        EXPECT_EQ(diagnostics.front().rfind("upload: ", 0), 0u);
    }
    const UploadActivitySnapshot snapshot = coordinator().snapshot();
    if (c.recorded) {
        EXPECT_EQ(snapshot.failures, (std::map<std::string, UploadProblem>{{"col_a", *c.recorded}}));
    } else {
        EXPECT_TRUE(snapshot.failures.empty());
    }
    EXPECT_EQ(snapshot.authorizationBlocked.count("col_a"), c.blocked ? 1u : 0u);
    EXPECT_EQ(transfers.forgotten, c.blocked ? std::vector<std::string>{"col_a"} : std::vector<std::string>{});

    if (!c.recorded) {
        // A cancelled upload is simply picked again.
        EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a", "col_a"}));
        return;
    }
    // For a retried problem one timer of thirty seconds is armed at once, since no other session
    // is left to start. For the others the list stays empty.
    EXPECT_EQ(scheduler.delays(), c.retriedAfterThirtySeconds ? std::vector<double>{30.0} : std::vector<double>{});
    coordinator().start();  // a pending retry is never armed twice
    EXPECT_EQ(scheduler.delays().size(), c.retriedAfterThirtySeconds ? 1u : 0u);

    // Twenty-nine seconds must start nothing and the thirtieth must, which fixes the delay from
    // both sides. For rows without a retry the full thirty seconds pass with no second upload.
    scheduler.advance(29);
    EXPECT_EQ(transfers.uploads.size(), 1u);
    scheduler.advance(1);
    EXPECT_EQ(transfers.uploads.size(), c.retriedAfterThirtySeconds ? 2u : 1u);
    if (c.retriedAfterThirtySeconds) return;

    // Only the participant's retry brings back what cannot heal alone; a
    // refused credential waits for a new sign-in even then.
    coordinator().uploadNow();
    EXPECT_EQ(transfers.uploads.size(), c.blocked ? 1u : 2u);
    // The retry removes the remembered problem of an unblocked collection as its upload starts. A
    // blocked one still shows the authorization problem.
    EXPECT_EQ(coordinator().snapshot().problem(),
              c.blocked ? std::optional<UploadProblem>(UploadProblem::authorization()) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Coordination, UploadCoordinatorSessionFailure, testing::ValuesIn(sessionFailureCases),
                         [](const testing::TestParamInfo<SessionFailureCase>& param) { return param.param.name; });

// col_a fails first, yet col_b starts at once without any timer. Only when col_b is done is col_a
// left alone, and then its thirty seconds begin.
TEST_F(UploadCoordinatorTest, ARetryIsArmedOnlyOnceNoOtherSessionCanStart) {
    transfers.setPending({"col_a", "col_b"});
    coordinator().start();
    transfers.finishUpload(0, rejected(503));

    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a", "col_b"}));
    EXPECT_EQ(scheduler.pendingCount(), 0);
    transfers.finishUpload(1, uploadOutcome("col_b"));
    EXPECT_EQ(scheduler.pendingDelays(), (std::vector<double>{30.0}));

    scheduler.advance(30);
    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a", "col_b", "col_a"}));
    // The failure is dropped when the retry starts, not when it succeeds, so a running retry shows
    // no old problem.
    EXPECT_TRUE(coordinator().snapshot().failures.empty());
}

TEST_F(UploadCoordinatorTest, AnOutcomeShortOfTrainingReadyIsLocalDataAndNotRetried) {
    transfers.setPending({"col_a"});
    coordinator().start();
    // Calls the completion directly, because finishUpload would take the folder out of the queue
    // for any outcome. Here it must stay queued, so that the missing second upload shows that the
    // problem is not retried.
    transfers.uploads.at(0).completion(uploadOutcome("col_a", "remote_verified"));

    EXPECT_EQ(coordinator().snapshot().failures.at("col_a"),
              UploadProblem::localData(UploadProblem::LocalData::Why::serverStatus, "remote_verified"));
    // The diagnostic names a malformed response, while the card's problem is local data carrying
    // the status received. The two are expected to differ.
    EXPECT_EQ(diagnostics, (std::vector<std::string>{
                               "upload: " + ControlPlaneError::describe(ControlPlaneError::MalformedResponse{
                                                "Unexpected upload completion"})}));
    EXPECT_TRUE(transfers.recorded.empty());
    EXPECT_EQ(scheduler.pendingCount(), 0);
    EXPECT_EQ(transfers.uploads.size(), 1u);
}

// When the campaign cannot note the upload, the completion stops there: no further session, no
// announced change, no remembered failure, and the credential is kept.
TEST_F(UploadCoordinatorTest, ACampaignThatCannotRecordTheUploadStopsThisCompletion) {
    transfers.setPending({"col_a", "col_b"});
    transfers.recordFails = true;
    coordinator().start();
    // Taken after the start, which may announce changes of its own, so the comparison below covers
    // the completion alone.
    const int changesBefore = changes;
    // Answered directly so that col_a stays queued, as it must be for the next start to pick it
    // again ahead of col_b.
    transfers.uploads.at(0).completion(uploadOutcome("col_a"));

    EXPECT_EQ(persistenceFailures, 1);
    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a"}));
    EXPECT_EQ(changes, changesBefore);
    EXPECT_TRUE(coordinator().snapshot().failures.empty());
    EXPECT_TRUE(transfers.forgotten.empty());

    transfers.recordFails = false;
    coordinator().start();  // the next start from elsewhere goes on
    // The same session is uploaded again because its success was never recorded.
    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a", "col_a"}));
}

TEST_F(UploadCoordinatorTest, AnUploadedCollectionWithAPendingEventKeepsItsCredential) {
    transfers.setPending({"col_a"});
    coordinator().start();
    // The event appears only after the upload has started. Had it been there before, it would have
    // held col_a back and no upload would have begun.
    transfers.events = {CollectionClientEvent::userCancelled("col_a")};
    transfers.finishUpload(0, uploadOutcome("col_a"));
    EXPECT_EQ(transfers.recorded, (std::vector<std::string>{"col_a"}));
    // The event of col_a still has to be sent, so its credential is kept, and the completion goes
    // straight on to deliver that event.
    EXPECT_TRUE(transfers.forgotten.empty());
    EXPECT_EQ(transfers.deliveries.size(), 1u);
}

TEST_F(UploadCoordinatorTest, WithoutASavedCampaignNothingUploadsAndNothingDrains) {
    // No queue at all differs from an empty one: an empty queue would report a drain here.
    transfers.queue = std::nullopt;
    coordinator().start();
    EXPECT_TRUE(transfers.uploads.empty());
    EXPECT_EQ(drained, 0);
    EXPECT_FALSE(coordinator().snapshot().queue);
}

TEST_F(UploadCoordinatorTest, DrainingForgetsEveryFailureSoTheSnapshotShowsNoProblem) {
    transfers.setPending({"col_a"});
    coordinator().start();
    transfers.finishUpload(0, rejected(404));
    EXPECT_EQ(coordinator().snapshot().problem(), UploadProblem::rejected(404));

    // The failed session can no longer be retried since it is not queued. The next start finds
    // nothing left, reports the drain, and clears the failure that would otherwise stay in view.
    transfers.setPending({});  // the folder went away
    coordinator().start();
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(coordinator().snapshot().problem(), std::nullopt);
}

// Without the list of events nobody can tell whether col_a has one pending, so its upload must
// wait until the list can be read.
TEST_F(UploadCoordinatorTest, AnUnreadableEventListIsRetriedAndNoSessionStartsMeanwhile) {
    transfers.eventsUnreadable = true;
    transfers.setPending({"col_a"});
    coordinator().start();

    EXPECT_TRUE(transfers.uploads.empty());
    EXPECT_EQ(coordinator().snapshot().problem(),
              UploadProblem::localData(UploadProblem::LocalData::Why::other, "client_events unreadable"));
    // Reported under the stage "persistence", as reading the store failed and no transfer took
    // place.
    EXPECT_EQ(diagnostics, (std::vector<std::string>{"persistence: client_events unreadable"}));
    EXPECT_EQ(scheduler.pendingDelays(), (std::vector<double>{30.0}));

    // The list becomes readable before the timer runs out. The retry then reads it again, finds no
    // events and goes on to col_a without a separate start.
    transfers.eventsUnreadable = false;
    scheduler.advance(30);
    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a"}));
    EXPECT_EQ(coordinator().snapshot().eventQueueProblem, std::nullopt);
}

// A refused credential on an event counts for the whole collection: neither the event nor the
// session is tried again.
TEST_F(UploadCoordinatorTest, AnEventRefusedForItsCredentialBlocksTheCollectionUntilResetForIdentity) {
    transfers.events = {CollectionClientEvent::userCancelled("col_a")};
    transfers.setPending({"col_a"});
    coordinator().start();
    transfers.finishDelivery(0, rejected(401));

    const UploadActivitySnapshot snapshot = coordinator().snapshot();
    EXPECT_EQ(snapshot.authorizationBlocked, (std::set<std::string>{"col_a"}));
    // The refusal is kept as a block and not as a failure, yet problem() still reports it. Looking
    // at the failures alone would miss it.
    EXPECT_TRUE(snapshot.failures.empty());
    EXPECT_EQ(snapshot.problem(), UploadProblem::authorization());
    EXPECT_EQ(transfers.forgotten, (std::vector<std::string>{"col_a"}));
    EXPECT_TRUE(transfers.uploads.empty());
    EXPECT_EQ(scheduler.pendingCount(), 0);

    // Resetting lifts the block but sends nothing by itself. The event is still in the store, so
    // the following start delivers it a second time.
    coordinator().resetForIdentity();
    EXPECT_EQ(coordinator().snapshot().problem(), std::nullopt);
    coordinator().start();
    EXPECT_EQ(transfers.deliveries.size(), 2u);
}

TEST_F(UploadCoordinatorTest, LateCompletionsAreMatchedByIdAndIgnored) {
    transfers.events = {CollectionClientEvent::userCancelled("col_x")};
    transfers.setPending({"col_a", "col_b"});
    coordinator().start();
    transfers.finishDelivery(0, nullptr);
    transfers.finishUpload(0, uploadOutcome("col_a"));
    ASSERT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a", "col_b"}));

    // Answers of transfers that already ended change nothing.
    transfers.uploads.at(0).completion(uploadCancelled());
    // Upload 0 ended when col_a was finished, and col_b is active now. Taking this answer for the
    // current transfer would record a failure and end the upload of col_b while it still runs.
    transfers.uploads.at(0).completion(rejected(404));
    transfers.deliveries.at(0).completion(rejected(404));
    const UploadActivitySnapshot snapshot = coordinator().snapshot();
    EXPECT_EQ(snapshot.active, queuedCollection("col_b"));
    EXPECT_TRUE(snapshot.failures.empty());
    EXPECT_EQ(transfers.uploads.size(), 2u);
    // The cancelled result sent to upload 0 must not reach the token of upload 1 either.
    EXPECT_FALSE(transfers.uploads.at(1).cancellation->isCancelled());
}

TEST_F(UploadCoordinatorTest, PauseWithNothingInFlightCallsBackBeforeReturning) {
    // Claiming leaves the states in which uploads run, which pause needs before it accepts a
    // waiter.
    lifecycle.apply(LifecycleEvent::claim(SessionCode::s1));
    std::vector<int> called;
    coordinator().pause([&] { called.push_back(1); });
    // There is nothing to wait for, so the callback has run by the time pause returns. Callers
    // must be prepared for that.
    EXPECT_EQ(called, (std::vector<int>{1}));
}

TEST_F(UploadCoordinatorTest, CancellingTheActiveUploadSetsOnlyItsToken) {
    // Called with nothing in flight. Were the request kept, it would cancel the first upload
    // started afterwards.
    coordinator().cancelActiveUpload();
    transfers.setPending({"col_a"});
    coordinator().start();
    ASSERT_EQ(transfers.uploads.size(), 1u);
    EXPECT_FALSE(transfers.uploads.at(0).cancellation->isCancelled()) << "a cancel before it began is not kept";
    coordinator().cancelActiveUpload();
    EXPECT_TRUE(transfers.uploads.at(0).cancellation->isCancelled());
}

// In the workspace state uploads are allowed, so pause neither cancels nor keeps its callback. The
// last check shows that the waiter was dropped: it is not called even when the upload ends.
TEST_F(UploadCoordinatorTest, PauseInAnUploadStateDoesNothing) {
    transfers.setPending({"col_a"});
    coordinator().start();
    bool called = false;
    coordinator().pause([&] { called = true; });
    EXPECT_FALSE(called);
    EXPECT_FALSE(transfers.uploads.at(0).cancellation->isCancelled());
    transfers.finishUpload(0, uploadOutcome("col_a"));
    EXPECT_FALSE(called);
}

TEST_F(UploadCoordinatorTest, PauseCancelsTheUploadAndCallsEveryWaiterInOrderOnceItEnded) {
    transfers.setPending({"col_a"});
    coordinator().start();
    lifecycle.apply(LifecycleEvent::claim(SessionCode::s1));
    // The token is already set by the lifecycle change, before anyone calls pause. Pausing then
    // only waits for the end.
    EXPECT_TRUE(transfers.uploads.at(0).cancellation->isCancelled());

    std::vector<int> called;
    coordinator().pause([&] { called.push_back(1); });
    coordinator().pause([&] { called.push_back(2); });
    EXPECT_TRUE(called.empty());

    // The runner's answer releases the waiters, not the cancellation request. Both run in the
    // order they were added, and the cancellation is not remembered as a failure.
    transfers.finishUpload(0, uploadCancelled());
    EXPECT_EQ(called, (std::vector<int>{1, 2}));
    EXPECT_TRUE(coordinator().snapshot().failures.empty());
    EXPECT_EQ(transfers.uploads.size(), 1u);  // nothing starts while claiming
}

TEST_F(UploadCoordinatorTest, PauseLetsARunningEventDeliveryFinish) {
    transfers.events = {CollectionClientEvent::userCancelled("col_x")};
    coordinator().start();
    lifecycle.apply(LifecycleEvent::cleanUp());
    bool called = false;
    coordinator().pause([&] { called = true; });
    // The delivery is still open and cannot be cancelled, so the waiter has to stay until it is
    // answered.
    EXPECT_FALSE(called);

    transfers.finishDelivery(0, rejected(503));
    EXPECT_TRUE(called);
    // The failure is still remembered, although no timer follows it. A 503 in the workspace state
    // would have armed one.
    EXPECT_EQ(coordinator().snapshot().failures.at("col_x"), UploadProblem::rejected(503));
    EXPECT_EQ(scheduler.pendingCount(), 0);  // no retry outside the upload states
}

// A way of quitting and whether it stops the running upload.
struct QuitCase {
    std::string name;
    SessionQuitMode mode;
    bool cancelsUpload;
};

void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.name; }

class UploadCoordinatorQuit : public UploadCoordinatorTest, public testing::WithParamInterface<QuitCase> {};

// Covers both modes, although its name speaks of one. Quitting after the upload lets col_b finish;
// quitting immediately cancels it.
TEST_P(UploadCoordinatorQuit, QuittingAfterUploadKeepsTheUploadAndTheTimers) {
    transfers.setPending({"col_a", "col_b"});
    coordinator().start();
    // Leaves col_a with a retriable failure but without a timer, because col_b starts at once.
    // Whether that timer is armed later depends on the mode.
    transfers.finishUpload(0, rejected(503));
    ASSERT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a", "col_b"}));

    lifecycle.apply(LifecycleEvent::quit(GetParam().mode));
    EXPECT_EQ(transfers.uploads.at(1).cancellation->isCancelled(), GetParam().cancelsUpload);
    // Each mode gets the answer that fits it. Once col_b has finished, col_a is the only one left
    // and its retry is armed, giving one timer; after a cancellation there is none.
    transfers.finishUpload(1, GetParam().cancelsUpload ? UploadCoordinator::UploadResult(uploadCancelled())
                                                       : UploadCoordinator::UploadResult(uploadOutcome("col_b")));
    // The retry of col_a is armed only where uploads may go on.
    EXPECT_EQ(scheduler.pendingCount(), GetParam().cancelsUpload ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Coordination, UploadCoordinatorQuit,
                         testing::Values(QuitCase{"AfterUpload", SessionQuitMode::afterUpload, false},
                                         QuitCase{"Immediately", SessionQuitMode::immediately, true}),
                         [](const testing::TestParamInfo<QuitCase>& param) { return param.param.name; });

// Leaving drops the timer but not the failure it was meant for.
TEST_F(UploadCoordinatorTest, LeavingTheUploadStatesCancelsPendingRetries) {
    transfers.setPending({"col_a"});
    coordinator().start();
    transfers.finishUpload(0, unreachable());
    ASSERT_EQ(scheduler.pendingCount(), 1);

    lifecycle.apply(LifecycleEvent::claim(SessionCode::s2));
    EXPECT_EQ(scheduler.pendingCount(), 0);
    lifecycle.apply(LifecycleEvent::showWorkspace());
    // Twice the retry delay, so a timer that had survived the claim would have fired by now.
    scheduler.advance(60);
    EXPECT_EQ(transfers.uploads.size(), 1u);  // coming back starts nothing by itself
    coordinator().start();
    // The start does not upload col_a directly. Its failure is still remembered, so a fresh wait
    // of thirty seconds begins.
    EXPECT_EQ(scheduler.pendingDelays(), (std::vector<double>{30.0}));
}

// Sets up both kinds of pending work, a timer for the refused event and a running upload, because
// the release treats them differently.
TEST_F(UploadCoordinatorTest, AReleasedCoordinatorCancelsItsTimersButNotItsUpload) {
    transfers.events = {CollectionClientEvent::userCancelled("col_x")};
    transfers.setPending({"col_a"});
    coordinator().start();
    transfers.finishDelivery(0, rejected(503));
    ASSERT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a"}));
    ASSERT_EQ(scheduler.pendingCount(), 1);

    // Destroys the coordinator while its upload is in flight. From here the test must not call
    // coordinator(), which would make a new one.
    made.reset();
    EXPECT_EQ(scheduler.pendingCount(), 0);
    EXPECT_FALSE(transfers.uploads.at(0).cancellation->isCancelled());
    // Its answers find nobody, and the lifecycle no longer calls it.
    transfers.uploads.at(0).progress();
    transfers.uploads.at(0).completion(uploadOutcome("col_a"));
    // A claim cancels the active upload of a living coordinator. The token stays unset here, which
    // shows that the released one is no longer subscribed.
    lifecycle.apply(LifecycleEvent::claim(SessionCode::s1));
    EXPECT_TRUE(transfers.recorded.empty());
    EXPECT_FALSE(transfers.uploads.at(0).cancellation->isCancelled());
}

TEST_F(UploadCoordinatorTest, ResetForIdentityRefusesWhileATransferRuns) {
    transfers.setPending({"col_a"});
    coordinator().start();
    // A running transfer belongs to the identity being left, so the reset is refused with an
    // exception instead of waiting. The caller has to let the transfer end first.
    EXPECT_THROW(coordinator().resetForIdentity(), std::logic_error);
}

}  // namespace

// A sessions folder that cannot be listed (mode 000) shows none of what
// waits in it. The retry of a waiting upload that meets it is no drain: the
// folder is looked at again, and the look after it reads again uploads.
TEST_F(UploadCoordinatorTest, ARetryThatMeetsAnUnlistableFolderUploadsAtTheLookAfterItReadsAgain) {
    transfers.setPending({"col_a"});
    coordinator().start();
    transfers.finishUpload(0, unreachable());
    ASSERT_EQ(scheduler.pendingDelays(), (std::vector<double>{30.0}));

    // The pending list is empty, just as in a drained queue. Only the message tells the two apart,
    // and a look that ignored it would report a drain.
    const auto unlistable = [this] {
        transfers.queue = UploadQueueSnapshot{};
        transfers.queue->sessionsUnreadable = "cannot list /data/sessions: Permission denied";
    };
    unlistable();
    // Counted after the folder became unlistable and before the retry, so that any increase comes
    // from the look made by the timer.
    const int changesBefore = changes;
    scheduler.advance(30);
    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a"}));
    EXPECT_EQ(drained, 0) << "what the folder holds is unknown";
    EXPECT_GT(changes, changesBefore) << "the card is told the folder cannot be read";
    EXPECT_EQ(coordinator().snapshot().problem(), std::nullopt) << "the connection is not what stops it now";
    EXPECT_EQ(scheduler.pendingDelays(), (std::vector<double>{30.0})) << "the folder is looked at again";
    EXPECT_TRUE(coordinator().isSettled()) << "a look is no transfer";

    // A second failed look arms the next one, so the looks go on every thirty seconds for as long
    // as the folder stays unlistable.
    scheduler.advance(30);  // still unlistable
    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a"}));
    EXPECT_EQ(scheduler.pendingDelays(), (std::vector<double>{30.0}));

    // Replacing the snapshot also removes the message. Nobody calls start: the timer already armed
    // finds col_a and uploads it.
    transfers.setPending({"col_a"});  // the mode restored
    scheduler.advance(30);
    EXPECT_EQ(uploadedIDs(), (std::vector<std::string>{"col_a", "col_a"}));
    transfers.finishUpload(1, uploadOutcome("col_a"));
    EXPECT_EQ(transfers.recorded, (std::vector<std::string>{"col_a"}));
    // One drain in all, reported after the upload and not for the two looks that saw an empty
    // list.
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(scheduler.pendingCount(), 0);
}

TEST_F(UploadCoordinatorTest, TheLookAtAnUnlistableFolderEndsWithTheUploadStates) {
    transfers.queue = UploadQueueSnapshot{};
    transfers.queue->sessionsUnreadable = "cannot list /data/sessions: Permission denied";
    coordinator().start();
    // The first start has armed a timer for the next look. A second timer would show as two delays
    // in the check below.
    coordinator().start();  // never armed twice
    ASSERT_EQ(scheduler.pendingDelays(), (std::vector<double>{30.0}));

    // Switching the identity leaves the upload states, so the look ends like a pending retry does.
    // Otherwise it could start uploads while the identity is being changed.
    lifecycle.apply(LifecycleEvent::switchIdentity());
    EXPECT_EQ(scheduler.pendingCount(), 0);
}
