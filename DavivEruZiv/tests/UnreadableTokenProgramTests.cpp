// The built program started with its token file (ZORUZO_DIVOR_TOKEN_FILE)
// replaced by something it can never read as a token: a FIFO, a folder, or
// bytes that do not decode. Both `--onboard` and the participant application
// used to take it for no token, without a word, and their next claim wrote
// over it. Now each names it in one line, sets it aside beside itself once,
// and the claim goes on against the loopback server; a FIFO never holds
// either. A token file the disk fails to read stops `--onboard` before its
// claim and stays as it was. The runs end on the lines themselves; their
// bound only turns a program that hangs into a failure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DavivEruZiv/tests/CapturedProgram.h"
#include "DavivEruZiv/tests/LoopbackControlPlaneProcess.h"
#include "DavivEruZiv/tests/LoopbackServerProgram.h"
#include "DavivEruZiv/tests/ProgramUntilWindow.h"
#include "DivorCaptureEngine/FixtureSession.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Campaign/CollectionCampaignStoring.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

struct PlantedTokenFile {
    const char* name;
    void (*plant)(const fs::path& file);
    fs::file_type kind;
    // What the line says of it after the file's name.
    const char* cause;
};

void PrintTo(const PlantedTokenFile& c, std::ostream* out) { *out << c.name; }

const PlantedTokenFile plantedTokenFiles[] = {
    {"FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file; }, fs::file_type::fifo,
     "cannot read {file}: it is not a regular file"},
    {"Folder",
     [](const fs::path& file) {
         fs::create_directories(file);
         std::ofstream(file / "notes.txt") << "kept";
     },
     fs::file_type::directory, "cannot read {file}: it is not a regular file"},
    {"UndecodableBytes",
     [](const fs::path& file) { std::ofstream(file) << R"({"token": "tok_cut-short", "collection_id)"; },
     fs::file_type::regular, "collection token is not a JSON document"},
};

// The one line that names the token file and where it went.
std::string setAsideLine(const PlantedTokenFile& c, const fs::path& file) {
    std::string cause = c.cause;
    if (const auto at = cause.find("{file}"); at != std::string::npos) cause.replace(at, 6, file.string());
    return "collection token file(" + file.string() + ") cannot be read (" + cause + "); set aside as file(" +
           file.string() + ".unreadable), claimed anew when it is needed";
}

std::size_t timesFound(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class UnreadableTokenOnboard : public testing::TestWithParam<PlantedTokenFile> {
protected:
    CapturedRun onboard(const std::map<std::string, std::string>& fileSystem = {}) {
        ProgramLaunch launch{
            .arguments = {"--onboard", "--email", LoopbackControlPlaneProcess::invitedEmail, "--control-plane",
                          server.baseURL},
            .environment = {{"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"},
                            {"ZORUZO_DIVOR_TOKEN_FILE", token().string()},
                            {"XDG_CONFIG_HOME", (folder.path / "config").string()},
                            {"XDG_RUNTIME_DIR", (folder.path / "runtime").string()},
                            {"LANG", "C.UTF-8"},
                            {"LC_ALL", "C.UTF-8"}}};
        for (const auto& [name, value] : fileSystem) launch.environment[name] = value;
        return runCaptured(launch);
    }
    fs::path token() const { return folder.path / "token.json"; }

    const LoopbackControlPlaneProcess server{serverProgram()};
    const TestFolder folder;
};

}  // namespace

