// The live upload services' recovery road under the real upload coordinator.
// Against the loopback test server over real HTTP: a queued session with
// neither this run's authorization nor a readable stored token is claimed
// again for its own collection, opened anew and uploaded with the reissued
// token, which is kept under the collection before the first part is
// signed; a collection the server no longer waits for is refused before
// anything is sent. Against the in-process strict plane, whose collection
// ids can take the form a legacy recording's folder needs: a legacy
// recording is prepared before its upload, and one that fails preparation
// sends nothing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DavivEruZiv/Coordination/LiveUploadServices.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DavivEruZiv/tests/InProcessTransports.h"
#include "DavivEruZiv/tests/LoopbackControlPlaneProcess.h"
#include "DavivEruZiv/tests/LoopbackServerProgram.h"
#include "DavivEruZiv/tests/ManualScheduler.h"
#include "DavivEruZiv/tests/TestText.h"
#include "DivorCaptureEngine/FixtureSession.h"
#include "DivorMacCore/Campaign/InMemoryCollectionCampaignStore.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/Foundation/HostFacts.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UploadPlan.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/SessionLifecycleFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorTestSupport/StrictControlPlaneTransport.h"

namespace {

namespace fs = std::filesystem;

bool endsWith(const std::string& text, const std::string& end) { return text.ends_with(end); }

// One request as it left, and at a part's signing the token then kept under
// the collection (the worker saves it before the first request that uses it).
struct SentRequest {
    std::string method;
    std::string path;
    std::string bearer;
    // Filled only for a request to sign a part, and empty even then if no token was kept under its
    // collection.
    std::optional<std::string> keptForCollection;
};

// Hands each call a transport of `inner` that notes what it sends.
class NotingTransports final : public ControlPlaneTransportFactory {
public:
    NotingTransports(std::shared_ptr<const ControlPlaneTransportFactory> innerValue,
                     ProcessEnvironment::Environment environmentValue)
        : inner(std::move(innerValue)), environment(std::move(environmentValue)) {}

    std::shared_ptr<ControlPlaneTransport> make(double timeoutSeconds,
                                                std::shared_ptr<UploadCancellationToken> cancellation) const override {
        // The transport keeps a reference to this factory to write into its list, so the factory
        // must outlive the transports it makes.
        return std::make_shared<Noting>(inner->make(timeoutSeconds, std::move(cancellation)), *this);
    }

    std::vector<SentRequest> sent() const {
        // Requests may be noted on a worker's thread while a test reads them, so the list is
        // copied out under the lock and the caller can walk its copy freely.
        const std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }

    std::vector<SentRequest> sentTo(const std::string& pathEnd) const {
        std::vector<SentRequest> found;
        // Goes through sent() without taking the lock itself; std::mutex is not recursive, so
        // locking here as well would deadlock.
        for (const SentRequest& request : sent()) {
            if (endsWith(request.path, pathEnd)) found.push_back(request);
        }
        return found;
    }

private:
    class Noting final : public ControlPlaneTransport {
    public:
        Noting(std::shared_ptr<ControlPlaneTransport> innerValue, const NotingTransports& ownerValue)
            : transport(std::move(innerValue)), owner(ownerValue) {}

        HTTPResponse send(const HTTPRequest& request) override {
            // Noted before it is passed on, so the token store is read as it stood when the
            // request left, and a request whose sending throws is still listed.
            owner.note(request);
            return transport->send(request);
        }

    private:
        std::shared_ptr<ControlPlaneTransport> transport;
        const NotingTransports& owner;
    };

    void note(const HTTPRequest& request) const {
        SentRequest sentRequest{request.method, StrictControlPlane::decodedPath(request.url), "", std::nullopt};
        if (const auto found = request.headers.find("Authorization"); found != request.headers.end()) {
            // Cuts off the scheme and its space, seven characters, so that bearers compare equal
            // to bare tokens. A request without the header keeps an empty bearer.
            sentRequest.bearer = found->second.substr(std::string("Bearer ").size());
        }
        if (endsWith(sentRequest.path, "/sign-part")) {
            // The collection is the first path segment after the prefix: a path beginning
            // /v1/collection/abc/ gives abc. A signing path without that prefix would be cut in
            // the wrong place.
            const auto segments = sentRequest.path.substr(std::string("/v1/collection/").size());
            const std::string collectionID = segments.substr(0, segments.find('/'));
            if (const auto kept = CollectionTokenStore::resolve(collectionID, environment)->load()) {
                sentRequest.keptForCollection = kept->token;
            }
        }
        // Locked only for the append, so the token store is not read while other threads wait for
        // the list.
        const std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(std::move(sentRequest));
    }

