// The simulated launch as a script runs it, over a data folder where one
// session's upload record is hostile: whatever its shape up to the bound, the
// launch without a control plane, which holds no lock and only reads, names
// it in one line as it does any record it cannot decode, leaves it as it is,
// and finds the resumable session beside it. An upload record of 1 MiB of "{}," held
// this launch for 21 s, and one of 8 MiB for more than ten minutes; the
// test's timeout stands for a time bound of its own.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "CapturedProgram.h"
#include "DavivEruZiv/Services/UserInstanceLock.h"
#include "DavivEruZiv/tests/FolderSnapshot.h"
#include "DavivEruZiv/tests/InstalledCopy.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/tests/HostileInput.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/SessionLifecycleFixtures.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

using HostileInput::arrayOf;

struct HostileRecord {
    std::string name;
    // Made when the case runs, not when the test program starts.
    std::string (*bytes)();
};

void PrintTo(const HostileRecord& record, std::ostream* out) { *out << record.name; }

const std::vector<HostileRecord> hostileRecords = {
    {"NotJSON", [] { return std::string("{"); }},
    {"ObjectsOfOneMiB", [] { return arrayOf("{}", 1024 * 1024); }},
    {"ObjectsAtTheBound", [] { return arrayOf("{}", LocalJSONFile::maximumBytes); }},
    {"StringsAtTheBound", [] { return arrayOf(R"("")", LocalJSONFile::maximumBytes); }},
    {"NumbersAtTheBound", [] { return arrayOf("0", LocalJSONFile::maximumBytes); }},
    {"OneNumberAsLongAsTheBound", [] { return "[" + std::string(LocalJSONFile::maximumBytes - 2, '7') + "]"; }},
};

class SimulatedLaunchBesideAHostileRecord : public testing::TestWithParam<HostileRecord> {};

}  // namespace

TEST_P(SimulatedLaunchBesideAHostileRecord, NamesItLeavesItAndFindsTheResumableSession) {
    using namespace SessionLifecycleFixtures;
    TestFolder folder;
    const fs::path dataDir = folder.path / "data";
    const std::string collectionID = collection(1);
    const fs::path resumable = uploadingSession(
        dataDir, "resumable", uploadRecord(collectionID, UploadState::failed, "2026-12-14T06:00:00Z", 2, 5));
    const fs::path hostile = sessionFolder(dataDir, "hostile") / PersistedUploadState::fileName;
    const std::string hostileBytes = GetParam().bytes();
    write(hostile, hostileBytes);

    const CapturedRun launch = runCaptured(ProgramLaunch{
        .arguments = {"--simulate-launch", "--data-dir", dataDir.string()},
        .environment = {{"XDG_CONFIG_HOME", (folder.path / "config").string()},
                        {"ZORUZO_DIVOR_TOKEN_FILE", (folder.path / "token.json").string()},
                        {"LANG", "C.UTF-8"},
                        {"LC_ALL", "C.UTF-8"}}});
    EXPECT_EQ(launch.exitCode, 1);
    EXPECT_EQ(launch.lines(), (std::vector<std::string>{
                                  "[launch] data_root=" + dataDir.string(),
                                  "[launch] upload record " + hostile.string() +
                                      " cannot be read (upload_state.json is not JSON); left as it is: only the "
                                      "application or a launch with --control-plane sets it aside",
                                  "[launch] route=resume_upload",
                                  "[launch] session=" + resumable.string(),
                                  "[launch] collection_id=" + collectionID,
                                  "[launch] progress_before=2/5",
                                  "[DavivEruZiv] --simulate-launch needs --control-plane to actually resume",
                              }));
    EXPECT_EQ(launch.errorOutput, "");
    // Read, never moved, changed or deleted.
    EXPECT_EQ(TestFiles::readFile(hostile.string()), hostileBytes);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(hostile.parent_path()), fs::directory_iterator()),
              std::vector<fs::path>{hostile});
}

INSTANTIATE_TEST_SUITE_P(SimulatedLaunch, SimulatedLaunchBesideAHostileRecord, testing::ValuesIn(hostileRecords),
                         [](const testing::TestParamInfo<HostileRecord>& record) { return record.param.name; });