TEST_P(UnreadableTokenOnboard, NamesItInOneLineSetsItAsideOnceAndClaims) {
    const PlantedTokenFile& c = GetParam();
    ASSERT_EQ(server.post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
    c.plant(token());
    if (HasFatalFailure()) return;

    const CapturedRun run = onboard();
    EXPECT_EQ(run.exitCode, 0) << run;
    EXPECT_EQ(run.errorOutput, "");
    const std::vector<std::string> lines = run.lines();
    ASSERT_EQ(lines.size(), 5U) << run;
    EXPECT_EQ(lines[0], "[onboard] " + setAsideLine(c, token()));
    EXPECT_EQ(lines[1], "[onboard] onboarding_mode=email_direct");
    EXPECT_EQ(lines[4], "[onboard] token_store=file(" + token().string() + ")");
    // Kept whole beside it, and the claim's token in its place.
    EXPECT_EQ(fs::symlink_status(folder.path / "token.json.unreadable").type(), c.kind);
    const std::optional<CollectionToken> claimed = FileCollectionTokenStore(token()).load();
    ASSERT_TRUE(claimed) << run;
    EXPECT_EQ(lines[3], "[onboard] collection_id=" + claimed->collectionID);

    // Nothing is set aside twice.
    const CapturedRun again = onboard();
    EXPECT_EQ(again.exitCode, 0) << again;
    EXPECT_EQ(again.lines().size(), 4U) << again;
    EXPECT_FALSE(fs::exists(folder.path / "token.json.unreadable-2"));
}

INSTANTIATE_TEST_SUITE_P(Planted, UnreadableTokenOnboard, testing::ValuesIn(plantedTokenFiles),
                         [](const testing::TestParamInfo<PlantedTokenFile>& c) { return std::string(c.param.name); });

// The disk fails every read of the token file: the claim is not made, and
// the file is neither set aside nor written over.
TEST(TokenFileThatFailsToReadOnboard, StopsBeforeTheClaimAndLeavesTheFile) {
    const LoopbackControlPlaneProcess server{serverProgram()};
    ASSERT_EQ(server.post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
    const TestFolder folder;
    const fs::path token = folder.path / "token.json";
    CollectionToken earlier{"tok_earlier", "col_earlier", "i***@strict.invalid", std::nullopt, std::nullopt,
                            std::nullopt};
    FileCollectionTokenStore(token).save(earlier);
    ProgramLaunch launch{
        .arguments = {"--onboard", "--email", LoopbackControlPlaneProcess::invitedEmail, "--control-plane",
                      server.baseURL},
        .environment = {{"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"},
                        {"ZORUZO_DIVOR_TOKEN_FILE", token.string()},
                        {"XDG_CONFIG_HOME", (folder.path / "config").string()},
                        {"XDG_RUNTIME_DIR", (folder.path / "runtime").string()},
                        {"LANG", "C.UTF-8"},
                        {"LC_ALL", "C.UTF-8"}}};
    for (const auto& [name, value] : RefusingFileSystem::readFailingFor("token.json")) launch.environment[name] = value;
    const CapturedRun run = runCaptured(launch);

    EXPECT_NE(run.exitCode, 0) << run;
    EXPECT_NE(run.output.find("cannot read " + token.string() + ": Input/output error"), std::string::npos) << run;
    EXPECT_EQ(run.output.find("onboarding_mode"), std::string::npos) << "claimed: " << run;
    EXPECT_EQ(FileCollectionTokenStore(token).load(), earlier);
    EXPECT_FALSE(fs::exists(folder.path / "token.json.unreadable"));
}

namespace {

// The participant application over a recording that waits for its upload,
// signed in by its saved campaign: its upload claims the collection again
// and keeps the claim's token in the token file.
class UnreadableTokenApplication : public testing::TestWithParam<PlantedTokenFile> {};

}  // namespace

TEST_P(UnreadableTokenApplication, NamesItInOneLineSetsItAsideOnceAndItsClaimUploads) {
    const PlantedTokenFile& c = GetParam();
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    const LoopbackControlPlaneProcess server(serverProgram());
    ASSERT_EQ(server.post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
    const AuthorizedCollectionSession recorded = server.authorizeNewCollection();
    const TestFolder prefix;
    const fs::path data = prefix.path / "data";
    const fs::path session = FixtureSession::write(data / "sessions" / recorded.collectionID, 12, 30, 320, 240);
    PendingUploadMarker(recorded.collectionID, recorded.gazeProfileID, "2026-12-14T06:00:00Z").save(session);

    std::map<std::string, std::optional<std::string>> environment =
        participantEnvironment(prefix.path, xvfb.displayName());
    std::map<std::string, std::string> stores;
    for (const auto& [name, value] : environment) {
        if (value) stores[name] = *value;
    }
    std::vector<std::string> acknowledged;
    for (const auto& point : recorded.policy.requiredAcknowledgements()) acknowledged.push_back(point.id);
    CollectionCampaignStore::resolve(stores)->save(CollectionCampaign(
        LoopbackControlPlaneProcess::invitedEmail, "i***@strict.invalid", recorded.gazeProfileID,
        recorded.policy.version(), recorded.policy.hash, recorded.policy.retentionDefaultID(), acknowledged,
        "测试 参与者", LoopbackControlPlaneProcess::signaturePNG, {recorded.collectionID}, {}, std::nullopt,
        CampaignFixtures::task("S1", 1)));
    fs::create_directories(prefix.path / "runtime");
    fs::permissions(prefix.path / "runtime", fs::perms::owner_all);
    const fs::path token = prefix.path / "token.json";
    c.plant(token);
    if (HasFatalFailure()) return;

    ProgramLaunch launch{
        .arguments = {"--control-plane", server.baseURL, "--data-dir", data.string()},
        .environment = environment,
        .workingDirectory = prefix.path,
    };
    launch.answered = [](const std::string& output) {
        return output.find("background upload: server quality check passed: ") != std::string::npos ||
               output.find("upload stopped: ") != std::string::npos ||
               output.find("start stopped: ") != std::string::npos;
    };
    launch.endingSignal = SIGTERM;
    const CapturedRun run = runCaptured(launch);

    EXPECT_EQ(run.errorOutput, "");
    EXPECT_NE(run.output.find("[DavivEruZiv] " + setAsideLine(c, token) + "\n"), std::string::npos) << run;
    EXPECT_EQ(timesFound(run.output, "] collection token "), 1U) << run;
    EXPECT_NE(run.output.find("background upload: server quality check passed: "), std::string::npos) << run;
    EXPECT_EQ(fs::symlink_status(prefix.path / "token.json.unreadable").type(), c.kind);
    // The claim of the upload kept its token where the planted file was.
    const std::optional<CollectionToken> claimed = FileCollectionTokenStore(token).load();
    ASSERT_TRUE(claimed) << run;
    EXPECT_EQ(claimed->collectionID, recorded.collectionID);
    const auto uploaded = PersistedUploadState::load(session);
    ASSERT_TRUE(uploaded) << run;
    EXPECT_EQ(uploaded->state, UploadState::trainingReady) << run;
}

INSTANTIATE_TEST_SUITE_P(Planted, UnreadableTokenApplication, testing::ValuesIn(plantedTokenFiles),
                         [](const testing::TestParamInfo<PlantedTokenFile>& c) { return std::string(c.param.name); });