    std::shared_ptr<const ControlPlaneTransportFactory> inner;
    ProcessEnvironment::Environment environment;
    mutable std::mutex mutex;
    mutable std::vector<SentRequest> requests;
};

// Hands each call a transport of `inner` that, once `parts` part bodies in
// all have gone to the store, cancels the token of its call, as pausing the
// uploads for a recording does.
class PausingAfterParts final : public ControlPlaneTransportFactory {
public:
    PausingAfterParts(std::shared_ptr<const ControlPlaneTransportFactory> innerValue, int partsValue)
        : inner(std::move(innerValue)), parts(partsValue) {}

    std::shared_ptr<ControlPlaneTransport> make(double timeoutSeconds,
                                                std::shared_ptr<UploadCancellationToken> cancellation) const override {
        // The token is copied to the inner factory instead of moved, because the wrapper needs the
        // same one in order to cancel it.
        return std::make_shared<Pausing>(inner->make(timeoutSeconds, cancellation), cancellation, *this);
    }

private:
    class Pausing final : public ControlPlaneTransport {
    public:
        Pausing(std::shared_ptr<ControlPlaneTransport> innerValue,
                std::shared_ptr<UploadCancellationToken> cancellationValue, const PausingAfterParts& ownerValue)
            : transport(std::move(innerValue)), cancellation(std::move(cancellationValue)), owner(ownerValue) {}

        HTTPResponse send(const HTTPRequest& request) override {
            // The part is sent and answered before the token is cancelled, so the part that
            // reaches the limit can still be confirmed by the caller.
            HTTPResponse answer = transport->send(request);
            // Only PUT requests count, as those carry the part bodies. With `parts` at 2 the first
            // PUT leaves the token alone and the second cancels it, as would any later one. A call
            // without a token is still counted, but there is nothing to cancel.
            if (request.method == "PUT" && ++owner.sent >= owner.parts && cancellation) cancellation->cancel();
            return answer;
        }

    private:
        std::shared_ptr<ControlPlaneTransport> transport;
        std::shared_ptr<UploadCancellationToken> cancellation;
        const PausingAfterParts& owner;
    };

