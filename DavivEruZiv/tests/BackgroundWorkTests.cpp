// Background work: answers and progress come on the GUI thread and never
// inside the call, an owner that is gone gets none, and termination ends
// every worker's requests and waits for each worker, here with real requests
// that the loopback control plane holds for as long as the test wants.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/Services/BackgroundWork.h"
#include "DavivEruZiv/Coordination/LiveUploadServices.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DavivEruZiv/tests/LoopbackControlPlaneProcess.h"
#include "DavivEruZiv/tests/LoopbackServerProgram.h"
#include "DavivEruZiv/tests/TestText.h"
#include "DivorCaptureEngine/FixtureSession.h"
#include "DivorMacCore/Campaign/InMemoryCollectionCampaignStore.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

// Compares against the thread that the application object lives on, so a QCoreApplication must
// exist first; the tests call guiTestApplication() before anything else.
bool onGuiThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

std::string currentThreadName() {
    // Linux keeps at most 15 characters of a thread name plus the closing zero, so 16 bytes hold
    // the longest name there can be.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

// The control plane and the upload runner each throw their own error type with its own Cancelled
// alternative, so both are tried, and any other exception counts as no cancellation. The pointer
// must not be null, because rethrowing a null exception_ptr is undefined.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ControlPlaneError& thrown) {
        return std::holds_alternative<ControlPlaneError::Cancelled>(thrown.value);
    } catch (const UploadRunnerError& thrown) {
        return std::holds_alternative<UploadRunnerError::Cancelled>(thrown.value);
    } catch (...) {
        return false;
    }
}

TEST(BackgroundWork, AnswersAndProgressArriveOnTheGuiThreadNeverInsideTheCall) {
    guiTestApplication();
    BackgroundWork work;
    const BackgroundWork::Post post = work.poster();
    // Filled only by the posted closures and the answers, never by a worker directly, which is why
    // it has no lock.
    std::vector<std::string> seen;
    bool allOnGuiThread = true;
    // Each worker writes its own string before it answers, and the test reads the strings only
    // after all answers are in, so the hand-over of the answer orders the two accesses.
    std::string valueWorker;
    std::string errorWorker;

    work.run<int>(
        "divor-test-work",
        [&] {
            valueWorker = onGuiThread() ? "GUI" : currentThreadName();
            post([&] {
                allOnGuiThread &= onGuiThread();
                seen.push_back("progress");
            });
            return 7;
        },
        [&](BackgroundWork::Answer<int> answer) {
            allOnGuiThread &= onGuiThread();
            seen.push_back("value " + std::to_string(std::get<int>(answer)));
        });
    // This work throws instead of returning, and the exception comes back as the exception_ptr
    // alternative of the answer. Its name is 27 characters long, more than a thread can carry.
    work.run<int>(
        "divor-test-long-thread-name",
        [&]() -> int {
            errorWorker = onGuiThread() ? "GUI" : currentThreadName();
            throw std::runtime_error("refused");
        },
        [&](BackgroundWork::Answer<int> answer) {
            allOnGuiThread &= onGuiThread();
            seen.push_back("error " + describe(std::get<std::exception_ptr>(answer)));
        });
    // This holds even if both workers have already finished, because their answers can only run
    // once the loop below lets events through.
    EXPECT_TRUE(seen.empty()) << "nothing is answered inside the call";

    while (seen.size() < 3) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_TRUE(allOnGuiThread);
    // The two workers may finish in either order, so the entries are sorted before they are
    // compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"error refused", "progress", "value 7"}));
    EXPECT_EQ(valueWorker, "divor-test-work");
    // The first 15 characters of "divor-test-long-thread-name" are "divor-test-long", while
    // "divor-test-work" has exactly 15 and arrives whole.
    EXPECT_EQ(errorWorker, "divor-test-long");
}

TEST(BackgroundWork, AnswersAndProgressAfterTheOwnerIsGoneAreDropped) {
    guiTestApplication();
    // With false, both closures are already in the queue when the owner is destroyed. With true,
    // the worker is held until the owner is gone and only then posts. Neither closure may run in
    // either order.
    for (const bool callOutlivesOwner : {false, true}) {
        SCOPED_TRACE(callOutlivesOwner ? "posted after the owner went" : "queued before the owner went");
        const auto termination = std::make_shared<BackgroundWork::Termination>();
        auto work = std::make_unique<BackgroundWork>(termination);
        std::promise<void> ownerGone;
        // A shared future can be copied into the worker's lambda, which a plain future cannot.
        const std::shared_future<void> gone = ownerGone.get_future().share();
        bool ran = false;
        const BackgroundWork::Post post = work->poster();
        work->run<int>(
            "divor-test-drop",
            [callOutlivesOwner, gone, post, &ran] {
                // Holds the worker until the owner has been destroyed, so that the post below and
                // the answer both come too late.
                if (callOutlivesOwner) gone.wait();
                post([&ran] { ran = true; });
                return 1;
            },
            [&ran](BackgroundWork::Answer<int>) { ran = true; });

        // Used as a join: terminate() returns only after the worker has. No events are processed
        // between here and the reset, so both closures are still waiting when their owner goes.
        if (!callOutlivesOwner) termination->terminate();  // the worker has queued both
        work.reset();
        // Must come after the reset, since it releases the worker that waits for the owner to be
        // gone. In the other case nobody waits for it any more.
        ownerGone.set_value();
        if (callOutlivesOwner) termination->terminate();  // the worker has tried to post both
        // Runs whatever is still queued without waiting for more, so a closure that had survived
        // its owner would set the flag now.
        QCoreApplication::sendPostedEvents();
        EXPECT_FALSE(ran);
    }
}

