// The headless commands as scripts run them: the built program against a
// loopback control plane, with its standard output read line by line and its
// standard error held to silence on every run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "CapturedProgram.h"
#include "DavivEruZiv/tests/LoopbackControlPlaneProcess.h"
#include "DavivEruZiv/tests/LoopbackServerProgram.h"
#include "DivorCaptureEngine/FixtureSession.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UploadPlan.h"
#include "DivorMacCore/tests/LoopbackHTTPServer.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorTestSupport/ConsentPolicyFixtures.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The rest of the first line with the prefix, so "[onboard] collection_id=" yields the bare id. An
// empty string comes back both when no line has the prefix and when nothing follows it; a caller
// that must tell these apart has to check the lines itself.
std::string valueAfter(const Lines& lines, const std::string& prefix) {
    for (const auto& line : lines) {
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return "";
}

// Compares whole lines, not parts of them, so an expected "2/40 parts" line cannot be satisfied by
// one that says "12/40 parts".
bool contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The program as a user runs it from a terminal: English, a settings file of
// its own, the token in a file and plain http allowed to this machine.
class HeadlessProgram : public testing::Test {
protected:
    // Each call starts the program anew in the fixture's folder, so what one run leaves behind
    // (token, settings, records) is found by the next. `fileSystem` holds extra environment
    // variables for this run only, and `limit` is how long the run may take.
    CapturedRun run(const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& fileSystem = {},
                    std::chrono::seconds limit = ProgramLaunch{}.limit) {
        ProgramLaunch launch{.arguments = arguments,
                             .environment = {{"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"},
                              {"ZORUZO_DIVOR_TOKEN_FILE", tokenFile().string()},
                              {"XDG_CONFIG_HOME", (folder.path / "config").string()},
                              {"XDG_RUNTIME_DIR", (folder.path / "runtime").string()},
                              {"LANG", "C.UTF-8"},
                              {"LC_ALL", "C.UTF-8"}}};
        // Applied after the fixed variables, so an entry with the same name replaces the fixture's
        // own value.
        for (const auto& [name, value] : fileSystem) launch.environment[name] = value;
        launch.limit = limit;
        CapturedRun result = runCaptured(launch);
        // The silence is checked here for every run a fixture test makes, including those expected
        // to fail: their refusals belong on standard output. It is an EXPECT because an ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_EQ(result.errorOutput, "") << "standard error of: " << result.output;
        return result;
    }

    // The program gets this path through its environment and the tests open the same file, either
    // to read what a claim stored or to put a token there without a claim.
    fs::path tokenFile() const { return folder.path / "token.json"; }
    // Passed as --data-dir to the simulated launches, which then look for recordings below its
    // "sessions" folder.
    fs::path dataDir() const { return folder.path / "data"; }

    // A claimed collection and its recorded folder, named after it.
    std::string claimAndRecord(int frames = 30) {
        // The mode has to be set before the claim, since the test server's answer to --onboard by
        // email depends on it.
        EXPECT_EQ(server.post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
        const CapturedRun onboard =
            run({"--onboard", "--email", LoopbackControlPlaneProcess::invitedEmail, "--control-plane", server.baseURL});
        EXPECT_EQ(onboard.exitCode, 0) << onboard.output;
        // The id is known only from the program's output. It then names the session folder, which
        // ties the recording to the claimed collection for the uploads that follow.
        const std::string collectionID = valueAfter(onboard.lines(), "[onboard] collection_id=");
        const CapturedRun fixture = run({"--make-fixture-session", session(collectionID).string(), "--fixture-frames",
                                         std::to_string(frames)});
        EXPECT_EQ(fixture.exitCode, 0) << fixture.output;
        return collectionID;
    }
    // The layout the simulated launch searches: for collection "abc" this is data/sessions/abc.
    // The tests compare the paths the program prints with this one.
    fs::path session(const std::string& collectionID) const { return dataDir() / "sessions" / collectionID; }

    // GoogleTest builds a new fixture object for each test, so every test has a server object and
    // a folder of its own, and claims or upload records do not carry over from one test to
    // another.
    LoopbackControlPlaneProcess server{serverProgram()};
    TestFolder folder;
};

TEST_F(HeadlessProgram, ClaimPrintsFourLinesAndKeepsTheTokenInAPrivateFile) {
    ASSERT_EQ(server.post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
    const CapturedRun onboard =
        run({"--onboard", "--email", LoopbackControlPlaneProcess::invitedEmail, "--control-plane", server.baseURL});
    EXPECT_EQ(onboard.exitCode, 0);
    const Lines lines = onboard.lines();
    // An ASSERT, because the lines are indexed up to 3 below and a shorter output must end the
    // test first.
    ASSERT_EQ(lines.size(), 4u) << onboard.output;
    EXPECT_EQ(lines[0], "[onboard] onboarding_mode=email_direct");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[onboard\] masked_label=\S+)"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[onboard\] collection_id=[A-Za-z0-9_-]+)"))) << lines[2];
    EXPECT_EQ(lines[3], "[onboard] token_store=file(" + tokenFile().string() + ")");

    // Exactly 0600: the mask drops the bits outside the permission set (such as set-user-ID), and
    // the equality fails if group or others have any access, or if the owner may execute.
    EXPECT_EQ(fs::status(tokenFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto token = FileCollectionTokenStore(tokenFile()).load();
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->token.empty());
    // The secret itself must not show up anywhere in the output, not just not on a line of its
    // own; only the path of its file is printed.
    EXPECT_EQ(onboard.output.find(token->token), std::string::npos);
    // The stored id and the printed one must be the same, since later commands take the token from
    // the file while scripts take the id from the output.
    EXPECT_EQ("[onboard] collection_id=" + token->collectionID, lines[2]);
}

TEST_F(HeadlessProgram, RecordedFolderUploadsToTrainingReady) {
    const std::string collectionID = claimAndRecord();
    const CapturedRun upload = run(
        {"--upload-session", session(collectionID).string(), "--control-plane", server.baseURL, "--accept-consent"});
    EXPECT_EQ(upload.exitCode, 0) << upload.output;
    const Lines lines = upload.lines();
    // Three lines are checked from the start and five from the end; eight is the least at which
    // the two groups do not overlap.
    ASSERT_GE(lines.size(), 8u) << upload.output;
    EXPECT_TRUE(lines[0].starts_with("[upload] collection " + collectionID + " opened, status=")) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[upload\] policy \S+ sha256=[0-9a-f]{64})"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[upload\] consent recorded: \S+ \(retention=\S+\))")))
        << lines[2];
    // Counted from the end because the number of progress lines in between depends on how many
    // parts the recording takes.
    const Lines last(lines.end() - 5, lines.end());
    EXPECT_EQ(last[0], "[upload] client_state=training_ready server_status=training_ready");
    EXPECT_EQ(last[1], "[upload] collection_id=" + collectionID);
    EXPECT_TRUE(last[2].starts_with("[upload] manifest=") && last[2].ends_with("/manifest.json")) << last[2];
    EXPECT_TRUE(last[3].starts_with("[upload] parts_uploaded_this_run=")) << last[3];
    EXPECT_EQ(last[4], "[upload] This session has been uploaded.");
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("[upload] ")) << line;
}