    std::shared_ptr<const ControlPlaneTransportFactory> inner;
    const int parts;
    // Kept in the factory, not in the transport, so that parts sent through different transports
    // add up; atomic because those may send from different threads.
    mutable std::atomic<int> sent{0};
};

// What one run of the coordinator left behind.
struct SettledRun {
    std::string printed;
    UploadActivitySnapshot snapshot;
    // Null when the coordinator drained without reporting a failure.
    std::exception_ptr failure;
};

// Starts a coordinator on `dependencies` and runs the GUI thread until it
// drained or reported a failure.
SettledRun runUntilSettled(LifecycleStore& lifecycle, UploadCoordinator::Dependencies dependencies) {
    // Declared before the coordinator, which refers to it, and so destroyed after it.
    ManualScheduler scheduler;
    UploadCoordinator coordinator(lifecycle, std::move(dependencies), scheduler);
    SettledRun run;
    bool settled = false;
    // Draining and a reported failure both end the wait. Either has to arrive through this
    // thread's event loop, which sleeps until the next event; there is no time limit, so a
    // coordinator that does neither leaves the test hanging.
    coordinator.setOnDrained([&] { settled = true; });
    coordinator.setOnDiagnostic([&](const std::exception_ptr& error, DiagnosticStage) {
        run.failure = error;
        settled = true;
    });
    // Started before the coordinator, so that what it prints from its first step on is in the
    // captured text.
    captureStandardOutput();
    coordinator.start();
    while (!settled) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    run.snapshot = coordinator.snapshot();
    run.printed = capturedStandardOutput();
    return run;
}

class LiveUploadRecovery : public testing::Test {
protected:
    // Signed in, consented and recorded in an earlier run whose
    // authorization is gone.
    LiveUploadRecovery() : server(serverProgram()), first(server.authorizeNewCollection()) {
        guiTestApplication();
        EXPECT_EQ(server.post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
        environment[CollectionTokenStore::fileOverrideEnvironmentKey] = (folder.path / "token.json").string();
        environment[std::string(ControlPlaneURLPolicy::insecureOverrideEnvironmentKey)] = "1";
        // The factory takes its own copy of the environment, so the overrides above must be set
        // first; otherwise it would look for kept tokens elsewhere than the upload does.
        transports = std::make_shared<NotingTransports>(std::make_shared<URLSessionTransportFactory>(), environment);
        options.controlPlane = server.baseURL;
        // Small parts cut the fixture into several, which the tests need in order to stop an
        // upload after its first part and resume it.
        options.partSizeBytes = 16384;

        // The folder is named after the collection and lies under the data folder that the
        // campaign repository is given, so the session and the campaign's list refer to the same
        // collection.
        directory = FixtureSession::write(folder.path / "data" / "sessions" / id(), 12, 30, 320, 240);
        PendingUploadMarker(id(), first.gazeProfileID, "2026-12-14T06:00:00Z").save(directory);
        useCampaignOf(LoopbackControlPlaneProcess::invitedEmail);
        lifecycle.apply(LifecycleEvent::showWorkspace());
    }

    const std::string& id() const { return first.collectionID; }

    // Builds a campaign that always names this fixture's collection and gaze profile, whatever the
    // e-mail address, so a test can let another participant lay claim to the same recording. It
    // replaces the repository, so it must be called before run(), which hands out a reference to
    // the current one.
    void useCampaignOf(const std::string& email) {
        std::vector<std::string> acknowledged;
        for (const auto& point : first.policy.requiredAcknowledgements()) acknowledged.push_back(point.id);
        repository = std::make_unique<CampaignRepository>(
            folder.path / "data",
            std::make_shared<InMemoryCollectionCampaignStore>(CollectionCampaign(
                email, campaignLabel, first.gazeProfileID, first.policy.version(), first.policy.hash, "one_year_max",
                acknowledged, "", "", {id()})));
        repository->load();
    }

    SettledRun run() {
        // No authorization from this run is offered, which leaves the upload with a stored token
        // or a new claim. The environment is the one the noting transports were given, so both
        // look at the same token store.
        return runUntilSettled(lifecycle, LiveUploadServices::live(options, *repository, [] {
            return std::optional<AuthorizedCollectionSession>();
        }, environment, transports));
    }

    // Checks the outcome in two places: the campaign lists the collection as completed, and the
    // record read back from the session folder has reached trainingReady.
    void expectUploaded(const SettledRun& run) {
        EXPECT_EQ(describe(run.failure), "");
        ASSERT_TRUE(repository->value());
        EXPECT_EQ(repository->value()->completedCollectionIDs, (std::vector<std::string>{id()}));
        const auto record = PersistedUploadState::load(directory);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, UploadState::trainingReady);
    }

    // Neither a collection token nor a storage address may appear in the printed text, since
    // either could give access to the upload. The whole text is shown on failure.
    void expectNoTokenIn(const std::string& printed) const {
        EXPECT_EQ(printed.find(StrictControlPlane::tokenPrefix), std::string::npos) << printed;
        EXPECT_EQ(printed.find("/_store/"), std::string::npos) << printed;
    }

    // Every part was signed with the token the claim reissued, and that
    // token was kept under the collection before the first signing.
    void expectSignedWithTheReissuedTokenKeptFirst() {
        const std::vector<SentRequest> claims = sentClaims();
        // Exactly one claim: a second one could reissue the token again and make the comparisons
        // below ambiguous.
        ASSERT_EQ(claims.size(), 1u);
        const std::vector<SentRequest> signings = transports->sentTo("/sign-part");
        ASSERT_FALSE(signings.empty());
        // The reissued token is taken from the first signing, not from the claim's answer, which
        // the transports do not note. It must differ from the token of the earlier run, match what
        // was kept at that moment and be used for the rest of the parts.
        const std::string reissued = signings.front().bearer;
        EXPECT_NE(reissued, *first.collectionToken) << "the server reissued a token for the collection";
        EXPECT_EQ(signings.front().keptForCollection, reissued) << "the reissued token was not kept first";
        for (const SentRequest& signing : signings) EXPECT_EQ(signing.bearer, reissued);
        // The claim also stands as the current identity's token.
        const auto current = CollectionTokenStore::resolve(environment)->load();
        ASSERT_TRUE(current);
        EXPECT_EQ(current->token, reissued);
        EXPECT_EQ(current->collectionID, id());
        EXPECT_TRUE(current->existingConsent);
    }

