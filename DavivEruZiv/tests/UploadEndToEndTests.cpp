// The upload of a fixture session to the loopback control plane over real
// HTTP: the server checks every object's size and digest and the manifest's
// identity at completion, so an accepted completion means it holds exactly
// the bytes on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DavivEruZiv/tests/LoopbackControlPlaneProcess.h"
#include "DavivEruZiv/tests/LoopbackServerProgram.h"
#include "DivorCaptureEngine/FixtureSession.h"
#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UploadFailurePolicy.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

using S = UploadState;

// Counts the parts that reach the object store and can act just before one.
class CountingTransport final : public ControlPlaneTransport {
public:
    explicit CountingTransport(std::shared_ptr<ControlPlaneTransport> innerValue) : inner(std::move(innerValue)) {}

    HTTPResponse send(const HTTPRequest& request) override {
        // Only PUTs to the object store count. The other requests a run makes, such as signing,
        // completing and polling, pass through uncounted.
        if (request.method == "PUT" && request.url.find("/_store/") != std::string::npos) {
            ++storeParts;
            // The hook gets the number of the part about to be sent, counting from 1, and runs
            // before the request is forwarded. At number 4, three parts have gone through and the
            // fourth has not left yet.
            if (beforeStorePart) beforeStorePart(storeParts);
        }
        return inner->send(request);
    }

    std::shared_ptr<ControlPlaneTransport> inner;
    std::function<void(int)> beforeStorePart;
    int storeParts = 0;
};

// Each test gets its own server, collection and session folder. The members are initialized in the
// order they are declared, and that order matters: the session comes from the server, and the
// folder needs both the root and the session's collection ID.
class UploadEndToEnd : public testing::Test {
protected:
    UploadEndToEnd()
        : server(serverProgram()),
          session(server.authorizeNewCollection()),
          folder(FixtureSession::write(root.path / session.collectionID, 90, 30, 320, 240)) {
        // Parts this small let the short fixture video span several, which the resume test needs.
        options.partSizeBytes = 16384;
        options.pollIntervalSeconds = 0.01;
    }

    // Builds a new client and runner on every call, over the same folder and session. A second run
    // in a test therefore gets its progress from the folder and the server, not from the first
    // runner. The log callback holds this fixture, so a runner must not outlive it.
    UploadRunner runner(const std::shared_ptr<ControlPlaneTransport>& transport) {
        auto client = std::make_shared<ControlPlaneClient>(server.baseURL, transport, session.collectionToken, true);
        return UploadRunner(folder, session, client, CollectorBuildInfo::current(), HostFacts::currentMachine(),
                            options, [this](const std::string& line) { logs.push_back(line); });
    }
    std::shared_ptr<CountingTransport> counting() { return std::make_shared<CountingTransport>(server.transport()); }

    // Matches a whole line, not a part of one.
    bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }

    LoopbackControlPlaneProcess server;
    TestFolder root;
    AuthorizedCollectionSession session;
    std::filesystem::path folder;
    UploadRunner::Options options;
    std::vector<std::string> logs;
};

TEST_F(UploadEndToEnd, FixtureSessionReachesTrainingReady) {
    const auto transport = counting();
    const UploadOutcome outcome = runner(transport).run();

    EXPECT_EQ(outcome.state, S::trainingReady);
    EXPECT_EQ(outcome.stateHistory, (std::vector<S>{S::uploadPending, S::multipartUploading, S::manifestUploaded,
                                                    S::remoteVerified, S::trainingReady}));
    EXPECT_EQ(outcome.manifestObjectKey, session.objectPrefix + "/manifest.json");
    const auto record = PersistedUploadState::load(folder);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, S::trainingReady);
    EXPECT_EQ(record->confirmedPartCount(), record->totalPartCount());
    EXPECT_GT(record->objects[0].parts.size(), 1u) << "the video spans several parts";
    // The record's total leaves out the manifest, which is uploaded in parts of its own, so its
    // part count is worked out here and added.
    const auto manifestParts = UploadPlanner::partRanges(std::filesystem::file_size(folder / "manifest.json"),
                                                         options.partSizeBytes).size();
    EXPECT_EQ(outcome.uploadedPartsThisRun, record->totalPartCount() + static_cast<int>(manifestParts));
    // The transport counts each PUT, repeated ones included, so equality also shows that no part
    // was sent twice.
    EXPECT_EQ(transport->storeParts, outcome.uploadedPartsThisRun);
    EXPECT_EQ(record->manifestSHA256, FileDigest::sha256HexOfFile(folder / "manifest.json"));

    for (const auto& line : logs) {
        SCOPED_TRACE(line);
        // Neither the collection token nor the store address of a part may appear in a log line.
        EXPECT_EQ(line.find(*session.collectionToken), std::string::npos);
        EXPECT_EQ(line.find("/_store/"), std::string::npos);
    }
}