TEST_F(HeadlessProgram, StoppedUploadIsResumedByTheSimulatedLaunchWithOnlyTheRest) {
    // Ninety frames instead of the usual thirty, so that the recording is cut into more than the
    // two parts after which the first run stops.
    const std::string collectionID = claimAndRecord(90);
    const std::string partSize = "16384";
    const CapturedRun stopped = run({"--upload-session", session(collectionID).string(), "--control-plane",
                                     server.baseURL, "--accept-consent", "--part-size-bytes", partSize,
                                     "--fail-after-parts", "2"});
    EXPECT_EQ(stopped.exitCode, 1);
    ASSERT_FALSE(stopped.lines().empty());
    // The text says that the upload was interrupted on purpose, as a drill for resuming. It is the
    // last line, so a script can take the reason for exit code 1 from there.
    EXPECT_EQ(stopped.lines().back(), "[DavivEruZiv] 上传被人为中断（断点续传演练）");
    const auto record = PersistedUploadState::load(session(collectionID));
    ASSERT_TRUE(record);
    // Counts the parts of the data files only; the manifest's parts are not in it, which is why
    // they are added separately to the number of parts sent further down.
    const int total = record->totalPartCount();
    ASSERT_EQ(record->confirmedPartCount(), 2);

    // What a simulated launch says before it contacts any server. The same five lines are expected
    // of the next two runs, which also shows that the first of them changed nothing in the record.
    const Lines found = {
        "[launch] data_root=" + dataDir().string(),
        "[launch] route=resume_upload",
        "[launch] session=" + session(collectionID).string(),
        "[launch] collection_id=" + collectionID,
        "[launch] progress_before=2/" + std::to_string(total),
    };
    // Without a server address the launch can still find and name the interrupted upload, but it
    // cannot go on with it and has to end with 1.
    const CapturedRun withoutControlPlane = run({"--simulate-launch", "--data-dir", dataDir().string()});
    EXPECT_EQ(withoutControlPlane.exitCode, 1);
    Lines expected = found;
    expected.push_back("[DavivEruZiv] --simulate-launch needs --control-plane to actually resume");
    EXPECT_EQ(withoutControlPlane.lines(), expected);

    const CapturedRun resumed = run({"--simulate-launch", "--data-dir", dataDir().string(), "--control-plane",
                                     server.baseURL, "--part-size-bytes", partSize});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.output;
    const Lines lines = resumed.lines();
    // More than ten lines: the five found ones, the two indexed after them and the last three then
    // all exist and do not overlap.
    ASSERT_GT(lines.size(), found.size() + 5);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5), found);
    EXPECT_TRUE(lines[5].starts_with("[launch] resuming collection " + collectionID + " with consent ")) << lines[5];
    // Two confirmed parts as a rounded percentage: 100 * 2 / total. With 48 parts 200.0 / 48 is
    // 4.17, printed as 4%. The 200.0 keeps the division from being done in whole numbers.
    EXPECT_EQ(lines[6], "[launch] progress before this run: " +
                            std::to_string(static_cast<int>(std::lround(200.0 / total))) + "% uploaded");
    EXPECT_TRUE(contains(lines, "[launch] resuming: 2/" + std::to_string(total) + " parts already confirmed"));
    // The manifest goes up after the data files, cut in the same part size. A manifest of 20,000
    // bytes would be two parts of at most 16,384; with 48 data parts the resumed run would then
    // send 48 - 2 + 2 = 48.
    const auto manifestParts =
        UploadPlanner::partRanges(fs::file_size(session(collectionID) / "manifest.json"), 16384).size();
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
              (Lines{"[launch] client_state=training_ready server_status=training_ready",
                     "[launch] collection_id=" + collectionID,
                     "[launch] parts_uploaded_this_run=" +
                         std::to_string(total - 2 + static_cast<int>(manifestParts))}));

    // Once the collection is training-ready its folder is no longer offered for resuming, so the
    // launch needs no control plane and ends with 0.
    const CapturedRun nothingLeft = run({"--simulate-launch", "--data-dir", dataDir().string()});
    EXPECT_EQ(nothingLeft.exitCode, 0);
    EXPECT_EQ(nothingLeft.lines(), (Lines{"[launch] data_root=" + dataDir().string(), "[launch] route=new_collection",
                                          "[launch] nothing to resume; a new collection would start here"}));
}

// One session is carried through six stopped runs of two parts each, by three kinds of command.
// The confirmed count must go 2, 4, 6, 8, 10, 12: a run that started over would show up as a count
// of 2.
TEST_F(HeadlessProgram, TenBytePartsAreRaisedToARecordEveryCommandResumes) {
    const std::string collectionID = claimAndRecord(90);
    const fs::path recorded = session(collectionID);
    const std::vector<std::uint64_t> sizes = UploadPlanner::dataFileSizes(recorded);
    // The size the program is expected to settle on: the requested 10 bytes, raised until the
    // session fits in the number of parts an upload may have. The test computes it from the
    // recorded files, so it follows the fixture if that changes.
    const std::int64_t partSize = UploadPlanner::partSizeWithinPartCount(sizes, 10);
    // Checks the test's own premise. If the fixture were small enough for parts of 10 bytes,
    // nothing would be raised and the rest would prove nothing.
    ASSERT_GT(partSize, 10) << "the fixture needs more parts of 10 bytes than an upload may have";
    const std::string total = std::to_string(UploadPlanner::partCount(sizes, partSize));
    const std::vector<std::string> tenBytesAndTwoParts = {"--part-size-bytes", "10", "--fail-after-parts", "2"};
    // Takes the arguments by value and adds the shared options to its copy, so each command below
    // differs only in its own part.
    const auto withTenBytesAndTwoParts = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), tenBytesAndTwoParts.begin(), tenBytesAndTwoParts.end());
        return arguments;
    };
    // Each run stops after two more parts and leaves a record its reader takes.
    const auto expectConfirmed = [&](const CapturedRun& stopped, int confirmed) {
        EXPECT_EQ(stopped.exitCode, 1) << stopped.output;
        // The record lists its parts, so it grows with their number. It must stay within what
        // LocalJSONFile reads, or the next run could not take it up.
        EXPECT_LE(fs::file_size(recorded / PersistedUploadState::fileName), LocalJSONFile::maximumBytes);
        const auto record = PersistedUploadState::load(recorded);
        // Ends only this lambda, not the test around it; the runs after it go on and report their
        // own failures.
        ASSERT_TRUE(record);
        // The record keeps the raised size and not the 10 bytes asked for, since a later run has
        // to cut the files at the same places to know which parts are confirmed.
        EXPECT_EQ(record->partSizeBytes, partSize);
        EXPECT_EQ(std::to_string(record->totalPartCount()), total);
        EXPECT_EQ(record->confirmedPartCount(), confirmed);
    };

    // The first run has no record to go by, so it chooses the part size itself and says on one
    // line what was asked for, how many parts that would make and what is used instead.
    const CapturedRun first = run(withTenBytesAndTwoParts(
        {"--upload-session", recorded.string(), "--control-plane", server.baseURL, "--accept-consent"}));
    EXPECT_TRUE(contains(first.lines(), "[upload] parts of 10 bytes would cut this session into " +
                                            std::to_string(UploadPlanner::partCount(sizes, 10)) +
                                            " parts, more than the 10000 an upload may have; sending parts of " +
                                            std::to_string(partSize) + " bytes"))
        << first.output;
    expectConfirmed(first, 2);

    // No --accept-consent here: a run that only resumes goes on without it. It is asked for 10
    // bytes again and has to reach the same raised size to recognise the two confirmed parts.
    const CapturedRun resumeOnly = run(withTenBytesAndTwoParts(
        {"--upload-session", recorded.string(), "--control-plane", server.baseURL, "--resume-only"}));
    EXPECT_TRUE(contains(resumeOnly.lines(), "[upload] resuming: 2/" + total + " parts already confirmed"))
        << resumeOnly.output;
    expectConfirmed(resumeOnly, 4);

    // The launch reads the count twice, once when it chooses the route and once when the upload
    // resumes. Both lines must show the four parts of the two runs before it.
    const CapturedRun launch = run(withTenBytesAndTwoParts(
        {"--simulate-launch", "--data-dir", dataDir().string(), "--control-plane", server.baseURL}));
    EXPECT_TRUE(contains(launch.lines(), "[launch] progress_before=4/" + total)) << launch.output;
    EXPECT_TRUE(contains(launch.lines(), "[launch] resuming: 4/" + total + " parts already confirmed"));
    expectConfirmed(launch, 6);

    // The same command as the first run, but with a record present: an ordinary upload resumes as
    // well and does not begin again.
    const CapturedRun again = run(withTenBytesAndTwoParts(
        {"--upload-session", recorded.string(), "--control-plane", server.baseURL, "--accept-consent"}));
    EXPECT_TRUE(contains(again.lines(), "[upload] resuming: 6/" + total + " parts already confirmed"))
        << again.output;
    expectConfirmed(again, 8);

    // Without the option the run's own part size is the default, which cuts
    // this session otherwise: the record's size still wins while the files
    // match it, so nothing confirmed is sent again.
    CapturedRun ownSize = run({"--upload-session", recorded.string(), "--control-plane", server.baseURL,
                               "--resume-only", "--fail-after-parts", "2"});
    EXPECT_TRUE(contains(ownSize.lines(), "[upload] resuming: 8/" + total + " parts already confirmed"))
        << ownSize.output;
    expectConfirmed(ownSize, 10);
    ownSize = run({"--simulate-launch", "--data-dir", dataDir().string(), "--control-plane", server.baseURL,
                   "--fail-after-parts", "2"});
    EXPECT_TRUE(contains(ownSize.lines(), "[launch] resuming: 10/" + total + " parts already confirmed"))
        << ownSize.output;
    expectConfirmed(ownSize, 12);
}