TEST(BackgroundWork, TerminationWaitsForEveryWorkerAndThenStartsNoMore) {
    guiTestApplication();
    const auto termination = std::make_shared<BackgroundWork::Termination>();
    BackgroundWork work(termination);
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<bool> returned = false;
    work.run<int>(
        "divor-test-wait",
        [&, releasing = release.get_future().share()] {
            // Tells the test that the worker is really inside its call. If termination began
            // earlier, the call could be refused and there would be nothing to wait for.
            started.set_value();
            // Deaf to the token: only the test lets this call return.
            releasing.wait();
            // Set as the last step before returning, so a terminate() that has waited for this
            // worker must find it true.
            returned = true;
            return 0;
        },
        [](BackgroundWork::Answer<int>) {});
    started.get_future().wait();

    // terminate() blocks until the worker returns, and the worker returns only when this thread
    // releases it, so calling it here directly would deadlock.
    auto terminated = std::async(std::launch::async, [&] {
        termination->terminate();
        // Read as soon as terminate() returns; a later look would find the flag set whether or not
        // anything had waited.
        return returned.load();
    });
    // terminate() marks termination begun before it waits; a yield, not a sleep.
    while (!termination->hasBegun()) std::this_thread::yield();
    // The worker is still held at this point, so the token is cancelled before the wait ends and
    // not as a result of it.
    EXPECT_TRUE(termination->token()->isCancelled());
    release.set_value();
    EXPECT_TRUE(terminated.get()) << "terminate() returned before its worker did";

    // A linked token is cancelled at once now, and no call starts.
    const auto late = std::make_shared<UploadCancellationToken>();
    termination->link(late);
    EXPECT_TRUE(late->isCancelled());
    bool called = false;
    std::exception_ptr refused;
    // The work itself must not run now; the caller still gets an answer, a cancellation error, and
    // gets it through the event loop like any other.
    work.run<int>(
        "divor-test-late",
        [&called] {
            called = true;
            return 0;
        },
        [&refused](BackgroundWork::Answer<int> answer) { refused = std::get<std::exception_ptr>(answer); });
    EXPECT_EQ(refused, nullptr) << "not even a refusal is answered inside the call";
    while (!refused) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_TRUE(isCancellation(refused));
    EXPECT_FALSE(called);
}

// The network, with a note of every request a worker has begun to send.
class WatchedTransports final : public ControlPlaneTransportFactory {
public:
    // The caller's cancellation token goes on to the real transport, so cancelling it ends the
    // actual request and the wrapper needs no handling of its own.
    std::shared_ptr<ControlPlaneTransport> make(double timeoutSeconds,
                                                std::shared_ptr<UploadCancellationToken> cancellation) const override {
        return std::make_shared<Watched>(*this, network.make(timeoutSeconds, std::move(cancellation)));
    }

    // Blocks until a request whose address ends with each of `suffixes` has begun.
    void awaitRequests(const std::vector<std::string>& suffixes) const {
        // Addresses are compared by their ending because the server's base address varies between
        // runs. The requests may begin in any order, and other addresses in the list do no harm.
        // There is no time limit: the wait ends only when every suffix has been seen.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
            return std::all_of(suffixes.begin(), suffixes.end(), [&](const std::string& suffix) {
                return std::any_of(begun.begin(), begun.end(),
                                   [&](const std::string& url) { return url.ends_with(suffix); });
            });
        });
    }

private:
    // Keeps a plain reference to the factory that made it, so the factory must outlive its
    // transports.
    class Watched final : public ControlPlaneTransport {
    public:
        Watched(const WatchedTransports& ownerValue, std::shared_ptr<ControlPlaneTransport> innerValue)
            : owner(ownerValue), inner(std::move(innerValue)) {}

        HTTPResponse send(const HTTPRequest& request) override {
            {
                // The note is made before the request goes out, so a waiter learns that sending
                // has begun, not that the server has the request. The lock ends with this block;
                // held across send(), it would let one stalled request keep the other workers from
                // noting theirs.
                const std::lock_guard guard(owner.mutex);
                owner.begun.push_back(request.url);
            }
            owner.changed.notify_all();
            return inner->send(request);
        }

    private:
        const WatchedTransports& owner;
        std::shared_ptr<ControlPlaneTransport> inner;
    };

    URLSessionTransportFactory network;
    // Mutable because make() is const and the transports see their factory through a const
    // reference, yet each send adds to the list.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable std::vector<std::string> begun;
};

