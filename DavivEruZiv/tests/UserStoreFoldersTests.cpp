#include "DavivEruZiv/CommandLine/UserStoreFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/CommandLine/StartUp.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

// The folders a run's lock lies in, from its arguments and environment:
// every store it writes, wherever a variable or an option puts it, and
// nothing it does not write.
struct StoreCase {
    const char* name;
    std::vector<std::string> arguments;
    ProcessEnvironment::Environment environment;
    bool keyringReachable;
    // Under /w, the working folder; "keyring" stands for the user database
    // home's settings folder.
    std::vector<std::string> folders;
    bool keyringAsked;
};

void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.name; }

const std::string storesControlPlane = "https://cp.example.org";

const ProcessEnvironment::Environment storesInFilesAtHome = {{"HOME", "/h"},
                                                     {"ZORUZO_DIVOR_TOKEN_FILE", "/t/token.json"},
                                                     {"ZORUZO_DIVOR_CAMPAIGN_FILE", "/c/campaign.json"}};

const ProcessEnvironment::Environment storesInTheKeyringAtHome = {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}};

const std::vector<StoreCase> userStoreCases = {
    {"ApplicationWithFileStores",
     {"--control-plane", storesControlPlane, "--data-dir", "/d"},
     storesInFilesAtHome,
     true,
     {"/h/.config/DavivEruZiv", "/d", "/t", "/c"},
     false},
    {"ApplicationWithRelativePlaces",
     {"--control-plane", storesControlPlane, "--data-dir", "d"},
     {{"XDG_CONFIG_HOME", "x"}, {"ZORUZO_DIVOR_TOKEN_FILE", "token.json"}, {"ZORUZO_DIVOR_CAMPAIGN_FILE", "c/campaign.json"}},
     true,
     {"keyring", "/w/d", "/w", "/w/c"},
     false},
    {"ApplicationWithTheKeyring",
     {"--control-plane", storesControlPlane, "--data-dir", "/d"},
     storesInTheKeyringAtHome,
     true,
     {"/x/DavivEruZiv", "/d", "keyring"},
     true},
    {"ApplicationWithTheCampaignInTheKeyring",
     {"--control-plane", storesControlPlane, "--data-dir", "/d"},
     {{"HOME", "/h"}, {"ZORUZO_DIVOR_TOKEN_FILE", "/t/token.json"}},
     true,
     {"/h/.config/DavivEruZiv", "/d", "/t", "keyring"},
     true},
    {"ApplicationWithoutAReachableKeyring",
     {"--control-plane", storesControlPlane, "--data-dir", "/d"},
     storesInTheKeyringAtHome,
     false,
     {"/x/DavivEruZiv", "/d"},
     true},
    {"OnboardWritesTheTokenAlone",
     {"--onboard", "--email", "a@b.c", "--control-plane", storesControlPlane, "--data-dir", "/d"},
     storesInFilesAtHome,
     true,
     {"/h/.config/DavivEruZiv", "/t"},
     false},
    {"OnboardWithTheKeyring",
     {"--onboard", "--email", "a@b.c", "--control-plane", storesControlPlane},
     storesInTheKeyringAtHome,
     true,
     {"/x/DavivEruZiv", "keyring"},
     true},
    {"UploadOfASessionInADataFolder",
     {"--upload-session", "/e/sessions/col_1/", "--control-plane", storesControlPlane, "--data-dir", "/d"},
     storesInFilesAtHome,
     true,
     {"/h/.config/DavivEruZiv", "/e", "/t"},
     false},
    {"UploadOfARelativeSession",
     {"--upload-session", "e/sessions/col_1", "--control-plane", storesControlPlane},
     storesInFilesAtHome,
     true,
     {"/h/.config/DavivEruZiv", "/w/e", "/t"},
     false},
    {"UploadOfASessionKeptElsewhere",
     {"--upload-session", "/e/col_1", "--control-plane", storesControlPlane, "--data-dir", "/d"},
     storesInFilesAtHome,
     true,
     {"/h/.config/DavivEruZiv", "/t"},
     false},
    {"LaunchThatResumes",
     {"--simulate-launch", "--control-plane", storesControlPlane, "--data-dir", "/d"},
     storesInFilesAtHome,
     true,
     {"/h/.config/DavivEruZiv", "/d", "/t"},
     false},
    {"LaunchThatOnlyReads", {"--simulate-launch", "--data-dir", "/d"}, storesInTheKeyringAtHome, true, {}, false},
    {"StandaloneRecorder", {"--data-dir", "/d"}, storesInTheKeyringAtHome, true, {}, false},
};

class UserStoreFoldersOfRun : public testing::TestWithParam<StoreCase> {};

TEST_P(UserStoreFoldersOfRun, AreEveryStoreItWritesAndNoOther) {
    const StoreCase& c = GetParam();
    int keyringQuestions = 0;
    const UserStoreFolders::Facts facts{c.environment, "/w", "/home/person", [&] {
                                            ++keyringQuestions;
                                            return c.keyringReachable;
                                        }};
    const Arguments arguments = Arguments::parse(c.arguments);

    const auto folders = UserStoreFolders::of(StartUp::requestedRun(arguments), arguments, facts);

    std::vector<std::string> seen;
    for (const UserInstanceLock::Folder& folder : folders) {
        seen.push_back(folder.path == "/home/person/.config/DavivEruZiv" ? "keyring" : folder.path.string());
        EXPECT_FALSE(folder.remedy.empty());
    }
    EXPECT_EQ(seen, c.folders);
    EXPECT_EQ(keyringQuestions > 0, c.keyringAsked) << "asked " << keyringQuestions << " times";
}

INSTANTIATE_TEST_SUITE_P(Runs, UserStoreFoldersOfRun, testing::ValuesIn(userStoreCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A session reached through a link to a data folder's sessions belongs to
// that data folder.
TEST(UserStoreFolders, ASessionReachedThroughALinkBelongsToItsDataFolder) {
    const TestFolder root;
    fs::create_directories(root.path / "data" / "sessions" / "col_1");
    fs::create_directory_symlink(root.path / "data" / "sessions", root.path / "uploads");
    const Arguments arguments =
        Arguments::parse({"--upload-session", (root.path / "uploads" / "col_1").string(), "--control-plane", storesControlPlane});
    const UserStoreFolders::Facts facts{storesInFilesAtHome, "/w", "/home/person", [] { return false; }};

    const auto folders = UserStoreFolders::of(StartUp::Run::sessionUpload, arguments, facts);

    ASSERT_EQ(folders.size(), 3U);
    EXPECT_EQ(folders[1].path, fs::canonical(root.path / "data"));
}

}  // namespace