// Read in binary and compared as a whole, to show that a file was kept byte for byte. A file that
// cannot be opened gives an empty string.
std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A count rather than a yes or no, so that tests can demand that something was said exactly once,
// or not at all.
int countStartingWith(const Lines& lines, const std::string& start) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& line) { return line.starts_with(start); }));
}

// A read error and damaged content are told apart. When the disk fails, the record may still be
// good, so it must be neither replaced nor set aside, and nothing may be sent meanwhile; the
// undecodable records further down are set aside instead.
TEST_F(HeadlessProgram, ARecordThatCannotBeReadNowStopsTheUploadBeforeAPartAndTheNextRunResumes) {
    const std::string collectionID = claimAndRecord(90);
    const fs::path recorded = session(collectionID);
    const fs::path record = recorded / PersistedUploadState::fileName;
    const std::vector<std::string> upload = {"--upload-session", recorded.string(), "--control-plane",
                                             server.baseURL, "--accept-consent", "--part-size-bytes", "16384"};
    std::vector<std::string> stopAfterFive = upload;
    stopAfterFive.insert(stopAfterFive.end(), {"--fail-after-parts", "5"});
    ASSERT_EQ(run(stopAfterFive).exitCode, 1);
    // Taken while the disk still answers, as the measure for the record after the failing run. The
    // part total is read now for the same reason.
    const std::string kept = fileBytes(record);
    const int total = PersistedUploadState::load(recorded)->totalPartCount();

    // The real loader meets a disk that fails every read of the record.
    const CapturedRun failing = run(upload, RefusingFileSystem::readFailingFor(PersistedUploadState::fileName));
    EXPECT_EQ(failing.exitCode, 1) << failing.output;
    // One "uploaded" line would mean that the program had started over without knowing which five
    // parts the server already has.
    EXPECT_EQ(countStartingWith(failing.lines(), "[upload] uploaded "), 0) << failing.output;
    ASSERT_FALSE(failing.lines().empty());
    EXPECT_EQ(failing.lines().back(),
              "[DavivEruZiv] the upload record cannot be read now, so nothing is sent and it is kept for the next "
              "attempt: cannot read " + record.string() + ": Input/output error");
    EXPECT_EQ(fileBytes(record), kept);
    // The name an undecodable record is moved to. It must not exist here, since a record moved
    // away could not be found by the next attempt.
    EXPECT_FALSE(fs::exists(record.string() + ".unreadable"));

    const CapturedRun resumed = run(upload);
    EXPECT_EQ(resumed.exitCode, 0) << resumed.output;
    EXPECT_TRUE(contains(resumed.lines(), "[upload] resuming: 5/" + std::to_string(total) + " parts already confirmed"))
        << resumed.output;
    const auto manifestParts = UploadPlanner::partRanges(fs::file_size(recorded / "manifest.json"), 16384).size();
    // Counts lines, not parts: one for each data part left and a single one for the manifest,
    // however many parts that has. With 40 data parts and a manifest of 2 there are 40 - 5 + 1 =
    // 36 lines, while the summary below counts 40 - 5 + 2 = 37 parts.
    EXPECT_EQ(countStartingWith(resumed.lines(), "[upload] uploaded "), total - 5 + 1) << resumed.output;
    EXPECT_TRUE(contains(resumed.lines(), "[upload] parts_uploaded_this_run=" +
                                              std::to_string(total - 5 + static_cast<int>(manifestParts))));
}

// Five parts of 16 KiB reached the server before the record was damaged.
class UndecodableRecord : public HeadlessProgram {
protected:
    // Leaves a collection whose server side is ahead of the client: the server holds five parts,
    // and the only local note of them can no longer be read.
    void SetUp() override {
        collectionID = claimAndRecord(90);
        const CapturedRun stopped =
            run({"--upload-session", recorded().string(), "--control-plane", server.baseURL, "--accept-consent",
                 "--part-size-bytes", "16384", "--fail-after-parts", "5"});
        // A fatal failure in SetUp keeps the test body from running, so no test works on a record
        // that was not first written by a stopped upload.
        ASSERT_EQ(stopped.exitCode, 1) << stopped.output;
        // The stream is a temporary, closed at the end of the statement, so the damaged text is on
        // disk before the next run of the program starts.
        std::ofstream(recorded() / PersistedUploadState::fileName, std::ios::trunc) << damaged;
    }
    fs::path recorded() const { return session(collectionID); }
    // The server's own count of parts, over all runs since the test began. It is a check on what
    // the program says it sent.
    int partsReceived() const { return server.get("/_test/parts").at("parts").get<int>(); }
    // The prefix differs by command, the rest of the line does not. Exactly one such line is
    // wanted: none would hide that the record was lost, and a second would mean that it was met
    // again after being set aside.
    void expectSetAsideOnceIn(const CapturedRun& ran, const std::string& prefix) const {
        const std::string line = prefix + "upload record " + (recorded() / PersistedUploadState::fileName).string() +
                                 " cannot be read (";
        EXPECT_EQ(countStartingWith(ran.lines(), line), 1) << ran.output;
        // Set aside, not deleted: the damaged bytes stay unchanged under the new name.
        EXPECT_EQ(fileBytes(recorded() / (PersistedUploadState::fileName + ".unreadable")), damaged);
    }