// A sessions folder that cannot be listed (mode 000, which a superuser is
// not refused: the refusing file system stands in) holds an upload nobody can
// see: the launch names the folder and the error, and decides no route.
TEST(SimulatedLaunchOverAnUnlistableFolder, SaysItCannotBeReadAndDecidesNothing) {
    using namespace SessionLifecycleFixtures;
    TestFolder folder;
    const fs::path dataDir = folder.path / "data";
    uploadingSession(dataDir, collection(1), uploadRecord(collection(1), UploadState::failed, "2026-12-14T06:00:00Z", 2, 5));
    std::map<std::string, std::optional<std::string>> environment{
        {"XDG_CONFIG_HOME", (folder.path / "config").string()},
        {"ZORUZO_DIVOR_TOKEN_FILE", (folder.path / "token.json").string()},
        {"LANG", "C.UTF-8"},
        {"LC_ALL", "C.UTF-8"}};
    for (const auto& [name, value] : RefusingFileSystem::unlistableFolder(dataDir / "sessions")) {
        environment[name] = value;
    }
    const CapturedRun probe = runCaptured(ProgramLaunch{
        .arguments = {(dataDir / "sessions").string()}, .environment = environment, .program = "/bin/ls"});
    ASSERT_NE(probe.exitCode, 0) << "the refusing file system let ls list the folder: " << probe.output;

    const CapturedRun launch = runCaptured(ProgramLaunch{
        .arguments = {"--simulate-launch", "--data-dir", dataDir.string()}, .environment = environment});
    EXPECT_EQ(launch.exitCode, 1);
    EXPECT_EQ(launch.lines(), (std::vector<std::string>{"[DavivEruZiv] cannot list " + (dataDir / "sessions").string() +
                                                        ": Permission denied"}));
    EXPECT_EQ(launch.errorOutput, "");
}

// An installed program whose divor_config.json names a control plane: the
// launch simulated without --control-plane on the command line still only
// reads. It names the undecodable record and leaves it, does not resume on
// the installed plane, holds no lock (so the running application does not
// keep it out) and leaves every byte under the prefix (program, data,
// settings, home) as it was.
TEST(SimulatedLaunchOfAnInstalledProgramWithAPlane, OnlyReadsBesideTheRunningApplication) {
    using namespace SessionLifecycleFixtures;
    // A loopback port nothing listens on: a run that wrongly resumed would be
    // refused at once, never reach a network.
    const InstalledCopy installed(R"({"control_plane": "https://127.0.0.1:9"})");
    const fs::path prefix = installed.prefix.path;
    const fs::path dataDir = prefix / "data";
    const std::string collectionID = collection(1);
    const fs::path resumable = uploadingSession(
        dataDir, "resumable", uploadRecord(collectionID, UploadState::failed, "2026-12-14T06:00:00Z", 2, 5));
    const fs::path undecodable = sessionFolder(dataDir, "undecodable") / PersistedUploadState::fileName;
    write(undecodable, "{");
    const ProcessEnvironment::Environment user{{"XDG_CONFIG_HOME", (prefix / "config").string()},
                                               {"HOME", (prefix / "home").string()}};
    fs::create_directories(prefix / "home");
    auto application = UserInstanceLock::take(UserInstanceLock::folder(user), UserInstanceLock::Holder::application);
    ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(application)) << "the test could not hold the lock";
    const FolderSnapshot::Entries before = FolderSnapshot::of(prefix);

    const CapturedRun launch = runCaptured(ProgramLaunch{
        .arguments = {"--simulate-launch", "--data-dir", dataDir.string()},
        .environment = {{"XDG_CONFIG_HOME", user.at("XDG_CONFIG_HOME")},
                        {"HOME", user.at("HOME")},
                        {"XDG_DATA_HOME", (prefix / "xdg").string()},
                        {"ZORUZO_DIVOR_TOKEN_FILE", (prefix / "token.json").string()},
                        {"LANG", "C.UTF-8"},
                        {"LC_ALL", "C.UTF-8"}},
        .program = installed.program.string()});

    EXPECT_EQ(launch.lines(), (std::vector<std::string>{
                                  "[launch] data_root=" + dataDir.string(),
                                  "[launch] upload record " + undecodable.string() +
                                      " cannot be read (upload_state.json is not JSON); left as it is: only the "
                                      "application or a launch with --control-plane sets it aside",
                                  "[launch] route=resume_upload",
                                  "[launch] session=" + resumable.string(),
                                  "[launch] collection_id=" + collectionID,
                                  "[launch] progress_before=2/5",
                                  "[DavivEruZiv] --simulate-launch needs --control-plane to actually resume",
                              }))
        << launch;
    EXPECT_EQ(launch.exitCode, 1) << launch;
    EXPECT_EQ(launch.errorOutput, "");
    EXPECT_EQ(FolderSnapshot::changes(before, FolderSnapshot::of(prefix)), "")
        << "entries the read-only launch created (+), removed (-) or changed (~)";
}