    std::vector<SentRequest> sentClaims() const { return transports->sentTo("/v1/onboarding/claim"); }

    // An earlier run of the collection's upload, asking for parts of
    // `partSizeBytes`, stopped after its first confirmed part.
    void stopAnUploadAfterItsFirstPart(std::int64_t partSizeBytes) {
        UploadRunner::Options drill;
        drill.partSizeBytes = partSizeBytes;
        drill.failAfterConfirmedParts = 1;
        // Uses the server's own transport instead of the noting one, so the requests of this
        // earlier run do not show up among the claims and signings that the tests count
        // afterwards.
        const auto client = std::make_shared<const ControlPlaneClient>(server.baseURL, server.transport(),
                                                                       first.collectionToken, true);
        // The thrown error is the planned stop after one confirmed part. It leaves the session
        // folder with an upload record from which a later run can resume.
        EXPECT_THROW(UploadRunner(directory, first, client, CollectorBuildInfo::current(),
                                  HostFacts::currentMachine(), drill, [](const std::string&) {})
                         .run(),
                     UploadRunnerError);
    }

    const std::string campaignLabel = "i***@strict.invalid (campaign)";
    // Must stay declared before `first`, whose initializer asks this server for a new collection;
    // members are initialized in the order of their declaration.
    LoopbackControlPlaneProcess server;
    TestFolder folder;
    ProcessEnvironment::Environment environment;
    std::shared_ptr<NotingTransports> transports;
    OnboardingOptions options;
    AuthorizedCollectionSession first;
    fs::path directory;
    std::unique_ptr<CampaignRepository> repository;
    LifecycleStore lifecycle;
};

TEST_F(LiveUploadRecovery, AClaimForTheQueuedCollectionReissuesItsTokenKeepsItAndUploads) {
    // Nothing has been stored for the collection and no authorization is offered, so a claim is
    // the only way to a token here.
    const SettledRun settled = run();

    expectUploaded(settled);
    expectSignedWithTheReissuedTokenKeptFirst();
    // The coordinator forgets the collection's credential once nothing of it is left.
    EXPECT_FALSE(CollectionTokenStore::resolve(id(), environment)->load());
    expectNoTokenIn(settled.printed);
}

TEST_F(LiveUploadRecovery, AStoredTokenThatCannotBeReadIsReplacedByAClaimAndTheUploadResumes) {
    // The earlier run stopped after one confirmed part; its token file is damaged since.
    stopAnUploadAfterItsFirstPart(16384);
    const auto store = CollectionTokenStore::resolve(id(), environment);
    // A valid token is saved first so that the file exists at the place the store describes; it is
    // then overwritten with broken JSON.
    store->save(CollectionToken{*first.collectionToken, id(), campaignLabel, {}, {}, {}});
    const std::string location = store->describesLocation();
    // The path is the store's description without its first five characters and its last one, so
    // this depends on the wording of describesLocation(). The temporary stream is closed at the
    // end of the statement, before the file is read again.
    std::ofstream(location.substr(5, location.size() - 6), std::ios::trunc) << "{\"token\": 7";
    // Makes sure that the damage shows as an error and not as an absent token, which would test
    // the same road as the case above.
    ASSERT_THROW(store->load(), CollectionTokenStoreError);

    const SettledRun settled = run();

    EXPECT_NE(settled.printed.find("[DavivEruZiv] saved collection credential unavailable; reissuing: "),
              std::string::npos)
        << settled.printed;
    // The part confirmed by the earlier run still counts, although the token that signed it has
    // been replaced.
    EXPECT_NE(settled.printed.find("[DavivEruZiv] background upload: resuming: 1/"), std::string::npos)
        << settled.printed;
    expectUploaded(settled);
    expectSignedWithTheReissuedTokenKeptFirst();
    expectNoTokenIn(settled.printed);
}

TEST_F(LiveUploadRecovery, ARecordItsReaderRefusesIsClaimedAgainAndUploadedFromTheStart) {
    // What an earlier version left of an upload in tiny parts: a record past
    // the bound its reader keeps to.
    std::ofstream(directory / PersistedUploadState::fileName) << std::string(LocalJSONFile::maximumBytes + 1, ' ');

    // The file is one byte longer than the reader accepts, so the record is refused for its size.
    // No part was uploaded before, hence the upload starts from nothing.
    const SettledRun settled = run();

    EXPECT_NE(settled.printed.find("[DavivEruZiv] upload record " +
                                   (directory / PersistedUploadState::fileName).string() + " cannot be read ("),
              std::string::npos)
        << settled.printed;
    EXPECT_NE(settled.printed.find("); set aside as upload_state.json.unreadable, claiming the collection again\n"),
              std::string::npos)
        << settled.printed;
    // The set-aside copy must have the full length of the refused file, which shows it was kept
    // whole and not cut or rewritten. The new upload then writes a record under the original name.
    EXPECT_EQ(fs::file_size(directory / (PersistedUploadState::fileName + ".unreadable")),
              LocalJSONFile::maximumBytes + 1);
    expectUploaded(settled);
    expectSignedWithTheReissuedTokenKeptFirst();
    expectNoTokenIn(settled.printed);
}

TEST_F(LiveUploadRecovery, AnUploadInOneBytePartsGoesOnFromItsRecordInTheSizeItWasRaisedTo) {
    // The earlier run asked for parts of one byte, was sent in larger ones
    // and stopped after its first part.
    const std::vector<std::uint64_t> sizes = UploadPlanner::dataFileSizes(directory);
    // The size an upload asking for one-byte parts is raised to, so that the number of parts stays
    // within the limit. It is computed from the same file sizes the upload uses, which lets the
    // expected total follow the fixture.
    const std::int64_t partSize = UploadPlanner::partSizeWithinPartCount(sizes, 1);
    ASSERT_GT(partSize, 1) << "the fixture needs more parts of one byte than an upload may have";
    const std::string total = std::to_string(UploadPlanner::partCount(sizes, partSize));
    stopAnUploadAfterItsFirstPart(1);
    // This time the stored token is readable, so together with the record it should let the upload
    // go on without a claim.
    CollectionTokenStore::resolve(id(), environment)
        ->save(CollectionToken{*first.collectionToken, id(), campaignLabel, {}, {}, {}});

    // The application's upload of the queued collection, paused after two more parts.
    options.partSizeBytes = 1;
    const UploadCoordinator::Dependencies live = LiveUploadServices::live(
        options, *repository, [] { return std::optional<AuthorizedCollectionSession>(); }, environment,
        std::make_shared<PausingAfterParts>(transports, 2));
    const auto queue = live.scan();
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->pending.size(), 1u);
    std::optional<UploadCoordinator::UploadResult> result;
    captureStandardOutput();
    // Calls the live services directly, without a coordinator, to see the answer of a single
    // paused upload. The answer is delivered through the event loop, so the loop below has to run
    // until it is there.
    live.upload(queue->pending[0], std::make_shared<UploadCancellationToken>(), [] {},
                [&](UploadCoordinator::UploadResult answer) { result = std::move(answer); });
    while (!result) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const std::string printed = capturedStandardOutput();