    // Starts like a record but breaks off inside a string, with the object left open, so it cannot
    // be parsed as JSON although the file itself reads without an error.
    static inline const std::string damaged = R"({"schema_version": "upload-state-2", "garbage)";
    // Nine minutes, for the runs that send some 10,000 parts; the other runs keep the default of
    // ProgramLaunch.
    static constexpr std::chrono::seconds freshStartLimit{540};
    std::string collectionID;
};

TEST_F(UndecodableRecord, IsSetAsideByTheUploadWhichInTheSameCutSendsEachPartOnceToTheEnd) {
    // The same part size as the stopped run. The five parts sent again fall on the same places as
    // those the server already has, which is why the completion is accepted at the first try.
    const CapturedRun uploaded = run({"--upload-session", recorded().string(), "--control-plane", server.baseURL,
                                      "--accept-consent", "--part-size-bytes", "16384"});
    EXPECT_EQ(uploaded.exitCode, 0) << uploaded.output;
    expectSetAsideOnceIn(uploaded, "[upload] ");
    EXPECT_TRUE(contains(uploaded.lines(), "[upload] client_state=training_ready server_status=training_ready"))
        << uploaded.output;
    EXPECT_EQ(countStartingWith(uploaded.lines(), "[upload] the server refused the completion ("), 0)
        << uploaded.output;
    const auto record = PersistedUploadState::load(recorded());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, UploadState::trainingReady);
    EXPECT_EQ(record->partSizeBytes, 16384);
    // What an ordinary upload of the session sends, each part once; the five
    // of the earlier run counted apart.
    const int sent = record->totalPartCount() +
                     static_cast<int>(UploadPlanner::partRanges(fs::file_size(recorded() / "manifest.json"), 16384).size());
    EXPECT_TRUE(contains(uploaded.lines(), "[upload] parts_uploaded_this_run=" + std::to_string(sent)))
        << uploaded.output;
    EXPECT_EQ(partsReceived(), 5 + sent);
}

// The session sent again in the default part size, coarser than the earlier
// run's: the server refuses the completion of the ordinary cut, and the
// replacing cut (about 10,000 parts) goes on to the end.
class UndecodableRecordOfAFinerCut : public UndecodableRecord {};

TEST_F(UndecodableRecordOfAFinerCut, IsSetAsideByTheUploadWhichStartsAgainInPartsTheServerAccepts) {
    // The fresh start sends about 10,000 parts: slower than any other upload
    // here, and much slower under the sanitizers.
    const CapturedRun uploaded = run(
        {"--upload-session", recorded().string(), "--control-plane", server.baseURL, "--accept-consent"}, {},
        freshStartLimit);
    EXPECT_EQ(uploaded.exitCode, 0) << uploaded.output;
    expectSetAsideOnceIn(uploaded, "[upload] ");
    EXPECT_TRUE(contains(uploaded.lines(), "[upload] client_state=training_ready server_status=training_ready"))
        << uploaded.output;
    const auto record = PersistedUploadState::load(recorded());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, UploadState::trainingReady);
}

TEST_F(UndecodableRecordOfAFinerCut, ThatSentItsManifestBeforeAFileChangedLeavesNoStalePartAndReachesTrainingReady) {
    // The earlier upload goes as far as its manifest; its completion never comes.
    ASSERT_EQ(server.post("/_test/fail", {{"route", "complete"}, {"count", 1}, {"status", 503}}), 200);
    const std::vector<std::string> upload = {"--upload-session", recorded().string(), "--control-plane",
                                             server.baseURL, "--accept-consent"};
    std::vector<std::string> finer = upload;
    // Only the run that is to be cut short gets the small part size; `upload` itself stays without
    // one and is used again below in the default size.
    finer.insert(finer.end(), {"--part-size-bytes", "16384"});
    // SetUp left a damaged record, so this run starts afresh and writes a good one. That is why
    // the record has to be damaged a second time afterwards.
    ASSERT_EQ(run(finer).exitCode, 1);
    ASSERT_EQ(PersistedUploadState::load(recorded())->state, UploadState::manifestUploaded);
    std::ofstream(recorded() / PersistedUploadState::fileName, std::ios::trunc) << damaged;
    // A file changes, and the manifest with it grows shorter.
    const auto manifestBefore = fs::file_size(recorded() / "manifest.json");
    nlohmann::json config = nlohmann::json::parse(fileBytes(recorded() / "config.json"));
    // A one-letter name, to make the file, and what the manifest says of it, shorter than before.
    config["camera_name"] = "C";
    std::ofstream(recorded() / "config.json", std::ios::trunc) << config.dump(2);
    // Read after the interrupted runs, so that the difference at the end belongs to the last
    // upload alone.
    const int before = partsReceived();

    const CapturedRun uploaded = run(upload, {}, freshStartLimit);
    EXPECT_EQ(uploaded.exitCode, 0) << uploaded.output;
    EXPECT_LT(fs::file_size(recorded() / "manifest.json"), manifestBefore);
    // Exactly one refusal: the ordinary cut is turned down because of parts left from the finer
    // one, and the replacing cut must be accepted the first time.
    EXPECT_EQ(countStartingWith(uploaded.lines(), "[upload] the server refused the completion ("), 1)
        << uploaded.output;
    // The server completes only what it assembles byte for byte as declared.
    EXPECT_TRUE(contains(uploaded.lines(), "[upload] client_state=training_ready server_status=training_ready"))
        << uploaded.output;
    const auto record = PersistedUploadState::load(recorded());
    ASSERT_TRUE(record);
    // Asking for parts of 1 byte gives the smallest size that keeps the session within the
    // permitted number of parts. The replacing cut uses that size, so its parts are numerous
    // enough to cover the numbers used earlier.
    EXPECT_EQ(record->partSizeBytes,
              UploadPlanner::partSizeWithinPartCount(UploadPlanner::dataFileSizes(recorded()), 1));
    // The sum covers both cuts, the refused one and the one that replaced it, and must agree with
    // what the server received in this run.
    EXPECT_TRUE(contains(uploaded.lines(),
                         "[upload] parts_uploaded_this_run=" + std::to_string(partsReceived() - before)));
}

TEST_F(UndecodableRecord, IsSetAsideByAResumeOnlyRunThatSaysNothingIsLeftToResume) {
    // Resuming is all this command may do. With the record unreadable there is nothing to resume,
    // so it ends with 1 and does not start a fresh upload as the plain command would.
    const CapturedRun resumeOnly =
        run({"--upload-session", recorded().string(), "--control-plane", server.baseURL, "--resume-only"});
    EXPECT_EQ(resumeOnly.exitCode, 1) << resumeOnly.output;
    // The refusal and the note about the record share one line here: the note follows the
    // semicolon, so the refusal is passed as its prefix.
    expectSetAsideOnceIn(resumeOnly, "[DavivEruZiv] --resume-only needs an existing upload_state.json in " +
                                         recorded().string() + "; ");
}

TEST_F(UndecodableRecord, IsSetAsideByTheSimulatedLaunchBeforeItsRoute) {
    // The launch looks at the records before it picks a route. With this one set aside no upload
    // is left to resume, so the route is a new collection and the exit code 0.
    const CapturedRun launch =
        run({"--simulate-launch", "--data-dir", dataDir().string(), "--control-plane", server.baseURL});
    EXPECT_EQ(launch.exitCode, 0) << launch.output;
    expectSetAsideOnceIn(launch, "[launch] ");
    EXPECT_TRUE(contains(launch.lines(), "[launch] route=new_collection")) << launch.output;
}

