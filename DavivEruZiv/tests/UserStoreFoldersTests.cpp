/*
 * Checks which folders UserStoreFolders::of returns for a run, and in which order, from its
 * arguments and a Facts value that carries the environment, the working folder, the user
 * database's home and a callback asking about the keyring. One suite walks a table of runs,
 * compares whole folder lists and notes whether the keyring was asked about. The other builds a
 * real data folder, reaches its one session through links and described bind mounts, and expects
 * the same data and sessions folders each time.
 */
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
    // The answer the keyring callback gives. It cannot matter in a case whose keyringAsked is
    // false, because the callback is then not called.
    bool keyringReachable;
    // Under /w, the working folder; "keyring" stands for the user database
    // home's settings folder.
    std::vector<std::string> folders;
    // Whether the callback must be called at all. Being asked and being reachable are separate:
    // ApplicationWithoutAReachableKeyring expects the question but no folder for it.
    bool keyringAsked;
    // Whether the user database's home can hold the keyring's lock.
    bool databaseHomeUsable = true;
};

// GoogleTest finds this through the namespace of StoreCase, so it has to stay in the same one. A
// failing case then shows its name instead of its raw bytes.
void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.name; }

// Globals of one file are initialised in the order they are defined, and the tables below copy
// this string while they are built, so it has to stay above them.
const std::string storesControlPlane = "https://cp.example.org";

// Both stores lie in files, so the keyring is not needed and each file adds its parent:
// /t/token.json gives /t. Without XDG_CONFIG_HOME the settings folder falls back to .config under
// HOME.
const ProcessEnvironment::Environment storesInFilesAtHome = {{"HOME", "/h"},
                                                     {"ZORUZO_DIVOR_TOKEN_FILE", "/t/token.json"},
                                                     {"ZORUZO_DIVOR_CAMPAIGN_FILE", "/c/campaign.json"}};

// No file variable is set, so the token and the campaign both go to the keyring. XDG_CONFIG_HOME
// takes precedence over HOME for the settings folder; HOME still matters when the database home is
// unusable.
const ProcessEnvironment::Environment storesInTheKeyringAtHome = {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}};

// Lists are in the order of the result: settings, data, sessions, then the token's and the
// campaign's places, with a folder that serves twice listed once. In ApplicationWithRelativePlaces
// the relative XDG_CONFIG_HOME is passed over and there is no HOME, so the settings land in the
// database home, while token.json gives /w and c/campaign.json gives /w/c. An upload takes its
// data folder from the session's path, not from --data-dir: /e/sessions/col_1/ gives /e and
// /e/sessions, but /e/col_1 gives neither.
const std::vector<StoreCase> userStoreCases = {
    {"ApplicationWithFileStores",
     {"--control-plane", storesControlPlane, "--data-dir", "/d"},
     storesInFilesAtHome,
     true,
     {"/h/.config/DavivEruZiv", "/d", "/d/sessions", "/t", "/c"},
     false},
    {"ApplicationWithRelativePlaces",
     {"--control-plane", storesControlPlane, "--data-dir", "d"},
     {{"XDG_CONFIG_HOME", "x"}, {"ZORUZO_DIVOR_TOKEN_FILE", "token.json"}, {"ZORUZO_DIVOR_CAMPAIGN_FILE", "c/campaign.json"}},
     true,
     {"keyring", "/w/d", "/w/d/sessions", "/w", "/w/c"},
     false},
    {"ApplicationWithTheKeyring",
     {"--control-plane", storesControlPlane, "--data-dir", "/d"},
     storesInTheKeyringAtHome,
     true,
     {"/x/DavivEruZiv", "/d", "/d/sessions", "keyring"},
     true},
    {"ApplicationWithTheCampaignInTheKeyring",
     {"--control-plane", storesControlPlane, "--data-dir", "/d"},
     {{"HOME", "/h"}, {"ZORUZO_DIVOR_TOKEN_FILE", "/t/token.json"}},
     true,
     {"/h/.config/DavivEruZiv", "/d", "/d/sessions", "/t", "keyring"},
     true},
    {"ApplicationWithoutAReachableKeyring",
     {"--control-plane", storesControlPlane, "--data-dir", "/d"},
     storesInTheKeyringAtHome,
     false,
     {"/x/DavivEruZiv", "/d", "/d/sessions"},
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
     {"/h/.config/DavivEruZiv", "/e", "/e/sessions", "/t"},
     false},
    {"UploadOfARelativeSession",
     {"--upload-session", "e/sessions/col_1", "--control-plane", storesControlPlane},
     storesInFilesAtHome,
     true,
     {"/h/.config/DavivEruZiv", "/w/e", "/w/e/sessions", "/t"},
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
     {"/h/.config/DavivEruZiv", "/d", "/d/sessions", "/t"},
     false},
    // A service, kiosk or container account: the home the user database
    // names is missing or cannot be written, and $HOME's settings folder
    // holds the keyring's lock, whatever the settings folder is.
    {"OnboardWithTheKeyringAndNoUsableDatabaseHome",
     {"--onboard", "--email", "a@b.c", "--control-plane", storesControlPlane},
     storesInTheKeyringAtHome,
     true,
     {"/x/DavivEruZiv", "/h/.config/DavivEruZiv"},
     true,
     false},
    {"ApplicationWithTheKeyringNoUsableDatabaseHomeAndHomeAsTheSettings",
     {"--control-plane", storesControlPlane, "--data-dir", "/d"},
     {{"HOME", "/h"}},
     true,
     {"/h/.config/DavivEruZiv", "/d", "/d/sessions"},
     true,
     false},
    {"OnboardWithTheKeyringNoUsableDatabaseHomeAndARelativeHome",
     {"--onboard", "--email", "a@b.c", "--control-plane", storesControlPlane},
     {{"HOME", "h"}, {"XDG_CONFIG_HOME", "/x"}},
     true,
     {"/x/DavivEruZiv"},
     true,
     false},
    {"LaunchThatOnlyReads", {"--simulate-launch", "--data-dir", "/d"}, storesInTheKeyringAtHome, true, {}, false},
    {"StandaloneRecorder", {"--data-dir", "/d"}, storesInTheKeyringAtHome, true, {}, false},
};