    // A pause comes back as an exception in the result, not as a separate kind of answer.
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*result));
    EXPECT_EQ(describe(std::get<std::exception_ptr>(*result)), "background upload paused for collection");
    EXPECT_NE(printed.find("[DavivEruZiv] background upload: resuming: 1/" + total + " parts already confirmed"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(sentClaims().empty()) << "the stored record and token were enough";
    const auto record = PersistedUploadState::load(directory);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->partSizeBytes, partSize);
    EXPECT_EQ(std::to_string(record->totalPartCount()), total);
    // One part from the earlier run and two from this one. The second of the two is included
    // because the token is cancelled only after its body has been answered.
    EXPECT_EQ(record->confirmedPartCount(), 3);
    expectNoTokenIn(printed);
}

TEST_F(LiveUploadRecovery, ACollectionTheServerNoLongerWaitsForIsRefusedBeforeAnythingIsSent) {
    // Changed on the server alone; the campaign and the session folder still treat the collection
    // as waiting, so the upload can learn of it only by asking.
    ASSERT_EQ(server.post("/_test/collection-status", {{"collection_id", id()}, {"status", "training_ready"}}), 200);

    const SettledRun settled = run();

    EXPECT_EQ(describe(settled.failure), "saved collection is no longer waiting for upload");
    // One claim was sent and no part was signed, so the refusal rests on the claim's answer.
    EXPECT_EQ(sentClaims().size(), 1u);
    EXPECT_TRUE(transports->sentTo("/sign-part").empty());
    EXPECT_EQ(settled.snapshot.failures.at(id()),
              UploadProblem::localData(UploadProblem::LocalData::Why::other,
                                       "saved collection is no longer waiting for upload"));
    // No record may be left behind, and the collection must not count as completed just because
    // the server is done with it.
    EXPECT_FALSE(PersistedUploadState::load(directory));
    EXPECT_TRUE(repository->value()->completedCollectionIDs.empty());
    expectNoTokenIn(settled.printed);
}