TEST_F(HeadlessProgram, SimulatedLaunchNamesTheInterruptedRecordingsTheApplicationSetsAsideAndLeavesThem) {
    const std::string header = "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type\n";
    // A crash before the first configuration, one while the labels' header
    // was being written, and one in the middle of a recording.
    const fs::path unstarted = session("col_0123456789abcdef");
    const fs::path cutShort = session("col_0123456789abcdee");
    const fs::path started = session("col_0123456789abcded");
    for (const fs::path& recording : {unstarted, cutShort, started}) fs::create_directories(recording);
    std::ofstream(unstarted / "labels.csv") << header;
    // The first 20 characters, "frame_id,timestamp,t", under a temporary name: the header was only
    // partly written and labels.csv itself does not exist.
    std::ofstream(cutShort / ".labels.csv.tmp-0a1b2c3d") << header.substr(0, 20);
    std::ofstream(started / "labels.csv") << header;
    std::ofstream(started / "config.partial.json")
        << nlohmann::json{{"session_id", "col_0123456789abcded"}, {"status", "recording"}, {"task", {{"session_code", "S1"}}}};

    const CapturedRun launch = run({"--simulate-launch", "--data-dir", dataDir().string()});
    EXPECT_EQ(launch.exitCode, 0) << launch.output;
    const Lines lines = launch.lines();
    // One line for the data root, one for each of the three recordings and two for the route. An
    // exact count, so no further folder may be named.
    ASSERT_EQ(lines.size(), 6u) << launch.output;
    EXPECT_EQ(lines.front(), "[launch] data_root=" + dataDir().string());
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"[launch] route=new_collection", "[launch] nothing to resume; a new collection would start here"}));
    // Looked up one by one, since the order in which the recordings are named is not part of the
    // promise. Their folders must still be there: the simulated launch only reports them.
    for (const fs::path& recording : {unstarted, cutShort, started}) {
        EXPECT_TRUE(contains(lines, "[launch] interrupted_recording=" + recording.string())) << recording;
        EXPECT_TRUE(fs::is_directory(recording)) << recording;
    }
}

TEST_F(HeadlessProgram, StatusThatStaysRemoteVerifiedExitsTwo) {
    const std::string collectionID = claimAndRecord();
    // Holds the server's answer at remote_verified, so that the client waits for training_ready in
    // vain.
    ASSERT_EQ(server.post("/_test/collection-status", {{"collection_id", collectionID}, {"status", "remote_verified"}}),
              200);
    const CapturedRun upload = run(
        {"--upload-session", session(collectionID).string(), "--control-plane", server.baseURL, "--accept-consent"});
    // Exit code 2 sets this case apart from a failure, which gives 1: everything was sent, but the
    // collection is not accepted for training yet, and a later run can go on from there.
    EXPECT_EQ(upload.exitCode, 2) << upload.output;
    const Lines lines = upload.lines();
    // Keeps the unsigned `lines.size() - 5` below from wrapping round when the output is shorter.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[lines.size() - 5], "[upload] client_state=remote_verified server_status=remote_verified");
    EXPECT_EQ(lines.back(),
              "[upload] This session has not finished uploading, so it does not count yet. Reopen the App later to "
              "continue.");
}

TEST_F(HeadlessProgram, UploadWithoutConsentSendsNothing) {
    const std::string collectionID = claimAndRecord();
    const CapturedRun upload =
        run({"--upload-session", session(collectionID).string(), "--control-plane", server.baseURL});
    EXPECT_EQ(upload.exitCode, 1);
    // The message says that without consent collection cannot begin. The whole output is compared,
    // so no line about an opened collection or a policy may come before it.
    EXPECT_EQ(upload.output, "[DavivEruZiv] 未同意，无法开始采集。\n");
    // The collection was never opened, so no upload record exists either.
    EXPECT_FALSE(fs::exists(session(collectionID) / "upload_state.json"));
}

// A control plane of this test's own that answers like a real one might:
// other ids and prefixes, keys the client does not know, and a status that
// needs two polls before the collection is training-ready.
class ScriptedControlPlane {
public:
    // A token of a fixed, known value, which the test stores for the program and the routes then
    // demand.
    static inline const std::string token = "scripted-secret-9";
    static inline const std::string collectionID = "rec-7Q";

    // The routes are set up while the other members do not exist yet. Setting them up reads only
    // the static id; `base`, `policy` and the counters are used inside the handlers, which run on
    // a request, and the test makes none before the constructor is done.
    ScriptedControlPlane()
        : server([this](httplib::Server& routes) {
              routes.Post("/v1/collection-session", [this](const httplib::Request& request,
                                                           httplib::Response& response) {
                  if (!authorized(request, response)) return;
                  answer(response, 201,
                         {{"collection_id", collectionID},
                          {"gaze_profile_id", "gp-scripted"},
                          {"status", "pending_consent"},
                          {"object_prefix", "raw/gp-scripted/" + collectionID},
                          {"part_size_bytes", 3},
                          {"policy", policy.toJSON()},
                          {"region", {{"name", "north"}, {"replicas", 3}}},
                          {"server_hint", "unknown to the client"}});
              });
              routes.Post("/v1/collection/" + collectionID + "/consent",
                          [this](const httplib::Request& request, httplib::Response& response) {
                              if (!authorized(request, response)) return;
                              const auto body = nlohmann::json::parse(request.body);
                              // The client gets back the version and hash of the policy it was
                              // shown and the retention option it chose, so the confirmation
                              // matches its request while the record id is the server's own.
                              answer(response, 200,
                                     {{"consent_record_id", "cr-42"},
                                      {"policy_version", policy.version()},
                                      {"policy_hash", policy.hash},
                                      {"retention_option_id", body["retention_option_id"]},
                                      {"recorded_at", "2026-09-01T08:00:00Z"},
                                      {"audit", {{"by", "scripted"}}}});
                          });
              routes.Post("/v1/collection/" + collectionID + "/sign-part",
                          [this](const httplib::Request& request, httplib::Response& response) {
                              if (!authorized(request, response)) return;
                              const auto body = nlohmann::json::parse(request.body);
                              // Numbers the signatures, not the parts: a part signed twice gets
                              // two addresses. The atomic increment keeps the numbers distinct if
                              // requests are handled at the same time.
                              const int number = ++signedParts;
                              // The upload address is the server's to choose: the first signature
                              // gives <base>/blob/1?sig=abc, which shows neither the collection
                              // nor the part number. The client has to use it as it is, with the
                              // query.
                              answer(response, 200,
                                     {{"object_key", body["object_key"]},
                                      {"part_number", body["part_number"]},
                                      {"method", "PUT"},
                                      {"upload_url", base + "/blob/" + std::to_string(number) + "?sig=abc"},
                                      {"headers", {{"x-scripted", "1"}}},
                                      {"max_bytes", body["size_bytes"]},
                                      {"expires_at", "2026-09-01T09:00:00Z"},
                                      {"storage_class", "cold"}});
                          });
              // The storage side does not look at the Authorization header, as a signed address
              // carries its own permission. The ETag names the address: a PUT to /blob/3 is
              // answered with "blob-3", quotes included.
              routes.Put(R"(/blob/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
                  response.set_header("ETag", "\"blob-" + request.matches[1].str() + "\"");
                  response.status = 200;
              });
              routes.Post("/v1/collection/" + collectionID + "/complete",
                          [this](const httplib::Request& request, httplib::Response& response) {
                              if (!authorized(request, response)) return;
                              // Completion alone does not reach the end: the answer is
                              // remote_verified, so the client has to ask for the status
                              // afterwards.
                              answer(response, 200,
                                     {{"collection_id", collectionID},
                                      {"status", "remote_verified"},
                                      {"trace", "t-1"}});
                          });
              routes.Get("/v1/collection/" + collectionID,
                         [this](const httplib::Request& request, httplib::Response& response) {
                             if (!authorized(request, response)) return;
                             // The first two polls still say remote_verified and the third says
                             // training_ready, so a client that stops asking as soon as it is
                             // ready has polled exactly three times.
                             const int poll = ++statusPolls;
                             answer(response, 200,
                                    {{"collection_id", collectionID},
                                     {"status", poll <= 2 ? "remote_verified" : "training_ready"},
                                     {"queue_position", poll}});
                         });
          }),
          base(server.url("")) {}

    // Has to stay before `base`, which is made from its address: members are initialised in the
    // order of their declaration.
    LoopbackHTTPServer server;
    const std::string base;
    const ConsentPolicy policy = ConsentPolicyFixtures::v3();
    // Atomic because the handlers count on the server's side while the test reads from its own
    // thread.
    std::atomic<int> signedParts{0};
    std::atomic<int> statusPolls{0};