// One termination shared by the identity dependencies and the upload
// services; the server holds a claim, a client event and an upload's part
// signature until the test ends, so only the termination can end them.
TEST(BackgroundWorkTermination, EndsTheHeldRequestsOfEveryLiveWorkerAndWaitsForThem) {
    guiTestApplication();
    const LoopbackControlPlaneProcess server(serverProgram());
    const AuthorizedCollectionSession authorized = server.authorizeNewCollection();
    const std::string& id = authorized.collectionID;
    // The holds must be in place before any worker starts, or a request could be answered before
    // the termination reaches it.
    for (const char* route : {"claim", "unmatched", "sign-part"}) {
        ASSERT_EQ(server.post("/_test/hold", {{"route", route}, {"count", 1}}), 200) << route;
    }

    const TestFolder folder;
    const fs::path dataRoot = folder.path / "data";
    const ProcessEnvironment::Environment environment{
        {"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"},
        {CollectionTokenStore::fileOverrideEnvironmentKey, (folder.path / "token.json").string()}};
    CollectionTokenStore::resolve(id, environment)
        ->save(CollectionToken{*authorized.collectionToken, id, "i***@strict.invalid", {}, {}, {}});
    // The same collection id names this folder and stands in the marker, the token, the campaign
    // and the queued collection below; they must agree to describe one upload.
    const fs::path directory = FixtureSession::write(dataRoot / "sessions" / id, 12, 30, 320, 240);
    PendingUploadMarker(id, authorized.gazeProfileID, "2026-12-14T06:00:00Z").save(directory);
    CampaignRepository repository(
        dataRoot, std::make_shared<InMemoryCollectionCampaignStore>(CollectionCampaign(
                      LoopbackControlPlaneProcess::invitedEmail, "i***@strict.invalid", authorized.gazeProfileID,
                      authorized.policy.version(), authorized.policy.hash, "one_year_max", {}, "", "", {id})));
    repository.load();
    CollectionClientEventStore events(dataRoot);
    const CollectionClientEvent event = CollectionClientEvent::userCancelled(id);
    events.save(event);
    OnboardingOptions options;
    options.controlPlane = server.baseURL;
    options.partSizeBytes = 16384;

    const auto termination = std::make_shared<BackgroundWork::Termination>();
    const auto network = std::make_shared<WatchedTransports>();
    const IdentityConsentCoordinator::Dependencies identity = IdentityConsentCoordinator::Dependencies::live(
        server.baseURL, CollectionTokenStore::resolve(environment), termination, environment, network);
    const UploadCoordinator::Dependencies uploads = LiveUploadServices::live(
        options, repository, [authorized] { return std::optional(authorized); }, termination, environment, network);

    // Empty means that no answer has run yet, which differs from an answer that carries a result
    // or an error.
    std::optional<IdentityConsentCoordinator::Result<CollectionToken>> claimed;
    std::optional<UploadCoordinator::DeliveryResult> delivered;
    std::optional<UploadCoordinator::UploadResult> uploaded;
    identity.claim(LoopbackControlPlaneProcess::invitedEmail, std::nullopt,
                   [&](IdentityConsentCoordinator::Result<CollectionToken> result) { claimed = result; });
    uploads.deliverEvent(event, [&](UploadCoordinator::DeliveryResult result) { delivered = result; });
    // The test never cancels this token itself, so finding it cancelled later shows that the
    // termination reached a token made by the caller.
    const auto ownCancellation = std::make_shared<UploadCancellationToken>();
    uploads.upload(QueuedCollection{directory, id, QueuedCollectionSource::captured}, ownCancellation, [] {},
                   [&](UploadCoordinator::UploadResult result) { uploaded = result; });
    // Without this wait, terminate() could come before a worker had sent anything, and no request
    // in progress would be put to the test.
    network->awaitRequests({"/v1/onboarding/claim", "/client-failure", "/sign-part"});

    termination->terminate();

    // Every worker has returned, and so has posted its answer.
    EXPECT_TRUE(termination->token()->isCancelled());
    EXPECT_TRUE(ownCancellation->isCancelled());
    // A cancelled delivery must not count as done: the event saved above is still pending.
    EXPECT_EQ(events.pendingEvents(), (std::vector<CollectionClientEvent>{event}));
    EXPECT_FALSE(claimed || delivered || uploaded) << "answers run on the GUI thread only";
    // The event loop has not run since the calls were made, so all three answers are delivered
    // here at once.
    QCoreApplication::sendPostedEvents();
    ASSERT_TRUE(claimed && delivered && uploaded);
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*claimed));
    EXPECT_TRUE(isCancellation(std::get<std::exception_ptr>(*claimed)));
    EXPECT_TRUE(isCancellation(*delivered));
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*uploaded));
    EXPECT_TRUE(isCancellation(std::get<std::exception_ptr>(*uploaded)));
    // The event's file is still in the outbox for the next run.
    EXPECT_FALSE(fs::is_empty(dataRoot / "discarded_sessions" / CollectionClientEventStore::directoryName));
}

}  // namespace