TEST_F(LiveUploadRecovery, TheServerResumesNoCollectionOfAnotherInvite) {
    // Another participant's campaign names this collection: the server hands
    // out a collection of their own, which the upload refuses.
    const std::string other = "other@strict.invalid";
    // The other participant needs an invite and a gaze profile of their own; the server then has
    // something to answer their claim with.
    ASSERT_EQ(server.post("/_test/invite", {{"email", other}, {"gaze_profile_id", "g-other"}, {"participant_no", 3}}),
              200);
    // Only the e-mail address changes: the campaign still lists this fixture's collection, so the
    // session remains queued and the claim is made in the other name.
    useCampaignOf(other);

    const SettledRun settled = run();

    // Ends just before the identifier of the collection the server handed out, which the test does
    // not know in advance.
    const std::string refusal = UploadRunnerError::describe(UploadRunnerError::SessionIdentityMismatch{
        "session folder " + id() +
        " does not belong to a collection of this participant: the recovery claim for it was answered with "
        "collection "});
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // check.
    EXPECT_EQ(describe(settled.failure).rfind(refusal, 0), 0u) << describe(settled.failure);
    const auto* local = std::get_if<UploadProblem::LocalData>(&settled.snapshot.failures.at(id()).value);
    ASSERT_NE(local, nullptr);
    // A recording of someone else is told apart from other local problems, such as the collection
    // in the previous test that was no longer waiting.
    EXPECT_EQ(local->why, UploadProblem::LocalData::Why::foreignRecording);
    EXPECT_TRUE(transports->sentTo("/sign-part").empty());
    EXPECT_FALSE(PersistedUploadState::load(directory));
}

// A recording judged failed on timing alone by an earlier policy: the video,
// its labels and the partial configuration, no config.json.
class LiveLegacyRecovery : public testing::Test {
protected:
    LiveLegacyRecovery() {
        guiTestApplication();
        environment[CollectionTokenStore::fileOverrideEnvironmentKey] = (folder.path / "token.json").string();
        options.controlPlane = "https://cp.strict.invalid";
        options.partSizeBytes = 16384;

        const std::string prefix = "profiles/" + profile + "/raw/" + id;
        // Enters the token and the collection into the plane, as if it had issued them earlier.
        // Profile, prefix and consent record must be the same here and in the session built below,
        // since both describe one collection.
        const ConsentPolicy policy = strict->withPlane([&](StrictControlPlane& plane) {
            plane.issued[token] = StrictControlPlane::Issued{profile, id, prefix};
            plane.sessions[id] = StrictControlPlane::Session{profile, prefix, StrictControlPlane::consentRecordID};
            return plane.policy;
        });
        session = AuthorizedCollectionSession(
            id, profile, prefix, policy,
            ConsentReference{StrictControlPlane::consentRecordID, policy.version(), policy.hash, "one_year_max",
                             "2026-07-28T00:31:00Z"},
            token);

        directory = FixtureSession::write(folder.path / "data" / "sessions" / id, frames, 30, 320, 240);
        // The fixture writes a finished recording. Taking away config.json and adding the partial
        // configuration turns it into one that still needs preparation.
        fs::remove(directory / "config.json");
        std::ofstream(directory / "config.partial.json")
            << SessionLifecycleFixtures::partialConfig(id, frames).dump();
        repository = std::make_unique<CampaignRepository>(
            folder.path / "data", std::make_shared<InMemoryCollectionCampaignStore>(CollectionCampaign(
                                      "legacy@strict.invalid", "l***@strict.invalid", profile, policy.version(),
                                      policy.hash, "one_year_max", {}, "", "", {id})));
        repository->load();
        lifecycle.apply(LifecycleEvent::showWorkspace());
    }