private:
    static void answer(httplib::Response& response, int status, const nlohmann::json& body) {
        response.status = status;
        response.set_content(body.dump(), "application/json");
    }
    // On a wrong or absent token this writes the 401 answer itself, so a handler only has to
    // return when it gets false.
    static bool authorized(const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("Authorization") == "Bearer " + token) return true;
        answer(response, 401, {{"error", "unknown token"}});
        return false;
    }
};

TEST_F(HeadlessProgram, UploadMakesNoAssumptionsAboutTheServersIdsOrAnswers) {
    ScriptedControlPlane scripted;
    // The token is stored directly, because this server has no route for a claim. The program
    // cannot tell the difference: it reads the same kind of file as after --onboard.
    FileCollectionTokenStore(tokenFile())
        .save(CollectionToken{ScriptedControlPlane::token, ScriptedControlPlane::collectionID, "s***@example.org",
                              std::nullopt, std::nullopt, std::nullopt});
    // Written by the library within the test, not by the program, into the folder named after the
    // scripted collection.
    const fs::path recorded = FixtureSession::write(session(ScriptedControlPlane::collectionID), 30, 30, 320, 240);
    const CapturedRun upload =
        run({"--upload-session", recorded.string(), "--control-plane", scripted.base, "--accept-consent"});
    EXPECT_EQ(upload.exitCode, 0) << upload.output;
    const Lines lines = upload.lines();
    EXPECT_TRUE(contains(lines, "[upload] collection rec-7Q opened, status=pending_consent")) << upload.output;
    EXPECT_TRUE(contains(lines, "[upload] consent recorded: cr-42 (retention=one_year_max)"));
    EXPECT_TRUE(contains(lines, "[upload] client_state=training_ready server_status=training_ready"));
    // The manifest's address is the prefix the server gave followed by the file name, not
    // something the client builds from its own idea of a prefix.
    EXPECT_TRUE(contains(lines, "[upload] manifest=raw/gp-scripted/rec-7Q/manifest.json"));
    // One poll more would mean that the client went on asking after training_ready, one fewer that
    // it declared the end too early.
    EXPECT_EQ(scripted.statusPolls, 3);
    EXPECT_EQ(upload.output.find("sig=abc"), std::string::npos) << "signed addresses stay out of the output";
}

// The program installed under a prefix of the test's own: bin/DavivEruZiv
// with share/DavivEruZiv/divor_config.json beside it.
struct InstallCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits.
    std::string name;
    std::string folderOfProgram;  // "bin" is an install
    // Without a value no configuration file is written at all, which is a different case from a
    // file with nothing useful in it.
    std::optional<std::string> configuration;
    std::vector<std::string> arguments;
    int exitCode;
    // The expected output; "<prefix>" stands for the prefix folder.
    std::string output;
};

// GoogleTest finds this by the type of its argument and then names the case in its messages, where
// it would otherwise print the struct's bytes.
void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.name; }

const std::string headBucketRefusal =
    "[DavivEruZiv] head_bucket in divor_config.json must be a nonempty CSV-safe label\n";

// Only the program's place and its configuration vary. In "ModeTokenAnywhere..." the word --mode
// is the value of --email, and still its presence keeps the configured "grid" out, so the mode is
// "full". A relative directory from the command line ends up under work, while the default of a
// program in "opt" ends up directly under the prefix. The last refusal is taken from the policy
// class, so the two texts cannot drift apart.
const std::vector<InstallCase> installCases = {
    {"ConfiguredMode", "bin", R"({"mode": "grid"})", {"--describe-plan", "--seed", "1"}, 0, "grid"},
    {"ModeTokenAnywhereKeepsTheCommandLine", "bin", R"({"mode": "grid"})",
     {"--describe-plan", "--seed", "1", "--email", "--mode"}, 0, "full"},
    {"UnknownConfiguredModeHasNoTimeline", "bin", R"({"mode": "bogus"})", {}, 1,
     "[DavivEruZiv] No target timeline generated.\n"},
    {"UnusableConfiguredHeadBucket", "bin", R"({"head_bucket": "left,right"})", {"--describe-plan"}, 1,
     headBucketRefusal},
    {"InstalledWithoutConfigurationUsesTheDataHome", "bin", std::nullopt, {"--simulate-launch"}, 0,
     "[launch] data_root=<prefix>/xdg/DavozuVuzuVevar/dataset_v25_headaware\n[launch] route=new_collection\n"
     "[launch] nothing to resume; a new collection would start here\n"},
    {"InstalledDataDirOnTheCommandLineWins", "bin", std::nullopt, {"--simulate-launch", "--data-dir", "mine"}, 0,
     "[launch] data_root=<prefix>/work/mine\n[launch] route=new_collection\n"
     "[launch] nothing to resume; a new collection would start here\n"},
    {"NotInstalledWithoutConfigurationKeepsTheRelativeDefault", "opt", std::nullopt, {"--simulate-launch"}, 0,
     "[launch] data_root=<prefix>/dataset_v25_headaware\n[launch] route=new_collection\n"
     "[launch] nothing to resume; a new collection would start here\n"},
    {"NotInstalledConfigurationStillApplies", "opt", R"({"data_dir": "~/collected"})", {"--simulate-launch"}, 0,
     "[launch] data_root=<prefix>/home/collected\n[launch] route=new_collection\n"
     "[launch] nothing to resume; a new collection would start here\n"},
    {"ConfiguredControlPlaneIsCheckedBeforeAnyRequest", "bin", R"({"control_plane": "http://cp.example.org"})",
     {"--onboard", "--email", "a@b.c"}, 1,
     "[onboard] onboarding_mode=email_direct\n[DavivEruZiv] " +
         std::string(ControlPlaneURLPolicy::check("http://cp.example.org", true)->what()) + "\n"},
};

class InstalledProgram : public testing::TestWithParam<InstallCase> {};