class UserStoreFoldersOfRun : public testing::TestWithParam<StoreCase> {};

TEST_P(UserStoreFoldersOfRun, AreEveryStoreItWritesAndNoOther) {
    const StoreCase& c = GetParam();
    // Counted rather than flagged so that a failure can say how often the question came; the check
    // itself only tells none from some.
    int keyringQuestions = 0;
    // The values go in by position. /home/person differs from every HOME in the table, so a folder
    // under it can only have come from the user database. The callback refers to locals of this
    // test and must not be called after it ends.
    const UserStoreFolders::Facts facts{c.environment, "/w", "/home/person",
                                        [&] {
                                            ++keyringQuestions;
                                            return c.keyringReachable;
                                        },
                                        c.databaseHomeUsable};
    const Arguments arguments = Arguments::parse(c.arguments);

    // The kind of run is worked out from the same arguments, so each case also covers that choice.
    // The link and mount test below names its run directly.
    const auto folders = UserStoreFolders::of(StartUp::requestedRun(arguments), arguments, facts);

    std::vector<std::string> seen;
    for (const UserInstanceLock::Folder& folder : folders) {
        // The label marks a path, not a purpose: it also appears when the settings themselves fall
        // back to the database home.
        seen.push_back(folder.path == "/home/person/.config/DavivEruZiv" ? "keyring" : folder.path.string());
        EXPECT_FALSE(folder.remedy.empty());
    }
    // Vectors are compared element by element, so a changed order or a repeated folder fails as
    // well as a missing one.
    EXPECT_EQ(seen, c.folders);
    EXPECT_EQ(keyringQuestions > 0, c.keyringAsked) << "asked " << keyringQuestions << " times";
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Runs, UserStoreFoldersOfRun, testing::ValuesIn(userStoreCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A session folder however it is reached (through a link to it, a link to
// its sessions folder, or a bind mount of either) belongs to the data folder
// and the sessions folder it lies in, as its links and the mounts resolve it.
struct ReachedSessionCase {
    const char* name;
    // Under the test's folder, which holds data/sessions/col_1.
    const char* session;
    // The mounts as /proc/self/mountinfo gives them; "{root}" stands for the
    // test's folder. None: there is no table.
    std::optional<std::string> mountinfo;
};

void PrintTo(const ReachedSessionCase& c, std::ostream* out) { *out << c.name; }

// The row for the whole file system. The bind mount rows name its id 23 as their parent and repeat
// its device 259:2, which ties them to the same file system.
const std::string wholeFileSystem = "23 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n";

// In a bind mount's row the first path is the source and the second the mount point, so
// bound-sessions/col_1 leads back to data/sessions/col_1 by swapping the one for the other. The
// trailing separator is a case of its own because the parent of "col_1-link/" is the link itself,
// not the folder around it.
const std::vector<ReachedSessionCase> reachedSessionCases = {
    {"Directly", "data/sessions/col_1", std::nullopt},
    {"ThroughALinkedSessionsFolder", "uploads/col_1", std::nullopt},
    {"ThroughALinkToTheSessionFolder", "col_1-link", std::nullopt},
    {"ThroughALinkWithATrailingSeparator", "col_1-link/", std::nullopt},
    {"ThroughABindMountOfTheSessionFolder", "bound-session",
     wholeFileSystem + "90 23 259:2 {root}/data/sessions/col_1 {root}/bound-session rw - ext4 /dev/nvme0n1p2 rw\n"},
    {"ThroughABindMountOfTheSessionsFolderUnderAnotherName", "bound-sessions/col_1",
     wholeFileSystem + "91 23 259:2 {root}/data/sessions {root}/bound-sessions rw - ext4 /dev/nvme0n1p2 rw\n"},
};

class SessionReachedAnotherWay : public testing::TestWithParam<ReachedSessionCase> {};

TEST_P(SessionReachedAnotherWay, BelongsToTheDataFolderAndSessionsFolderItLiesIn) {
    const ReachedSessionCase& c = GetParam();
    const TestFolder made;
    // The expected paths below are compared with resolved ones. Were the temporary folder itself
    // reached through a link, an unresolved root would never match them.
    const fs::path root = fs::canonical(made.path);
    fs::create_directories(root / "data" / "sessions" / "col_1");
    // The parent of uploads/col_1 is not called sessions, so the data folder can be found only
    // once the link is resolved.
    fs::create_directory_symlink(root / "data" / "sessions", root / "uploads");
    fs::create_directory_symlink(root / "data" / "sessions" / "col_1", root / "col_1-link");
    // Where the table says a bind mount is, a folder of its own stands.
    fs::create_directories(root / "bound-session");
    // These are real folders and not links, so resolving links leaves them where they are and only
    // the mount table can lead to the data folder.
    fs::create_directories(root / "bound-sessions" / "col_1");
    std::string table = c.mountinfo.value_or("");
    // Each bind mount row holds the mark twice, so the search goes on from the last place
    // replaced. The count 6 is the length of "{root}", and the loop ends because the inserted path
    // does not hold the mark itself.
    for (std::size_t at = table.find("{root}"); at != std::string::npos; at = table.find("{root}", at)) {
        table.replace(at, 6, root.string());
    }
    const Arguments arguments = Arguments::parse(
        {"--upload-session", (root / c.session).string(), "--control-plane", storesControlPlane});
    UserStoreFolders::Facts facts{storesInFilesAtHome, "/w", "/home/person", [] { return false; }};
    // Set only for cases that bring a table; the others keep whatever Facts does by default. The
    // lambda holds its own copy of the text.
    if (c.mountinfo) facts.mountTable = [table] { return table; };

    const auto folders = UserStoreFolders::of(StartUp::Run::sessionUpload, arguments, facts);

    // Settings, data, sessions and the token's folder, in that order. This must stop the test on a
    // mismatch, since the lines below index into the list.
    ASSERT_EQ(folders.size(), 4U);
    EXPECT_EQ(folders[1].path, root / "data");
    EXPECT_EQ(folders[2].path, root / "data" / "sessions");
    // An upload must leave an absent data folder absent, so both entries have to carry the flag.
    EXPECT_TRUE(folders[1].onlyWhenPresent && folders[2].onlyWhenPresent) << "a command made a data folder";
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionReachedAnotherWay, testing::ValuesIn(reachedSessionCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