    SettledRun run() {
        return runUntilSettled(lifecycle, LiveUploadServices::live(options, *repository, [this] {
            // Unlike the other fixture, this one offers an authorization from the current run, so
            // the tests concern the preparation and not the recovery of a token.
            return std::optional<AuthorizedCollectionSession>(session);
        }, environment, std::make_shared<InProcessTransports>(strict)));
    }

    // Counts from the plane's own request log, so it covers whatever reached the plane during the
    // test.
    std::size_t signedParts() {
        return strict->withPlane([](StrictControlPlane& plane) {
            return static_cast<std::size_t>(std::count_if(plane.requestLog.begin(), plane.requestLog.end(),
                                                          [](const auto& request) {
                                                              return request.path.ends_with("/sign-part");
                                                          }));
        });
    }

    static constexpr int frames = 60;
    const std::string id = SessionLifecycleFixtures::collection(0x5e55);
    const std::string profile = "gp_legacy";
    const std::string token = "stc_legacy_1";
    std::shared_ptr<StrictControlPlaneTransport> strict = std::make_shared<StrictControlPlaneTransport>();
    TestFolder folder;
    ProcessEnvironment::Environment environment;
    OnboardingOptions options;
    // Optional because it can be built only in the constructor's body, after the plane has given
    // its policy.
    std::optional<AuthorizedCollectionSession> session;
    fs::path directory;
    std::unique_ptr<CampaignRepository> repository;
    LifecycleStore lifecycle;
};

TEST_F(LiveLegacyRecovery, IsPreparedAsALegacyRecordingBeforeItsUpload) {
    // Scanned separately before the run to show that the folder is queued as a legacy recovery;
    // otherwise a successful upload could have come by the ordinary road.
    const auto queued = UploadQueueScanner::snapshot(folder.path / "data", *repository->value()).pending;
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].collectionID, id);
    EXPECT_EQ(queued[0].source, QueuedCollectionSource::legacyRecovery);

    const SettledRun settled = run();

    EXPECT_EQ(describe(settled.failure), "");
    // The constructor removed this file, so finding it again shows that the preparation wrote it.
    std::ifstream written(directory / "config.json");
    ASSERT_TRUE(written) << "prepared before the upload";
    const auto config = nlohmann::json::parse(written);
    EXPECT_EQ(config.at("status"), "complete");
    // The fixture's even frame times pass the current timing gate.
    EXPECT_EQ(config.at("recovery").at("policy"), "capture-quality-2-percent-v2");
    EXPECT_EQ(PersistedUploadState::load(directory)->state, UploadState::trainingReady);
    EXPECT_EQ(repository->value()->completedCollectionIDs, (std::vector<std::string>{id}));
}

TEST_F(LiveLegacyRecovery, ARecordingWhoseVideoDoesNotMatchItsLabelsSendsNothing) {
    // One label row less than the video has frames: the scan, which reads no
    // video, still offers it; the preparation counts the frames and refuses.
    std::ifstream labels(directory / "labels.csv");
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(labels)), std::istreambuf_iterator<char>());
    labels.close();
    // The search starts before the final newline and finds the end of the row before the last. In
    // "a\nb\n", four characters long, it starts at index 2, finds the newline at 1 and erases from
    // 2, leaving "a\n".
    text.erase(text.rfind('\n', text.size() - 2) + 1);
    std::ofstream(directory / "labels.csv", std::ios::trunc) << text;
    // The partial configuration is lowered to 59 frames as well, so it agrees with the labels and
    // only the video, with 60, contradicts them.
    std::ofstream(directory / "config.partial.json", std::ios::trunc)
        << SessionLifecycleFixtures::partialConfig(id, frames - 1).dump();

    const SettledRun settled = run();

    EXPECT_EQ(describe(settled.failure), "the saved video and labels are not complete");
    // The refusal must come before any request to sign a part, and the checks below expect neither
    // a finished configuration nor an upload record in the folder.
    EXPECT_EQ(signedParts(), 0u);
    EXPECT_FALSE(fs::exists(directory / "config.json"));
    EXPECT_FALSE(PersistedUploadState::load(directory));
    EXPECT_EQ(settled.snapshot.failures.at(id),
              UploadProblem::localData(UploadProblem::LocalData::Why::other,
                                       "the saved video and labels are not complete"));
}

}  // namespace