TEST_P(InstalledProgram, Case) {
    const InstallCase& c = GetParam();
    TestFolder prefix;
    const fs::path program = prefix.path / c.folderOfProgram / "DavivEruZiv";
    fs::create_directories(program.parent_path());
    // A real copy in the chosen folder, since the program's own location is what decides between
    // the installed and the other behaviour.
    fs::copy_file(DIVOR_PROGRAM, program);
    fs::permissions(program, fs::perms::owner_all);
    if (c.configuration) {
        fs::create_directories(prefix.path / "share" / "DavivEruZiv");
        std::ofstream(prefix.path / "share" / "DavivEruZiv" / "divor_config.json") << *c.configuration;
    }
    // Relative data directories are taken from <prefix>/work.
    const fs::path workingDirectory = prefix.path / "work";
    fs::create_directories(workingDirectory);
    // Every folder the program may derive from its environment points below the prefix, so a "~"
    // in a configuration becomes <prefix>/home and the settings of whoever runs the tests play no
    // part.
    ProgramLaunch launch{.arguments = c.arguments,
                         .environment = {{"XDG_DATA_HOME", (prefix.path / "xdg").string()},
                          {"HOME", (prefix.path / "home").string()},
                          {"XDG_CONFIG_HOME", (prefix.path / "config").string()},
                          {"XDG_RUNTIME_DIR", (prefix.path / "runtime").string()},
                          {"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"},
                          {"ZORUZO_DIVOR_TOKEN_FILE", (prefix.path / "token.json").string()},
                          {"LANG", "C.UTF-8"},
                          {"LC_ALL", "C.UTF-8"}},
                         .program = program.string(),
                         .workingDirectory = workingDirectory};
    const CapturedRun result = runCaptured(launch);
    EXPECT_EQ(result.errorOutput, "");
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    // A successful plan is a JSON document of which only the mode matters here, so `output` holds
    // just that word. A refused plan prints no JSON and is compared as text like the other cases.
    if (std::find(c.arguments.begin(), c.arguments.end(), "--describe-plan") != c.arguments.end() && c.exitCode == 0) {
        EXPECT_EQ(nlohmann::json::parse(result.output)["mode"], c.output);
        return;
    }
    std::string expected = c.output;
    // Replaces every placeholder; 8 is the length of "<prefix>". The search starts from the front
    // each time, which ends because the folder's path does not contain the placeholder itself.
    for (auto at = expected.find("<prefix>"); at != std::string::npos; at = expected.find("<prefix>")) {
        expected.replace(at, 8, prefix.path.string());
    }
    EXPECT_EQ(result.output, expected);
}

// Names the tests after their cases, as in Program/InstalledProgram.Case/ConfiguredMode, where the
// default would be a bare index.
INSTANTIATE_TEST_SUITE_P(Program, InstalledProgram, testing::ValuesIn(installCases),
                         [](const testing::TestParamInfo<InstallCase>& c) { return c.param.name; });

TEST(ProgramWithoutDisplay, SaysSoInsteadOfAborting) {
    TestFolder data;
    // The plan is worked out and printed before the display is needed, so it appears even without
    // one. The seed fixes the plan's length: 131.0 s at 30 frames a second are the 3930 nominal
    // frames.
    const std::string summary =
        "[DavivEruZiv] mode=grid head_bucket=center\n[DavivEruZiv] seed=7\n"
        "[DavivEruZiv] planned duration=131.0s nominal frames=3930\n[DavivEruZiv] data_dir=" +
        data.path.string() + "\n";
    // A variable without a value is removed from the inherited environment, which differs from an
    // empty one. The second case names a display on which no server is expected to listen.
    const struct {
        const char* name;
        std::map<std::string, std::optional<std::string>> environment;
    } cases[] = {
        {"NoDisplayAtAll",
         {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}}},
        {"DisplayNobodyServes", {{"DISPLAY", ":4093"}, {"QT_QPA_PLATFORM", "xcb"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since the table's entries are constant and the settings folder is known only at
        // run time.
        auto environment = c.environment;
        environment["XDG_CONFIG_HOME"] = (data.path / "config").string();
        const CapturedRun result = runCaptured(
            ProgramLaunch{.arguments = {"--mode", "grid", "--seed", "7", "--data-dir", data.path.string()},
                          .environment = environment});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, summary + "[DavivEruZiv] cannot connect to the X display\n");
        // An abort within Qt would leave its words here and end the program by a signal; the
        // program has to notice the missing display before that.
        EXPECT_EQ(result.errorOutput, "");
    }
}

TEST(ProgramLibraryMessages, QtSpeaksOnStandardOutput) {
    // A platform that does not exist is fatal to Qt; what it says on the way
    // out still comes as the program's own lines, and as the last words of
    // the abort that follows on standard error.
    const CapturedRun result =
        runCaptured(ProgramLaunch{.arguments = {"--list-monitors"},
                                  .environment = {{"QT_QPA_PLATFORM", "no-such-platform"}}});
    const std::string cause = "Could not find the Qt platform plugin \"no-such-platform\"";
    EXPECT_TRUE(result.errorOutput.starts_with(cause)) << result.errorOutput;
    // The first and last occurrence are the same one, so the cause is said just once on standard
    // error, although it also goes to standard output.
    EXPECT_EQ(result.errorOutput.find(cause), result.errorOutput.rfind(cause)) << result.errorOutput;
    // Only a failure is asked for, not a certain code, as the way an abort is reported is not the
    // point of this test.
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.output.find("[DavivEruZiv] Could not find the Qt platform plugin \"no-such-platform\""),
              std::string::npos)
        << result.output;
    for (const auto& line : result.lines()) EXPECT_TRUE(line.starts_with("[DavivEruZiv] ")) << line;
}

// A command's result is what it is run for: one that could not be written
// whole (a full disk, a file at its size limit, a reader that went away, a
// standard output the command was started without) fails the command with 1
// and says so on standard error, as coreutils' commands do; one written to
// /dev/null was written. A size limit is a write error, never the process's
// end by SIGXFSZ.
struct ResultCommand {
    std::string name;
    std::vector<std::string> arguments;
};

// Four ways for a write to standard output to fail, and `discarded` as the counterpart that must
// succeed: without it a program that reported failure for every output would pass.
enum class ResultOutput { full, atItsSizeLimit, readerGone, closed, discarded };

// Smaller than every result, as `ulimit -f 1` (1,024 bytes) is smaller than
// the usage text.
constexpr const char* resultFileLimit = "--fsize=16";

// One command paired with one kind of output; resultCases builds every pair.
struct ResultCase {
    ResultCommand command;
    ResultOutput output;
};

// Prints the command alone, as the output is already part of the test's name.
void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.command.name; }

// Commands whose whole purpose is what they print. Their results differ in length, but each must
// be longer than the 16 bytes the size limit allows, or that case would not fail.
const ResultCommand resultCommands[] = {
    {"DescribePlan", {"--describe-plan", "--mode", "grid", "--seed", "3"}},
    {"Help", {"--help"}},
    {"ListMonitors", {"--list-monitors"}},
    {"ListCameras", {"--list-cameras"}},
};

std::string outputName(ResultOutput output) {
    switch (output) {
        case ResultOutput::full: return "ToAFullDisk";
        case ResultOutput::atItsSizeLimit: return "ToAFileAtItsSizeLimit";
        case ResultOutput::readerGone: return "ToAPipeWhoseReaderWentAway";
        case ResultOutput::closed: return "ToAClosedStandardOutput";
        case ResultOutput::discarded: return "ToDevNull";
    }
    // Reached for no named value. The switch has no default, so that a compiler can warn when an
    // enumerator is added without a name here.
    return "";
}

