/*
 * Runs whole uploads against a FakeControlPlane, which stands in for both the server and the
 * store, and checks what was sent, what was logged and what stays on disk. Many tests make two
 * runs over one folder: the first is stopped or refused, and the second gets a new Harness with a
 * new server, whose counters show just what that run sent. The upload record in the folder is the
 * link between them. A run signs a part, sends it and records it, then goes on to the manifest,
 * the completion and the status polls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>

#include "DivorMacCore/Protocol/CollectionManifest.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Upload/SessionFolderLock.h"
#include "DivorMacCore/Upload/UploadFailurePolicy.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/Upload/UploadStateJournal.h"
#include "DivorMacCore/tests/HostileInput.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorMacCore/tests/UploadFixtures.h"

namespace {

using nlohmann::json;
using S = UploadState;
using UploadFixtures::FakeControlPlane;

// Holds what one run touches. A Harness starts with an unused server and no log lines, while its
// folder may already hold a record left by another. The runner's log callback keeps a pointer to
// the Harness, so a runner must not be used after its Harness is gone or moved. run() uses a
// temporary runner that has ended on return, which is why stoppedAfter can hand its Harness back.
struct Harness {
    explicit Harness(const std::filesystem::path& folderValue,
                     std::int64_t partSizeBytes = UploadPlanner::defaultPartSizeBytes)
        : folder(folderValue) {
        // No wait between status polls, or the tests that poll several times would sleep.
        options.pollIntervalSeconds = 0;
        options.partSizeBytes = partSizeBytes;
    }

    // Each call makes a new client on the same server, so the requests of several runs of one
    // Harness add up. The clock stands still at 1797000000 seconds, which is 2026-12-11T14:40:00Z,
    // the updatedAt that the first test expects.
    UploadRunner runner(AuthorizedCollectionSession session = UploadFixtures::authorized()) {
        auto client = std::make_shared<ControlPlaneClient>(FakeControlPlane::baseURL, server, UploadFixtures::token);
        return UploadRunner(folder, std::move(session), client, CollectorBuildInfo::current(),
                            HostFacts{"Debian 12", "ThinkPad"}, options,
                            [this](const std::string& line) { logs.push_back(line); },
                            [] { return DateText::Clock::time_point(std::chrono::seconds(1797000000)); });
    }
    UploadOutcome run() { return runner().run(); }

    // Compares whole lines, so the wording and the numbers of a message are part of what a test
    // checks.
    bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
    // Loads from the folder at each call, so a test sees what a later run would find and not what
    // the runner held in memory.
    std::optional<PersistedUploadState> record() const { return PersistedUploadState::load(folder); }

    std::filesystem::path folder;
    std::shared_ptr<FakeControlPlane> server = std::make_shared<FakeControlPlane>();
    UploadRunner::Options options;
    std::vector<std::string> logs;
};

// A run the drill stopped once it had confirmed `confirmedParts` parts, as a
// killed upload leaves its folder; the harness keeps that run's server and
// lines.
Harness stoppedAfter(const std::filesystem::path& folder, int confirmedParts,
                     std::int64_t partSizeBytes = UploadPlanner::defaultPartSizeBytes) {
    Harness stopped(folder, partSizeBytes);
    stopped.options.failAfterConfirmedParts = confirmedParts;
    // EXPECT and not ASSERT, because an ASSERT macro returns without a value and so cannot stand
    // in a function that returns a Harness.
    EXPECT_THROW(stopped.run(), UploadRunnerError);
    return stopped;
}

template <typename Case, typename Error>
void expectCase(const Error& error, const Case& expected) {
    // The pointer is null when the error holds another case. The ASSERT then prints the error's
    // text and leaves before the pointer is read.
    const auto* actual = std::get_if<Case>(&error.value);
    ASSERT_NE(actual, nullptr) << error.what();
    EXPECT_EQ(*actual, expected);
}

TEST(UploadRunner, FreshSessionReachesTrainingReadyWithByteIdenticalObjects) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    Harness harness(folder);

    const UploadOutcome outcome = harness.run();

    EXPECT_EQ(outcome.state, S::trainingReady);
    EXPECT_EQ(outcome.stateHistory, (std::vector<S>{S::uploadPending, S::multipartUploading, S::manifestUploaded,
                                                    S::remoteVerified, S::trainingReady}));
    // Three data files of one part each, plus the manifest. The manifest is counted here but is
    // not among the objects of the completion below.
    EXPECT_EQ(outcome.uploadedPartsThisRun, 4);
    EXPECT_EQ(outcome.collectionID, UploadFixtures::collectionID);
    EXPECT_EQ(outcome.serverStatus, "training_ready");
    EXPECT_EQ(outcome.manifestObjectKey, UploadFixtures::objectPrefix + "/manifest.json");
    EXPECT_TRUE(outcome.localRawDeletionAllowed());
    for (const std::string name : {"video.mp4", "labels.csv", "config.json", "manifest.json"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(harness.server->object(UploadFixtures::objectPrefix + "/" + name),
                  UploadFixtures::readFile(folder / name));
    }

    const auto manifest = CollectionManifest::decode(UploadFixtures::readFile(folder / "manifest.json"));
    EXPECT_EQ(manifest.sessionID, UploadFixtures::collectionID);
    EXPECT_EQ(manifest.host.osVersion, "Debian 12");
    EXPECT_EQ(manifest.host.displayName, "eDP-1") << "display facts come from the session's configuration";
    ASSERT_EQ(manifest.files.size(), 3u);
    EXPECT_EQ(manifest.files[0].sha256, FileDigest::sha256Hex("VIDEO-BYTES"));
    EXPECT_EQ(manifest.completion.videoFrames, 3);

    const json& complete = harness.server->completeBodies.at(0);
    EXPECT_EQ(complete["manifest_object_key"], outcome.manifestObjectKey);
    EXPECT_EQ(complete["schema_version"], "collection-manifest-1");
    EXPECT_EQ(complete["objects"].size(), 3u) << "the manifest travels as its key only";
    // The ETag goes back with its quotation marks, which are part of its value in HTTP.
    EXPECT_EQ(complete["objects"][0]["parts"][0]["etag"], "\"etag-1\"");

    const auto stored = harness.record();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, S::trainingReady);
    EXPECT_EQ(stored->serverStatus, "training_ready");
    // The digest ties the record to the very manifest that lies in the folder, which is also the
    // one compared with the store above.
    EXPECT_EQ(stored->manifestSHA256, FileDigest::sha256Hex(UploadFixtures::readFile(folder / "manifest.json")));
    EXPECT_EQ(stored->updatedAt, "2026-12-11T14:40:00Z");
    EXPECT_TRUE(harness.logged("uploaded video.mp4 part 1/1"));
    EXPECT_TRUE(harness.logged("server verified the upload: remote_verified"));
    EXPECT_TRUE(harness.logged("server quality check passed: training_ready"));
    EXPECT_TRUE(harness.logged("uploaded manifest.json (" +
                               std::to_string(std::filesystem::file_size(folder / "manifest.json")) + " bytes)"));
    // A fixture without a release build or camera facts still uploads; the gaps are logged.
    EXPECT_EQ(std::count_if(harness.logs.begin(), harness.logs.end(),
                            [](const std::string& line) { return line.starts_with("manifest self-check issues: "); }),
              manifest.validate().empty() ? 0 : 1);
}

TEST(UploadRunner, InterruptedRunResumesWithOnlyTheUnconfirmedParts) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path, std::string(10, 'v'));
    Harness harness(folder);
    harness.options.partSizeBytes = 4;  // video in 3 parts, labels in 5, config in many
    // The run stops inside the video: parts 1 and 2 are confirmed, and part 3 with the last two
    // bytes is not.
    harness.options.failAfterConfirmedParts = 2;

    try {
        harness.run();
        FAIL() << "the drill did not stop the run";
    } catch (const UploadRunnerError& error) {
        expectCase(error, UploadRunnerError::InterruptedForTesting{});
    }
    auto stored = harness.record();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, S::multipartUploading);
    EXPECT_EQ(stored->confirmedPartCount(), 2);
    const int total = stored->totalPartCount();

    // This server has never seen the first two parts, so what the run knows of them can only come
    // from the folder.
    Harness rerun(folder, 4);
    const UploadOutcome outcome = rerun.run();
    EXPECT_TRUE(rerun.logged("resuming: 2/" + std::to_string(total) + " parts already confirmed"));
    EXPECT_EQ(outcome.state, S::trainingReady);
    EXPECT_EQ(rerun.server->partBodies.front(), std::make_pair(UploadFixtures::objectPrefix + "/video.mp4",
                                                               std::int64_t{3}));
    EXPECT_EQ(outcome.uploadedPartsThisRun, rerun.server->partUploads());
    // The manifest is cut into parts of 4 bytes too, and its length is not fixed in the test, so
    // the number of its parts is planned here. The prefix "p" does not matter, as only the count
    // is used. The data files account for total - 2.
    const auto manifestParts = PersistedObject(UploadPlanner::planObject(folder, "manifest.json", "p", 4)).parts.size();
    EXPECT_EQ(rerun.server->partUploads(), total - 2 + static_cast<int>(manifestParts));
    // The ETags of the first run's parts still reach the completion.
    EXPECT_EQ(rerun.server->completeBodies.at(0)["objects"][0]["parts"][0]["etag"], "\"etag-1\"");
}

TEST(UploadRunner, AChangedFileStartsOverInThePartSizeTheServerHoldsItsPartsIn) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path, std::string(10, 'v'));
    stoppedAfter(folder, 1, 4);

    // The run asks for 5 bytes but must stay with 4, even though it starts over. In parts of 4,
    // each part number covers the same stretch as before, so what is sent again takes the place of
    // what the server already holds.
    Harness rerun(folder, 5);
    // The new text is longer, so the file needs no fewer parts than before. A file that now needs
    // fewer is refused instead, which another test covers.
    UploadFixtures::writeFile(folder / "labels.csv", "other labels, longer than before");
    EXPECT_EQ(rerun.run().state, S::trainingReady);
    EXPECT_TRUE(rerun.logged("previous upload state does not describe the files on disk; starting over"));
    EXPECT_EQ(rerun.server->partBodies.front().second, 1) << "every part is sent again";
    EXPECT_EQ(rerun.record()->partSizeBytes, 4) << "each part the server holds is replaced by its number";
}

// A later run asks for another part size than the one the upload began with,
// from the command line or a changed setting.
struct LaterPartSize {
    const char* name;
    std::int64_t requested;
};
void PrintTo(const LaterPartSize& c, std::ostream* out) { *out << c.name; }

class ResumeAtAnotherPartSize : public testing::TestWithParam<LaterPartSize> {};

// The video of 10 bytes has 3 parts at 4 bytes, but 2 at 5 bytes, 1 at the default and 10 at 1
// byte. Part 3 starts at offset 8 only in the first of these layouts, so parts confirmed in it
// cannot be combined with parts cut to another size.
TEST_P(ResumeAtAnotherPartSize, GoesOnInTheRecordsPartSizeWithOnlyTheUnconfirmedParts) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path, std::string(10, 'v'));
    const Harness first = stoppedAfter(folder, 2, 4);
    const int total = first.record()->totalPartCount();

    Harness rerun(folder, GetParam().requested);
    EXPECT_EQ(rerun.run().state, S::trainingReady);
    EXPECT_TRUE(rerun.logged("resuming: 2/" + std::to_string(total) + " parts already confirmed"));
    EXPECT_TRUE(rerun.logged("resuming in the parts of 4 bytes this upload began with, not the " +
                             std::to_string(GetParam().requested) + " asked for now"));
    EXPECT_EQ(rerun.server->partBodies.front(),
              std::make_pair(UploadFixtures::objectPrefix + "/video.mp4", std::int64_t{3}));
    EXPECT_EQ(rerun.record()->partSizeBytes, 4);
    // Every data part of the completion in the first run's layout.
    const json& objects = rerun.server->completeBodies.at(0)["objects"];
    // Three parts show the layout of 4 bytes. The ETag of the first one was issued in the stopped
    // run, since this run began with part 3.
    EXPECT_EQ(objects[0]["parts"].size(), 3u);
    EXPECT_EQ(objects[0]["parts"][0]["etag"], "\"etag-1\"");
}

INSTANTIATE_TEST_SUITE_P(UploadRunner, ResumeAtAnotherPartSize,
                         testing::Values(LaterPartSize{"Larger", 5}, LaterPartSize{"TheDefault",
                                                                                    UploadPlanner::defaultPartSizeBytes},
                                         LaterPartSize{"Smaller", 1}),
                         [](const testing::TestParamInfo<LaterPartSize>& c) { return std::string(c.param.name); });

TEST(UploadRunner, AFileNowInFewerPartsThanTheServerHoldsIsRefusedBeforeAnyRequest) {
    // The server would complete the object with the old file's last parts
    // behind the new bytes and refuse the completion at every retry.
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path, std::string(10, 'v'));
    // Two of the video's three parts are confirmed at this point, both beyond what the 3 bytes
    // written next could replace one for one.
    stoppedAfter(folder, 2, 4);

    UploadFixtures::writeFile(folder / "video.mp4", "vvv");
    Harness rerun(folder, 4);
    try {
        rerun.run();
        FAIL() << "uploaded";
    } catch (const UploadRunnerError& error) {
        // The payload names the file, the 3 parts its 10 bytes were cut into and the 1 part that
        // its 3 bytes need now.
        expectCase(error, UploadRunnerError::ChangedAfterPartsWereSent{"video.mp4", 3, 1});
    }
    EXPECT_TRUE(rerun.server->requests.empty());
    EXPECT_EQ(rerun.record()->confirmedPartCount(), 2) << "the record stands as it was";
}

TEST(UploadRunner, APartSizeThatWouldMakeTooManyPartsIsRaisedAndTheUploadResumesInIt) {
    TestFolder root;
    // In parts of 1 byte the video alone has 25000 parts, and parts of 2 would still leave 12500,
    // so the size has to rise to 3 or more.
    const auto folder = UploadFixtures::makeSession(root.path, std::string(25000, 'v'));
    const std::vector<std::uint64_t> sizes = UploadPlanner::dataFileSizes(folder);
    const std::int64_t raised = UploadPlanner::partSizeWithinPartCount(sizes, 1);
    // If nothing were raised, the rest of the test would pass through the ordinary path and show
    // nothing about raising.
    ASSERT_GT(raised, 1);
    const auto total = static_cast<int>(UploadPlanner::partCount(sizes, raised));
    const Harness harness = stoppedAfter(folder, 2, 1);
    EXPECT_TRUE(harness.logged("parts of 1 bytes would cut this session into " +
                               std::to_string(UploadPlanner::partCount(sizes, 1)) +
                               " parts, more than the 10000 an upload may have; sending parts of " +
                               std::to_string(raised) + " bytes"));
    const auto stored = harness.record();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->partSizeBytes, raised);
    EXPECT_EQ(stored->totalPartCount(), total);
    EXPECT_LE(total, UploadPlanner::maximumPartCount);
    EXPECT_EQ(stored->confirmedPartCount(), 2);
    // The server holds two parts of the raised size, so the bytes sent follow that size and not
    // the 1 byte asked for.
    EXPECT_EQ(harness.server->object(UploadFixtures::objectPrefix + "/video.mp4"),
              std::string(2 * static_cast<std::size_t>(raised), 'v'));

    // The same request gives the same parts: the next run goes on from them.
    const Harness rerun = stoppedAfter(folder, 1, 1);
    EXPECT_TRUE(rerun.logged("resuming: 2/" + std::to_string(total) + " parts already confirmed"));
    EXPECT_EQ(rerun.server->partBodies,
              (std::vector<std::pair<std::string, std::int64_t>>{{UploadFixtures::objectPrefix + "/video.mp4", 3}}));
    EXPECT_EQ(rerun.record()->confirmedPartCount(), 3);
}

TEST(UploadRunner, ConfirmedPartsLeaveTheRecordAsTheRunWroteItBeforeTheFirstPart) {
    TestFolder root;
    // 40 bytes make 10 parts; the labels and the configuration, also in parts of 4, have to bring
    // the total above 50.
    const auto folder = UploadFixtures::makeSession(root.path, std::string(40, 'v'));
    Harness harness(folder, 4);
    // The record's file (its inode: every whole write is a new file) at the
    // signing of each data part.
    std::set<ino_t> recordsSeen;
    int dataParts = 0;
    // The hook sees a request before the server answers it. Returning nullopt lets
    // FakeControlPlane reply as usual, so this one only watches.
    harness.server->intercept = [&](const HTTPRequest& request) -> std::optional<HTTPResponse> {
        // The manifest follows once the data parts are done and the run has moved on, so its
        // signings are left out of the count.
        if (request.url.ends_with("/sign-part") &&
            json::parse(*request.body)["object_key"] != UploadFixtures::objectPrefix + "/manifest.json") {
            // The word struct is needed because stat is also the name of the function called on
            // the next line.
            struct stat status {};
            EXPECT_EQ(::stat(PersistedUploadState::url(folder).c_str(), &status), 0);
            recordsSeen.insert(status.st_ino);
            ++dataParts;
        }
        return std::nullopt;
    };

    EXPECT_EQ(harness.run().state, S::trainingReady);
    // A set with one entry would also result from a single signing, so the check after this one
    // needs many parts to mean anything.
    ASSERT_GT(dataParts, 50);
    EXPECT_EQ(recordsSeen.size(), 1u) << "the record was written whole again between data parts";
    const auto stored = harness.record();
    // confirmedPartCount covers the data parts alone: it equals dataParts, which leaves the
    // manifest's parts out.
    EXPECT_EQ(stored->confirmedPartCount(), dataParts);
    EXPECT_FALSE(std::filesystem::exists(UploadStateJournal::url(folder))) << "the finished record holds every part";
}

TEST(UploadRunner, AnETagLongerThanTheRecordKeepsIsRefusedBeforeItIsRecorded) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    Harness harness(folder);
    harness.server->intercept = [](const HTTPRequest& request) -> std::optional<HTTPResponse> {
        // Requests to the control plane pass through, so signing works as usual and only the
        // store's answer is replaced.
        if (!request.url.starts_with("https://store.test/")) return std::nullopt;
        // One byte over the limit, the shortest ETag that has to be refused. The status is 200, so
        // the length alone makes the answer unusable.
        return HTTPResponse(200, {{"ETag", std::string(PersistedPart::maximumETagBytes + 1, 'e')}}, "");
    };
    try {
        harness.run();
        FAIL() << "an over-long ETag was taken";
    } catch (const ControlPlaneError& error) {
        EXPECT_TRUE(std::holds_alternative<ControlPlaneError::MalformedResponse>(error.value)) << error.what();
    }
    EXPECT_EQ(harness.record()->confirmedPartCount(), 0);
}

TEST(UploadRunner, RecordOfAnotherCollectionOrConsentIsNeverResumed) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    const Harness first = stoppedAfter(folder, 1);
    auto stored = *first.record();
    // The files and the part layout stay as they were. The consent record ID is the only
    // difference, and it must be enough to start over.
    stored.consent.consentRecordID = "cr_other";
    stored.save(folder);

    Harness rerun(folder);
    rerun.run();
    EXPECT_TRUE(rerun.logged("previous upload state does not describe the files on disk; starting over"));
    // Three data parts and the manifest. A run that resumed would have sent 3, because one part
    // was already confirmed.
    EXPECT_EQ(rerun.server->partUploads(), 4);
    EXPECT_EQ(rerun.record()->consent.consentRecordID, "cr_1");
}

TEST(UploadRunner, PollsThatRunOutEndAtRemoteVerifiedAndTheNextRunOnlyPolls) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    Harness harness(folder);
    harness.options.pollAttempts = 3;
    // Three polls use up the budget. The "failed" in the middle does not end the polling, and
    // running out is an ordinary outcome without an exception, so the session waits at
    // remoteVerified for a later run.
    harness.server->statuses = {"processing", "failed", "processing"};
    harness.server->completionIssues = {"completion issue"};

    const UploadOutcome outcome = harness.run();
    EXPECT_EQ(outcome.state, S::remoteVerified);
    EXPECT_EQ(outcome.serverStatus, "processing");
    // The issue came with the answer to the completion and is still in the outcome after the three
    // polls.
    EXPECT_EQ(outcome.serverIssues, std::vector<std::string>{"completion issue"});
    EXPECT_FALSE(outcome.localRawDeletionAllowed()) << "a status that is no upload state allows nothing";
    EXPECT_EQ(harness.server->statusPolls, 3u) << "a failed poll is polled again";
    EXPECT_EQ(harness.record()->state, S::remoteVerified);
    EXPECT_EQ(harness.record()->serverStatus, "processing");

    // The record puts this run at remoteVerified, so no part and no completion is sent. Its
    // history starts with the state it found and not with uploadPending.
    Harness rerun(folder);
    rerun.options.pollAttempts = 0;
    rerun.server->statuses = {"training_ready"};
    const UploadOutcome second = rerun.run();
    EXPECT_EQ(rerun.server->partUploads(), 0);
    EXPECT_EQ(rerun.server->requestCount("POST", "/complete"), 0);
    EXPECT_EQ(rerun.server->statusPolls, 1u) << "a budget below one still polls once";
    EXPECT_EQ(second.state, S::trainingReady);
    EXPECT_EQ(second.stateHistory, (std::vector<S>{S::remoteVerified, S::trainingReady}));
}

TEST(UploadRunner, CompletionAnsweringTrainingReadyStillPassesRemoteVerified) {
    TestFolder root;
    Harness harness(UploadFixtures::makeSession(root.path));
    // The completion already answers with the final status. The run still enters remoteVerified
    // first and asks for the status once more, so the order of states is the same as in an
    // ordinary run.
    harness.server->completionStatus = "training_ready";
    const UploadOutcome outcome = harness.run();
    EXPECT_EQ(outcome.stateHistory, (std::vector<S>{S::uploadPending, S::multipartUploading, S::manifestUploaded,
                                                    S::remoteVerified, S::trainingReady}));
    EXPECT_EQ(harness.server->statusPolls, 1u);
}

TEST(UploadRunner, UnexpectedCompletionStatusFailsAndTheNextRunCompletesAgain) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    Harness harness(folder);
    harness.server->completionStatus = "rejected";
    try {
        harness.run();
        FAIL();
    } catch (const UploadRunnerError& error) {
        expectCase(error, UploadRunnerError::UnexpectedServerStatus{"remote_verified", "rejected"});
        EXPECT_EQ(std::string(error.what()), "服务端返回的状态是 rejected，预期 remote_verified");
    }
    // manifestUploaded is recorded before the completion is asked for, so a refused completion
    // leaves the record there and the next run has only the completion and the polls to do.
    EXPECT_EQ(harness.record()->state, S::manifestUploaded);

    Harness rerun(folder);
    const UploadOutcome outcome = rerun.run();
    EXPECT_EQ(outcome.state, S::trainingReady);
    EXPECT_EQ(rerun.server->partUploads(), 0) << "the stored manifest is not sent again";
    EXPECT_EQ(rerun.server->completeBodies.size(), 1u);
}

TEST(UploadRunner, FinishedSessionAnswersFromItsRecordEvenWithoutItsVideoOrTheServer) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    Harness first(folder);
    first.run();
    std::filesystem::remove(folder / "video.mp4");  // local data cleaned up after verification

    // A finished record has to be used before the files are looked at, since planning this folder
    // would fail with a missing video.
    Harness offline(folder);
    offline.server->intercept = [](const HTTPRequest&) -> std::optional<HTTPResponse> {
        // A status request that cannot reach the server must not fail a finished session; the
        // outcome takes the status from the record instead.
        throw ControlPlaneError(ControlPlaneError::Transport{"offline"});
    };
    const UploadOutcome outcome = offline.run();
    EXPECT_EQ(outcome.state, S::trainingReady);
    EXPECT_EQ(outcome.stateHistory, std::vector<S>{S::trainingReady});
    EXPECT_EQ(outcome.serverStatus, "training_ready");
    EXPECT_EQ(outcome.uploadedPartsThisRun, 0);
    EXPECT_TRUE(offline.logged("session already finished; server status = training_ready"));

    Harness online(folder);
    // When the server can be reached, its current status replaces the recorded one in the outcome.
    // That single status request is all the run sends.
    online.server->statuses = {"archived"};
    EXPECT_EQ(online.run().serverStatus, "archived");
    EXPECT_EQ(online.server->requests.size(), 1u);
}

TEST(UploadRunner, ServerStatusCannotForgeALogLine) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    Harness(folder).run();

    Harness forged(folder);
    // The status carries a line break and terminal colour codes around text shaped like a log line
    // of its own.
    forged.server->statuses = {"archived\n\x1b[31m[DavivEruZiv] operation failed at upload: X\x1b[0m"};
    // The outcome keeps the status as received: "archived" and the line break are its first 9
    // characters. Only the log shows the control characters as visible escapes, which keeps the
    // message on one line.
    EXPECT_EQ(forged.run().serverStatus.substr(0, 9), "archived\n");
    EXPECT_TRUE(forged.logged("session already finished; server status = archived\\n\\x1b[31m[DavivEruZiv] "
                              "operation failed at upload: X\\x1b[0m"));
    for (const std::string& line : forged.logs) {
        EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    }
}

TEST(UploadRunner, EmptyFileIsSentAsOneEmptyPart) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path, "VIDEO", "");
    Harness harness(folder);
    harness.run();
    const auto key = UploadFixtures::objectPrefix + "/labels.csv";
    // Parts are stored under object key and part number. The ASSERT comes first because at() would
    // throw for a part that was never sent, and an absent part is not the same as an empty one.
    ASSERT_EQ(harness.server->stored.count({key, 1}), 1u);
    EXPECT_EQ(harness.server->stored.at({key, 1}), "");
}

TEST(UploadRunner, SessionOfAnotherIdentityIsRefusedBeforeAnyPartLeaves) {
    struct Case {
        const char* name;
        json config;
        std::string objectPrefix;
        UploadRunnerError::Case expected;
    };
    json badTask = UploadFixtures::sessionConfig();
    badTask["task"] = {{"session_code", "S9"}};
    // Each row breaks one thing: the session_id in the configuration, the object prefix, the task
    // record or the JSON itself. The expected value is the full error case, so the text inside it
    // has to match too.
    const std::vector<Case> cases = {
        {"session id of another collection", UploadFixtures::sessionConfig("col_ffffffffffffffff"),
         UploadFixtures::objectPrefix,
         UploadRunnerError::SessionIdentityMismatch{"manifest session_id is col_ffffffffffffffff but the collection is " +
                                                    UploadFixtures::collectionID}},
        {"object prefix of another session", UploadFixtures::sessionConfig(), "raw/stage1/col_ffffffffffffffff",
         UploadRunnerError::SessionIdentityMismatch{"object prefix names session col_ffffffffffffffff but the "
                                                    "collection is " + UploadFixtures::collectionID}},
        {"task that is no task", badTask, UploadFixtures::objectPrefix,
         UploadRunnerError::UnreadableSessionConfig{"task record does not match the formal-v4 contract"}},
        {"configuration that is not JSON", nullptr, UploadFixtures::objectPrefix,
         UploadRunnerError::UnreadableSessionConfig{"config.json is not JSON"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        TestFolder root;
        const auto folder = UploadFixtures::makeSession(root.path, "VIDEO", "labels", entry.config);
        // A null configuration is the table's sign for unreadable text. The file is then
        // overwritten with JSON that breaks off after its first key.
        if (entry.config.is_null()) UploadFixtures::writeFile(folder / "config.json", "{\"session_id\": ");
        Harness harness(folder);
        auto session = UploadFixtures::authorized();
        session.objectPrefix = entry.objectPrefix;
        try {
            harness.runner(session).run();
            FAIL() << "uploaded a session of another identity";
        } catch (const UploadRunnerError& error) {
            EXPECT_EQ(error.value, entry.expected);
        }
        // The refusal has to come before the first request and before either file is written, so a
        // corrected session would start without a record or a manifest left from this attempt.
        EXPECT_TRUE(harness.server->requests.empty());
        EXPECT_FALSE(std::filesystem::exists(PersistedUploadState::url(folder)));
        EXPECT_FALSE(std::filesystem::exists(folder / "manifest.json"));
    }
}

// A session's configuration is outside input too: a task with a deeply nested
// extra member is refused as unreadable, before anything is sent.
TEST(UploadRunner, ConfigurationNestedTooDeeplyIsRefusedBeforeAnyPartLeaves) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    // The nested arrays go into a task, and that task into an otherwise ordinary configuration, so
    // the depth sits inside a member that the run has to read.
    const std::string task = HostileInput::withMember(R"({"session_code":"S1"})", "extra", HostileInput::nestedArrays());
    UploadFixtures::writeFile(folder / "config.json",
                              HostileInput::withMember(UploadFixtures::sessionConfig().dump(), "task", task));
    Harness harness(folder);
    try {
        harness.run();
        FAIL() << "uploaded";
    } catch (const UploadRunnerError& error) {
        // Nesting that is too deep is reported with the same words as broken JSON, not with the
        // message for a task that does not match its contract.
        EXPECT_EQ(error.value,
                  UploadRunnerError::Case(UploadRunnerError::UnreadableSessionConfig{"config.json is not JSON"}));
    }
    EXPECT_TRUE(harness.server->requests.empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "manifest.json"));
}

TEST(UploadRunner, RecordPastThePartsWithUnconfirmedPartsStartsOver) {
    for (const S stuck : {S::manifestUploaded, S::remoteVerified}) {
        SCOPED_TRACE(rawValue(stuck));
        TestFolder root;
        const auto folder = UploadFixtures::makeSession(root.path);
        const Harness first = stoppedAfter(folder, 1);
        auto stored = *first.record();
        // The altered record claims a state beyond the data parts although only one of the three
        // is confirmed. Going on from that state would ask for a completion without the other two.
        stored.state = stuck;
        stored.manifestObjectKey = UploadFixtures::objectPrefix + "/manifest.json";
        stored.save(folder);

        // The first round starts over and finishes. The second finds the finished record it left,
        // which shows that the session is no longer stuck.
        for (int run = 0; run < 2; ++run) {
            Harness rerun(folder);
            EXPECT_EQ(rerun.run().state, S::trainingReady);
        }
    }
}

TEST(UploadRunner, FailedRecordIsTakenUpWhereItStood) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    const Harness first = stoppedAfter(folder, 1);
    auto stored = *first.record();
    // Only the state changes; the confirmed part stays in the record.
    stored.state = S::failed;
    stored.save(folder);

    Harness rerun(folder);
    const auto outcome = rerun.run();
    // The run goes back to uploadPending instead of carrying failed into its history. It sends 3
    // parts, the two data parts still open and the manifest.
    EXPECT_EQ(outcome.stateHistory.front(), S::uploadPending);
    EXPECT_EQ(outcome.state, S::trainingReady);
    EXPECT_EQ(rerun.server->partUploads(), 3);
}

TEST(UploadRunner, CancelledTokenStopsBeforeAnythingIsReadOrSent) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    Harness harness(folder);
    harness.options.cancellation = std::make_shared<UploadCancellationToken>();
    // Cancelled before the run begins, so not even an upload record may appear in the folder.
    harness.options.cancellation->cancel();
    try {
        harness.run();
        FAIL();
    } catch (const UploadRunnerError& error) {
        expectCase(error, UploadRunnerError::Cancelled{});
        EXPECT_EQ(std::string(error.what()), "background upload paused for collection");
    }
    EXPECT_TRUE(harness.server->requests.empty());
    EXPECT_FALSE(std::filesystem::exists(PersistedUploadState::url(folder)));
}

TEST(UploadRunner, CancellingBetweenPartsKeepsEveryConfirmedPart) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    Harness harness(folder);
    harness.options.cancellation = std::make_shared<UploadCancellationToken>();
    auto token = harness.options.cancellation;
    // Cancelled while the second part is on its way: that part still counts.
    harness.server->intercept = [token, &harness](const HTTPRequest& request) -> std::optional<HTTPResponse> {
        // partBodies holds one entry once the first part has arrived, so this matches the second
        // PUT. The hook cancels and still lets the request through. The run stops only after that
        // part is confirmed, which gives 2.
        if (request.method == "PUT" && harness.server->partBodies.size() == 1) token->cancel();
        return std::nullopt;
    };
    EXPECT_THROW(harness.run(), UploadRunnerError);
    EXPECT_EQ(harness.record()->confirmedPartCount(), 2);
}

TEST(UploadRunner, SecondUploadOfTheSameFolderIsRefused) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    // The lock is kept in a variable for the whole test, so the folder is still taken when the run
    // starts. The second attempt fails although it comes from the same process, so two runs within
    // one program exclude each other too.
    const auto held = SessionFolderLock::tryAcquire(folder);
    ASSERT_TRUE(held);
    EXPECT_FALSE(SessionFolderLock::tryAcquire(folder));

    Harness harness(folder);
    try {
        harness.run();
        FAIL();
    } catch (const UploadRunnerError& error) {
        expectCase(error, UploadRunnerError::SessionBusy{folder.string()});
        // A busy folder is classed as something to try again without asking anyone, unlike
        // refusals that need a new sign-in.
        EXPECT_EQ(UploadFailurePolicy::action(error), UploadFailureAction::retryAutomatically);
    }
    EXPECT_TRUE(harness.server->requests.empty());
}

TEST(UploadRunner, MissingFolderAndBrokenPolicyFailFirst) {
    TestFolder root;
    Harness missing(root.path / "absent");
    try {
        missing.run();
        FAIL();
    } catch (const UploadRunnerError& error) {
        EXPECT_EQ(std::string(error.what()), "找不到 session 目录：" + (root.path / "absent").string());
    }

    const auto folder = UploadFixtures::makeSession(root.path);
    Harness tampered(folder);
    // Each refusal alters its own copy of the authorized session, so the two faults do not mix. A
    // changed purpose in the policy body is enough for a ConsentError, and so is an empty consent
    // record ID.
    auto session = UploadFixtures::authorized();
    session.policy.body.purpose = "something else";
    EXPECT_THROW(tampered.runner(session).run(), ConsentError);
    auto noConsent = UploadFixtures::authorized();
    noConsent.consent.consentRecordID = "";
    EXPECT_THROW(tampered.runner(noConsent).run(), ConsentError);
    // Both refused runs used this Harness, so one empty request list speaks for both.
    EXPECT_TRUE(tampered.server->requests.empty());
}

// route is a piece of text looked for in the URL. It picks out either the signing requests or
// those that go to the store.
struct RefusalCase {
    const char* name;
    int status;
    const char* route;
    UploadFailureAction action;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const RefusalCase& testCase, std::ostream* out) { *out << testCase.name; }

class UploadRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(UploadRefusals, EndTheRunWithAClassifiedErrorAndKeepConfirmedParts) {
    const RefusalCase& param = GetParam();
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    Harness harness(folder);
    int seen = 0;
    harness.server->intercept = [&](const HTTPRequest& request) -> std::optional<HTTPResponse> {
        // seen grows only for matching requests, because || stops at the first true operand. The
        // first match passes, and the second and later ones are refused, so whichever route is
        // chosen, one part is confirmed before the run ends.
        if (request.url.find(param.route) == std::string::npos || ++seen < 2) return std::nullopt;
        // A store that quotes the signed address back must not leak it either.
        return HTTPResponse(param.status, {}, "{\"error\":\"refused " + request.url + "\"}");
    };
    try {
        harness.run();
        FAIL() << "a refused request did not end the run";
    } catch (const ControlPlaneError& error) {
        const auto* rejected = std::get_if<ControlPlaneError::Rejected>(&error.value);
        ASSERT_NE(rejected, nullptr) << error.what();
        EXPECT_EQ(rejected->status, param.status);
        EXPECT_EQ(UploadFailurePolicy::action(error), param.action);
        EXPECT_EQ(std::string(error.what()).find(UploadFixtures::signature), std::string::npos);
    }
    EXPECT_EQ(harness.record()->confirmedPartCount(), 1);

    // The new server refuses nothing. Of the 4 parts, the manifest included, one is already
    // confirmed, which leaves 3.
    Harness rerun(folder);
    EXPECT_EQ(rerun.run().state, S::trainingReady);
    EXPECT_EQ(rerun.server->partUploads(), 3);
}

// 429 and 503 can pass with time and are retried. 401 and 403 call for a new sign-in, and a 403
// from the store is treated the same way as one from the control plane.
INSTANTIATE_TEST_SUITE_P(
    UploadRunner, UploadRefusals,
    testing::Values(
        RefusalCase{"SignPartUnavailable", 503, "/sign-part", UploadFailureAction::retryAutomatically},
        RefusalCase{"SignPartTooManyRequests", 429, "/sign-part", UploadFailureAction::retryAutomatically},
        RefusalCase{"SignPartUnauthorized", 401, "/sign-part", UploadFailureAction::requireSignIn},
        RefusalCase{"SignPartForbidden", 403, "/sign-part", UploadFailureAction::requireSignIn},
        RefusalCase{"StoreUnavailable", 503, "store.test", UploadFailureAction::retryAutomatically},
        RefusalCase{"StoreForbidden", 403, "store.test", UploadFailureAction::requireSignIn}),
    [](const testing::TestParamInfo<RefusalCase>& c) { return std::string(c.param.name); });

TEST(UploadRunner, PlainHTTPPresignedAddressIsRefusedBeforeAnyByteIsSent) {
    TestFolder root;
    Harness harness(UploadFixtures::makeSession(root.path));
    // Signing succeeds, but the address it returns begins with http. The run has to refuse that
    // address itself, before the PUT, so no part reaches the store.
    harness.server->uploadScheme = "http";
    try {
        harness.run();
        FAIL();
    } catch (const ControlPlaneError& error) {
        // The bad address counts as a malformed answer from the control plane, and the message
        // about it must not quote the signature.
        EXPECT_TRUE(std::holds_alternative<ControlPlaneError::MalformedResponse>(error.value)) << error.what();
        EXPECT_EQ(std::string(error.what()).find(UploadFixtures::signature), std::string::npos);
    }
    EXPECT_EQ(harness.server->partUploads(), 0);
}

TEST(UploadRunner, NoLogLineCarriesTheTokenOrASignedAddress) {
    TestFolder root;
    // 9 bytes in parts of 3 put the stop after 2 inside the video. The lines collected below then
    // come from a stopped run, a resumed one and one that finds the session finished.
    const auto folder = UploadFixtures::makeSession(root.path, std::string(9, 'v'));
    const Harness harness = stoppedAfter(folder, 2, 3);
    Harness rerun(folder, 3);
    rerun.run();
    rerun.run();  // the finished answer too

    std::vector<std::string> lines = harness.logs;
    lines.insert(lines.end(), rerun.logs.begin(), rerun.logs.end());
    // The loop would pass trivially with few or no lines, so there must be enough of them for it
    // to show something.
    ASSERT_GT(lines.size(), 5u);
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find(UploadFixtures::token), std::string::npos);
        EXPECT_EQ(line.find(UploadFixtures::signature), std::string::npos);
        EXPECT_EQ(line.find("store.test"), std::string::npos);
    }
    // The record stays behind in the session folder, so it has to be as free of the token and the
    // signature as the log.
    const std::string record = UploadFixtures::readFile(PersistedUploadState::url(folder));
    EXPECT_EQ(record.find(UploadFixtures::token), std::string::npos);
    EXPECT_EQ(record.find(UploadFixtures::signature), std::string::npos);
}

TEST(UploadRunner, RequestsCarryTheExactSignPartBodyAndTheBearerToken) {
    TestFolder root;
    // With an empty video the first request is for a part of size 0, so the whole expected body
    // can be written down in advance.
    Harness harness(UploadFixtures::makeSession(root.path, ""));
    harness.run();
    const HTTPRequest& sign = harness.server->requests.at(0);
    EXPECT_EQ(sign.url, FakeControlPlane::baseURL + "/v1/collection/" + UploadFixtures::collectionID + "/sign-part");
    // Both sides are compared as parsed JSON, so the order of members does not matter, but a
    // missing or an additional member fails.
    EXPECT_EQ(json::parse(*sign.body),
              (json{{"object_key", UploadFixtures::objectPrefix + "/video.mp4"},
                    {"part_number", 1},
                    {"size_bytes", 0},
                    {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}));
    EXPECT_EQ(sign.headers.at("Authorization"), "Bearer " + UploadFixtures::token);
    // A part's PUT follows directly on its signing, so the second request is the one that belongs
    // to the body checked above.
    const HTTPRequest& put = harness.server->requests.at(1);
    EXPECT_EQ(put.method, "PUT");
    EXPECT_FALSE(put.headers.contains("Authorization")) << "the store never sees the collection token";
}

}  // namespace