TEST_F(UploadEndToEnd, KilledUploadResumesWithOnlyTheUnconfirmedParts) {
    constexpr int confirmedBeforeKill = 3;
    // The child tells the parent through `held` that it stands just before
    // the part after the third, and then waits on `release`, which only the
    // parent writes to: the kill lands at that moment and no other, however
    // busy the machine. Should the parent die first, the child reads the end
    // of `release` and ends too.
    int held[2];
    int release[2];
    // Close-on-exec keeps these ends out of any program started later, where a leftover copy would
    // hold a pipe open and hide its end from the reader.
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child closes the ends it does not use. Had it kept its own copy of the write end of
    // `release`, it would never read the end of that pipe after the parent's death. It leaves
    // through _exit on every path, so the fixture copied by fork is not torn down a second time.
    if (child == 0) {
        ::close(held[0]);
        ::close(release[1]);
        const auto transport = counting();
        transport->beforeStorePart = [&](int part) {
            // Parts 1 to 3 pass; the hook stops at 4, which is counted but not forwarded.
            if (part != confirmedBeforeKill + 1) return;
            const char byte = 'h';
            if (::write(held[1], &byte, 1) != 1) ::_exit(2);
            char ignored = 0;
            // Only an interrupted read is repeated. A result of 0, the end of the pipe, falls
            // through to the exit.
            while (::read(release[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            ::_exit(3);
        };
        // An upload that finishes or throws before the fourth part ends the child without writing
        // to `held`, and the parent sees that as a read of 0.
        try {
            runner(transport).run();
        } catch (...) {
        }
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    char byte = 0;
    ssize_t got = 0;
    // The parent has closed its own write end, so this read returns 0 if the child ends early
    // instead of blocking forever.
    while ((got = ::read(held[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ::close(held[0]);
    // Without the byte the child is ending by itself, and its own exit status is wanted for the
    // failure message.
    if (got == 1) ::kill(child, SIGKILL);
    int status = 0;
    // The child is reaped before the assertions, so a failing one leaves no process behind.
    // `release` stays open until then, or the child could read its end and exit with 3 before the
    // signal lands.
    const pid_t reaped = ::waitpid(child, &status, 0);
    ::close(release[1]);
    ASSERT_EQ(reaped, child);
    ASSERT_EQ(got, 1) << "the uploading process ended by itself before part " << confirmedBeforeKill + 1
                      << (WIFEXITED(status) ? ", exit code " + std::to_string(WEXITSTATUS(status)) : std::string());
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::optional<PersistedUploadState> record = PersistedUploadState::load(folder);
    ASSERT_TRUE(record);
    // Each of the three parts was on record before the fourth was begun; the kill left no time to
    // save anything later.
    ASSERT_EQ(record->confirmedPartCount(), confirmedBeforeKill);
    const int total = record->totalPartCount();

    const auto transport = counting();
    const UploadOutcome outcome = runner(transport).run();
    EXPECT_TRUE(logged("resuming: " + std::to_string(confirmedBeforeKill) + "/" + std::to_string(total) +
                       " parts already confirmed"));
    const auto manifestParts = UploadPlanner::partRanges(std::filesystem::file_size(folder / "manifest.json"),
                                                         options.partSizeBytes).size();
    // With 10 parts in total and a manifest of one part, the second run sends 10 - 3 + 1 = 8.
    EXPECT_EQ(transport->storeParts, total - confirmedBeforeKill + static_cast<int>(manifestParts));
    EXPECT_EQ(outcome.state, S::trainingReady);
}

TEST_F(UploadEndToEnd, StatusThatStaysRemoteVerifiedEndsUnfinishedAndTheNextRunOnlyPolls) {
    ASSERT_EQ(server.post("/_test/collection-status",
                          {{"collection_id", session.collectionID}, {"status", "remote_verified"}}),
              200);
    // The status is pinned below training_ready, so the number of polls is what ends this run. It
    // returns an outcome and does not throw.
    options.pollAttempts = 3;
    const UploadOutcome outcome = runner(counting()).run();
    EXPECT_EQ(outcome.state, S::remoteVerified);
    EXPECT_EQ(outcome.serverStatus, "remote_verified");
    // Deleting the local raw data is already allowed at remoteVerified, before training_ready is
    // reached.
    EXPECT_TRUE(outcome.localRawDeletionAllowed());
    EXPECT_EQ(PersistedUploadState::load(folder)->state, S::remoteVerified);

    ASSERT_EQ(server.post("/_test/collection-status",
                          {{"collection_id", session.collectionID}, {"status", "training_ready"}}),
              200);
    const auto transport = counting();
    const UploadOutcome second = runner(transport).run();
    // Neither the objects nor the manifest are sent again.
    EXPECT_EQ(transport->storeParts, 0);
    // The history starts at the state saved by the first run, not at uploadPending.
    EXPECT_EQ(second.stateHistory, (std::vector<S>{S::remoteVerified, S::trainingReady}));
}

// One failure for the server to inject. The status is both what the server answers on that route
// and what the resulting error must carry.
struct InjectedFailure {
    const char* name;
    const char* route;
    int status;
    UploadFailureAction action;
};

// Without it the case's name would print as raw bytes, pointers included, and
// the test's name in CTest would change from build to build.
void PrintTo(const InjectedFailure& failure, std::ostream* out) { *out << failure.name; }

class UploadEndToEndFailures : public UploadEndToEnd, public testing::WithParamInterface<InjectedFailure> {};

TEST_P(UploadEndToEndFailures, AreClassifiedAndTheNextRunFinishes) {
    const InjectedFailure& failure = GetParam();
    // A count of 1 uses the failure up in the first run, so the second meets a working server.
    ASSERT_EQ(server.post("/_test/fail", {{"route", failure.route}, {"count", 1}, {"status", failure.status}}), 200);
    try {
        runner(counting()).run();
        FAIL() << "an injected " << failure.status << " did not end the run";
    } catch (const ControlPlaneError& error) {
        // The error holds one of several kinds; the pointer is null for any kind but a rejection,
        // so it is checked before use.
        const auto* rejected = std::get_if<ControlPlaneError::Rejected>(&error.value);
        ASSERT_NE(rejected, nullptr) << error.what();
        EXPECT_EQ(rejected->status, failure.status);
        EXPECT_EQ(UploadFailurePolicy::action(error), failure.action);
        EXPECT_EQ(std::string(error.what()).find(*session.collectionToken), std::string::npos);
    }
    // A new runner on the same folder must finish whichever action the failure called for, sign-in
    // included.
    EXPECT_EQ(runner(counting()).run().state, S::trainingReady);
}

// The routes cover signing a part, storing it, completing the upload and polling the status. The
// case names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Upload, UploadEndToEndFailures,
    testing::Values(InjectedFailure{"SignPartUnavailable", "sign-part", 503, UploadFailureAction::retryAutomatically},
                    InjectedFailure{"StoreTooManyRequests", "store-part", 429, UploadFailureAction::retryAutomatically},
                    InjectedFailure{"CompleteUnavailable", "complete", 503, UploadFailureAction::retryAutomatically},
                    InjectedFailure{"SignPartUnauthorized", "sign-part", 401, UploadFailureAction::requireSignIn},
                    InjectedFailure{"StatusForbidden", "status", 403, UploadFailureAction::requireSignIn}),
    [](const testing::TestParamInfo<InjectedFailure>& c) { return std::string(c.param.name); });

}  // namespace