// The program with standard output `output` and standard error a pipe read
// to its end; SIGPIPE and SIGXFSZ at their default action, so that only the
// program's own handling counts. A file at its size limit is a new file that
// takes `resultFileLimit` bytes (prlimit, as a shell's `ulimit -f`). `limit`
// only turns a program that never ends into a failure.
CapturedRun runWithOutput(const std::vector<std::string>& arguments, ResultOutput output, const fs::path& settings) {
    CapturedRun run;
    // Declared here so that the folder outlives the child: it is removed on return, after the
    // child has been waited for.
    const TestFolder resultFolder;
    const std::string resultFile = (resultFolder.path / "result").string();
    int errorEnds[2];
    int outputEnds[2];
    // With O_CLOEXEC the child keeps only the ends handed to it on purpose. A stray copy of the
    // read end of the output pipe would count as a reader, and the write would then not fail.
    if (::pipe2(errorEnds, O_CLOEXEC) != 0 || ::pipe2(outputEnds, O_CLOEXEC) != 0) return run;
    ::close(outputEnds[0]);  // the reader went away before the program wrote
    std::vector<std::string> argv{DIVOR_PROGRAM};
    // prlimit sets the limit on itself and then becomes the program, which inherits it. The "--"
    // ends prlimit's own options, so those of the program are left alone.
    if (output == ResultOutput::atItsSizeLimit) argv = {"/usr/bin/prlimit", resultFileLimit, "--", DIVOR_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The offscreen platform lets --list-monitors do its work without a display, so a failure can
    // only come from the output. Variables without a value are removed.
    std::vector<std::string> environment = environmentChangedBy({{"XDG_CONFIG_HOME", settings.string()},
                                                                 {"DISPLAY", std::nullopt},
                                                                 {"WAYLAND_DISPLAY", std::nullopt},
                                                                 {"QT_QPA_PLATFORM", "offscreen"},
                                                                 {"LANG", "C.UTF-8"},
                                                                 {"LC_ALL", "C.UTF-8"}});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output == ResultOutput::readerGone) {
        // The copy made by dup2 does not carry the close-on-exec flag, so it stays open in the
        // program. With no reader left, a write to it fails with EPIPE.
        posix_spawn_file_actions_adddup2(&actions, outputEnds[1], STDOUT_FILENO);
    } else if (output == ResultOutput::closed) {
        // The program starts with no descriptor 1 at all, so a write to it fails with EBADF.
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else if (output == ResultOutput::atItsSizeLimit) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, resultFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    } else {
        // /dev/full opens normally and refuses every write with ENOSPC, while /dev/null takes
        // everything. Either way the opening succeeds and only the write makes the difference.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                         output == ResultOutput::full ? "/dev/full" : "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, errorEnds[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal that the parent ignores stays ignored in a program it starts. If the test runner
    // ignored SIGPIPE or SIGXFSZ, the program would survive the write without any handling of its
    // own.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without this flag the set of signals above would have no effect.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // posix_spawn wants arrays of pointers ended by a null pointer. These point into the strings
    // of `argv` and `environment`, which must not change or go away before the call.
    std::vector<char*> argumentPointers;
    for (std::string& argument : argv) argumentPointers.push_back(argument.data());
    argumentPointers.push_back(nullptr);
    std::vector<char*> environmentPointers;
    for (std::string& variable : environment) environmentPointers.push_back(variable.data());
    environmentPointers.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argumentPointers[0], &actions, &attributes, argumentPointers.data(),
                                      environmentPointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errorEnds[1]);
    ::close(outputEnds[1]);
    // posix_spawn returns the error number itself. There is no child to wait for in this case, so
    // only the remaining end of the pipe has to be closed.
    if (spawned != 0) {
        ::close(errorEnds[0]);
        return run;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd readable{errorEnds[0], POLLIN, 0};
    char buffer[4096];
    while (std::chrono::steady_clock::now() < limit) {
        // Waits in steps of 100 ms, so the deadline is looked at again even when the program says
        // nothing. A timeout and an interrupted poll both just go round once more.
        if (::poll(&readable, 1, 100) <= 0) continue;
        const ssize_t count = ::read(errorEnds[0], buffer, sizeof buffer);
        // Zero is the end of the stream, which comes when the last write end is closed. The parent
        // has to give up its own copy before this loop, or the end would not come even after the
        // child is gone.
        if (count <= 0) break;
        run.errorOutput.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(errorEnds[0]);
    int status = 0;
    // Past the deadline the child is killed first, since waiting for a program that never ends
    // would block the test for good.
    if (std::chrono::steady_clock::now() >= limit) {
        run.ending = "was still running after 60 s";
        ::kill(child, SIGKILL);
    } else {
        run.ending = "ended";
    }
    ::waitpid(child, &status, 0);
    // A death by signal becomes 128 plus its number, as shells report it: SIGPIPE (13) gives 141
    // and SIGKILL (9) gives 137. Such an end can therefore not be taken for the exit code 1 the
    // tests want.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

class ResultThatCouldNotBeWritten : public testing::TestWithParam<ResultCase> {};

TEST_P(ResultThatCouldNotBeWritten, FailsTheCommandAndSaysSoOnStandardError) {
    const ResultCase& c = GetParam();
    const TestFolder settings;
    const CapturedRun result = runWithOutput(c.command.arguments, c.output, settings.path);
    if (c.output == ResultOutput::discarded) {
        EXPECT_EQ(result.exitCode, 0) << "a result written to /dev/null failed: " << result;
        EXPECT_EQ(result.errorOutput, "");
        return;
    }
    EXPECT_EQ(result.exitCode, 1) << "a result that could not be written counted as written: " << result;
    // The system's texts for ENOSPC, EFBIG, EPIPE and EBADF. They are in English because the run
    // sets the locale to C.UTF-8. There is no entry for `discarded`, which has returned before the
    // lookup.
    const std::map<ResultOutput, std::string> causes = {{ResultOutput::full, "No space left on device"},
                                                         {ResultOutput::atItsSizeLimit, "File too large"},
                                                         {ResultOutput::readerGone, "Broken pipe"},
                                                         {ResultOutput::closed, "Bad file descriptor"}};
    const std::string said =
        "[DavivEruZiv] the result could not be written to standard output: " + causes.at(c.output) + "\n";
    // Equality, not a search: the one line must be all there is on standard error, said once
    // however many writes failed.
    EXPECT_EQ(result.errorOutput, said);
}

// Every command with every output, 4 * 5 = 20 cases. A command added to the table is thereby
// tested against all five outputs.
std::vector<ResultCase> resultCases() {
    std::vector<ResultCase> cases;
    for (const ResultCommand& command : resultCommands) {
        for (const ResultOutput output :
             {ResultOutput::full, ResultOutput::atItsSizeLimit, ResultOutput::readerGone, ResultOutput::closed,
              ResultOutput::discarded}) {
            cases.push_back({command, output});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Program, ResultThatCouldNotBeWritten, testing::ValuesIn(resultCases()),
                         [](const testing::TestParamInfo<ResultCase>& c) {
                             // Joined without a separator, as in DescribePlanToAFullDisk; each
                             // pair gives a name of its own, which GoogleTest requires.
                             return c.param.command.name + outputName(c.param.output);
                         });

}  // namespace
