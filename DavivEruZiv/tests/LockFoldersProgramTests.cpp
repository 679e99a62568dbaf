// Where the program keeps its lock, tried as other users of the machine, a
// tidy participant and a lab's accounts would try it, through the built
// program: a store in a folder another user owns or may write is refused
// with one line naming the folder and why, whatever that user made or holds
// there first; the README's own example leaves no lock file in the home once
// it ends; an account whose home in the user database cannot be written
// starts with its keyring and still meets a second start; and a session
// folder reached through a link or a bind mount is the running application's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "AccessAclAttribute.h"
#include "CapturedProgram.h"
#include "DavivEruZiv/CommandLine/StartUp.h"
#include "DavivEruZiv/Onboarding/IdentityPageCopy.h"
#include "DavivEruZiv/Services/UserInstanceLock.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "FolderSnapshot.h"
#include "LanguageScope.h"
#include "OtherUserProcess.h"
#include "PrivateMountNamespace.h"
#include "ProgramUntilWindow.h"

namespace {

namespace fs = std::filesystem;

const std::string programSays = "[DavivEruZiv] ";
const std::string cannotGuard = programSays + "cannot make sure only one copy of DavivEruZiv runs: ";

using Variables = std::map<std::string, std::optional<std::string>>;

std::string withPrefix(std::string text, const fs::path& prefix) {
    for (std::size_t at = text.find("{prefix}"); at != std::string::npos; at = text.find("{prefix}", at)) {
        text.replace(at, 8, prefix.string());
    }
    return text;
}

// Runs a start until its answer: its end, or a first line other than
// `line`, which only a start that went on prints; that one is ended at once.
CapturedRun runUntilItEndsOrGoesOn(ProgramLaunch launch, const std::string& line) {
    launch.answered = [line](const std::string& output) {
        const auto end = output.find('\n');
        return end != std::string::npos && output.substr(0, end) != line;
    };
    return runCaptured(launch);
}

const std::vector<std::string> lockStoreApplication = {"--control-plane", "http://127.0.0.1:9", "--data-dir",
                                                       "{prefix}/dataset"};
const std::vector<std::string> lockStoreOnboard = {"--onboard", "--email", "p@example.org", "--control-plane",
                                                   "http://127.0.0.1:9"};

// The arguments with {prefix} filled in.
std::vector<std::string> withDataSet(const std::vector<std::string>& arguments, const fs::path& prefix) {
    std::vector<std::string> filled;
    for (const std::string& argument : arguments) filled.push_back(withPrefix(argument, prefix));
    return filled;
}

// What another user does in the shared folder before the start.
enum class OtherUserDoes { nothing, makesTheLockFile, holdsALockOnAFileAnyoneMayOpen, makesTheDataFolder };

// A start with one store in a folder that is not the user's alone.
struct ForeignStoreCase {
    const char* name;
    std::vector<std::string> arguments;
    Variables changed;
    // Makes the folders under {prefix} as the case says; the machine fact
    // that keeps this one from doing so, if any.
    std::function<std::optional<std::string>(const fs::path&)> prepare;
    OtherUserDoes other;
    // The line after the common start; "{prefix}" stands for the test's folder.
    std::string says;
};

void PrintTo(const ForeignStoreCase& c, std::ostream* out) { *out << c.name; }

// A folder like /tmp.
std::optional<std::string> sharedLikeTmp(const fs::path& prefix) {
    fs::create_directories(prefix / "shared");
    ::chmod((prefix / "shared").c_str(), 01777);
    return std::nullopt;
}

// A lab's folder, writable by a group of several users. No group has this id.
std::optional<std::string> labGroupsFolder(const fs::path& prefix) {
    if (::geteuid() != 0) return "only a superuser can give a folder to a group it is not in";
    fs::create_directories(prefix / "lab");
    if (::chown((prefix / "lab").c_str(), ::geteuid(), 4242) != 0 || ::chmod((prefix / "lab").c_str(), 0770) != 0) {
        return std::string("this superuser cannot give a folder away here: ") + std::strerror(errno);
    }
    return std::nullopt;
}

// A recorded session's folder in a data folder like /tmp.
std::optional<std::string> sessionInSharedFolder(const fs::path& prefix) {
    sharedLikeTmp(prefix);
    fs::create_directories(prefix / "shared" / "sessions" / "col_1");
    return std::nullopt;
}

const std::string tokenInShared = "{prefix}/shared/token.json";
const std::string sharedTokenLine =
    "the folder of ZORUZO_DIVOR_TOKEN_FILE {prefix}/shared is writable by other users (mode 1777), who could take or "
    "fake its lock; set ZORUZO_DIVOR_TOKEN_FILE to a file in a folder of your own";

// A folder of the user's own, 0700, whose access ACL lets another user
// (nobody) write it too, as `setfacl -m u:65534:rwx` makes it.
std::optional<std::string> aclLetsAnotherUserWrite(const fs::path& prefix) {
    fs::create_directories(prefix / "acl");
    ::chmod((prefix / "acl").c_str(), 0700);
    return AccessAclAttribute::letWrite(prefix / "acl", 65534);
}

const std::vector<ForeignStoreCase> foreignStoreCases = {
    {"OnboardWithTheTokenInAFolderEveryoneWrites", lockStoreOnboard, {{"ZORUZO_DIVOR_TOKEN_FILE", tokenInShared}},
     sharedLikeTmp, OtherUserDoes::nothing, sharedTokenLine},
    // Before, the start ended "Permission denied" for good.
    {"ApplicationWhoseTokenFolderHoldsALockFileAnotherUserMade", lockStoreApplication,
     {{"ZORUZO_DIVOR_TOKEN_FILE", tokenInShared}}, sharedLikeTmp, OtherUserDoes::makesTheLockFile, sharedTokenLine},
    // Before, the start ended "already running for this user", which was false.
    {"ApplicationWhoseTokenFolderHoldsALockAnotherUserHolds", lockStoreApplication,
     {{"ZORUZO_DIVOR_TOKEN_FILE", tokenInShared}}, sharedLikeTmp, OtherUserDoes::holdsALockOnAFileAnyoneMayOpen,
     sharedTokenLine},
    {"ApplicationWithTheCampaignInALabGroupsFolder", lockStoreApplication,
     {{"ZORUZO_DIVOR_CAMPAIGN_FILE", "{prefix}/lab/campaign.json"}}, labGroupsFolder, OtherUserDoes::nothing,
     "the folder of ZORUZO_DIVOR_CAMPAIGN_FILE {prefix}/lab is writable by other users (mode 0770), who could take "
     "or fake its lock; set ZORUZO_DIVOR_CAMPAIGN_FILE to a file in a folder of your own"},
    {"ApplicationWithTheDataFolderItselfEveryoneWrites",
     {"--control-plane", "http://127.0.0.1:9", "--data-dir", "{prefix}/shared"}, {}, sharedLikeTmp,
     OtherUserDoes::nothing,
     "the data folder {prefix}/shared is writable by other users (mode 1777), who could take or fake its lock; "
     "choose a data folder (--data-dir) of your own"},
    // Its folders are where the session lies: --data-dir would change nothing.
    {"UploadOfASessionInADataFolderEveryoneWrites",
     {"--upload-session", "{prefix}/shared/sessions/col_1", "--control-plane", "http://127.0.0.1:9"}, {},
     sessionInSharedFolder, OtherUserDoes::nothing,
     "the data folder {prefix}/shared is writable by other users (mode 1777), who could take or fake its lock; "
     "keep the session in a data folder of your own"},
    {"ApplicationWhoseDataFolderAnotherUserMadeFirst",
     {"--control-plane", "http://127.0.0.1:9", "--data-dir", "{prefix}/shared/divor-data"}, {}, sharedLikeTmp,
     OtherUserDoes::makesTheDataFolder,
     "the data folder {prefix}/shared/divor-data belongs to another user (uid 65534), who could take or fake its "
     "lock; choose a data folder (--data-dir) of your own"},
    // Before, the folder counted as the user's alone: the other user could
    // plant its lock file, or move the running copy's away.
    {"OnboardWithTheTokenInAFolderWhoseAclLetsAnotherUserWrite", lockStoreOnboard,
     {{"ZORUZO_DIVOR_TOKEN_FILE", "{prefix}/acl/token.json"}}, aclLetsAnotherUserWrite, OtherUserDoes::nothing,
     "the folder of ZORUZO_DIVOR_TOKEN_FILE {prefix}/acl is writable by other users through its access ACL (mode "
     "0770), who could take or fake its lock; set ZORUZO_DIVOR_TOKEN_FILE to a file in a folder of your own"},
    // Before, the folder was made first and judged after, as the user's own.
    {"ApplicationWhoseDataFolderWouldBeMadeInAFolderEveryoneWrites",
     {"--control-plane", "http://127.0.0.1:9", "--data-dir", "{prefix}/shared/divor-data"}, {}, sharedLikeTmp,
     OtherUserDoes::nothing,
     "the data folder {prefix}/shared/divor-data is not there, and {prefix}/shared, where it would be made, is "
     "writable by other users (mode 1777); nothing is made there; choose a data folder (--data-dir) of your own"},
};

class StartWithAStoreOthersCanWrite : public testing::TestWithParam<ForeignStoreCase> {};

TEST_P(StartWithAStoreOthersCanWrite, IsRefusedWithOneLineNamingTheFolderAndWhy) {
    const ForeignStoreCase& c = GetParam();
    if (c.other != OtherUserDoes::nothing && ::geteuid() != 0) {
        GTEST_SKIP() << "only a superuser can act as another user";
    }
    const TestFolder prefix;
    if (const auto cannot = c.prepare(prefix.path)) GTEST_SKIP() << *cannot;
    const std::string lockFile = (prefix.path / "shared" / UserInstanceLock::fileName).string();
    const std::string dataFolder = (prefix.path / "shared" / "divor-data").string();
    std::unique_ptr<OtherUserProcess> other;
    switch (c.other) {
        case OtherUserDoes::nothing:
            break;
        case OtherUserDoes::makesTheLockFile:
            other = std::make_unique<OtherUserProcess>([&lockFile] {
                const int made = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                return made >= 0 ? 0 : errno;
            });
            break;
        case OtherUserDoes::holdsALockOnAFileAnyoneMayOpen:
            other = std::make_unique<OtherUserProcess>([&lockFile] {
                const int held = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (held < 0 || ::fchmod(held, 0666) != 0) return errno;
                struct flock range {};
                range.l_type = F_WRLCK;
                range.l_whence = SEEK_SET;
                return ::fcntl(held, F_OFD_SETLK, &range) == 0 ? 0 : errno;
            });
            break;
        case OtherUserDoes::makesTheDataFolder:
            other = std::make_unique<OtherUserProcess>(
                [&dataFolder] { return ::mkdir(dataFolder.c_str(), 0755) == 0 ? 0 : errno; });
            break;
    }
    if (other) {
        ASSERT_NE(other->result(), -1) << "this superuser cannot become uid " << OtherUserProcess::user << " here";
        ASSERT_EQ(other->result(), 0) << "the other user could not do its part: " << std::strerror(other->result());
    }
    Variables environment = participantEnvironment(prefix.path, "");
    // A start that is let run runs without a screen, and is ended at its first line.
    environment["QT_QPA_PLATFORM"] = "offscreen";
    for (const auto& [name, value] : c.changed) environment[name] = value ? std::optional(withPrefix(*value, prefix.path)) : value;
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) arguments.push_back(withPrefix(argument, prefix.path));
    const std::string line = cannotGuard + withPrefix(c.says, prefix.path);
    const FolderSnapshot::Entries before = FolderSnapshot::of(prefix.path);

    const CapturedRun start = runUntilItEndsOrGoesOn(
        ProgramLaunch{.arguments = arguments, .environment = environment, .workingDirectory = prefix.path}, line);

    EXPECT_EQ(start.lines(), std::vector<std::string>{line}) << start;
    EXPECT_EQ(start.exitCode, 1) << start;
    EXPECT_EQ(start.errorOutput, "");
    EXPECT_EQ(FolderSnapshot::changes(before, FolderSnapshot::of(prefix.path)), "") << "the refused start made or changed files";
}

INSTANTIATE_TEST_SUITE_P(Stores, StartWithAStoreOthersCanWrite, testing::ValuesIn(foreignStoreCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A superuser started with a user's home (as `sudo -E` gives it), where the
// settings folder is not there yet: the start makes nothing in that home,
// which would leave the user folders of the superuser's that the user can
// neither use nor remove, and ends with one line naming the folder it would
// have made and whose the way to it is. The home is nobody's (65534), a real
// account of the machine's.
struct UsersHomeCase {
    const char* name;
    std::vector<std::string> arguments;
    // The user's own .config is there already.
    bool configThere;
    std::string says;
};

void PrintTo(const UsersHomeCase& c, std::ostream* out) { *out << c.name; }

const std::string madeInTheUsersHome =
    "the settings folder {prefix}/home/.config/DavivEruZiv is not there, and {prefix}/home{config}, where it would be "
    "made, belongs to another user (uid 65534); nothing is made there; set XDG_CONFIG_HOME to a folder of your own";

// Its data folder in the home too, as an installed program keeps it.
const std::vector<std::string> applicationInTheHome = {"--control-plane", "http://127.0.0.1:9", "--data-dir",
                                                       "{prefix}/home/.local/share/DavivEruZiv"};

class SuperuserStartedWithAUsersHome : public testing::TestWithParam<UsersHomeCase> {};

TEST_P(SuperuserStartedWithAUsersHome, MakesNothingThereAndEndsWithOneLine) {
    const UsersHomeCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "only a superuser can give a home to another user";
    const TestFolder prefix;
    const fs::path home = prefix.path / "home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), OtherUserProcess::user, OtherUserProcess::user), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    if (c.configThere) {
        fs::create_directories(home / ".config");
        ASSERT_EQ(::chown((home / ".config").c_str(), OtherUserProcess::user, OtherUserProcess::user), 0);
        ASSERT_EQ(::chmod((home / ".config").c_str(), 0755), 0);
    }
    Variables environment = participantEnvironment(prefix.path, "");
    environment["QT_QPA_PLATFORM"] = "offscreen";
    // The user's variables as sudo -E keeps them: the home alone.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "ZORUZO_DIVOR_TOKEN_FILE", "ZORUZO_DIVOR_CAMPAIGN_FILE"}) {
        environment[name] = std::nullopt;
    }
    std::string says = withPrefix(c.says, prefix.path);
    const auto config = says.find("{config}");
    says.replace(config, 8, c.configThere ? "/.config" : "");
    const std::string line = cannotGuard + says;
    const FolderSnapshot::Entries before = FolderSnapshot::of(prefix.path);

    const CapturedRun start = runUntilItEndsOrGoesOn(
        ProgramLaunch{.arguments = withDataSet(c.arguments, prefix.path), .environment = environment,
                      .workingDirectory = prefix.path},
        line);

    EXPECT_EQ(start.lines(), std::vector<std::string>{line}) << start;
    EXPECT_EQ(start.exitCode, 1) << start;
    EXPECT_EQ(FolderSnapshot::changes(before, FolderSnapshot::of(prefix.path)), "")
        << "the superuser's start made or changed files in the user's home";
}

INSTANTIATE_TEST_SUITE_P(
    Starts, SuperuserStartedWithAUsersHome,
    testing::Values(UsersHomeCase{"ApplicationWithoutConfig", applicationInTheHome, false, madeInTheUsersHome},
                    UsersHomeCase{"ApplicationBesideTheUsersConfig", applicationInTheHome, true, madeInTheUsersHome},
                    UsersHomeCase{"Onboard", lockStoreOnboard, false, madeInTheUsersHome}),
    [](const testing::TestParamInfo<UsersHomeCase>& c) { return std::string(c.param.name); });

// A folder of the user's private group, against a stated user database laid
// over the machine's in a mount namespace of the start's own: the superuser
// (uid 0) with its private group 0 and nobody, and the group lines a case
// adds. A second entry with the group's id that lists another user lets that
// user write the folder; the start is refused. Without it, the start goes on.
struct GroupEntryCase {
    const char* name;
    std::string moreGroups;
    bool refused;
};

void PrintTo(const GroupEntryCase& c, std::ostream* out) { *out << c.name; }

class StartWithAStoreOfThePrivateGroup : public testing::TestWithParam<GroupEntryCase> {};

TEST_P(StartWithAStoreOfThePrivateGroup, CountsEveryEntryOfTheGroupsId) {
    const GroupEntryCase& c = GetParam();
    if (const auto cannot = PrivateMountNamespace::unavailable()) {
        GTEST_SKIP() << "cannot lay another user database over the real one: " << *cannot;
    }
    const TestFolder prefix;
    const fs::path database = prefix.path / "database";
    fs::create_directories(database);
    std::ofstream(database / "passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                          "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(database / "group") << "root:x:0:\nnogroup:x:65534:\n" << c.moreGroups;
    const fs::path team = prefix.path / "team";
    fs::create_directories(team);
    ASSERT_EQ(::chown(team.c_str(), 0, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(team.c_str(), 0770), 0);
    Variables environment = participantEnvironment(prefix.path, "");
    environment["ZORUZO_DIVOR_TOKEN_FILE"] = (team / "token.json").string();
    const std::string line = cannotGuard + "the folder of ZORUZO_DIVOR_TOKEN_FILE " + team.string() +
                             " is writable by other users (mode 0770), who could take or fake its lock; set "
                             "ZORUZO_DIVOR_TOKEN_FILE to a file in a folder of your own";
    const ProgramLaunch launch = PrivateMountNamespace::withBinds(
        ProgramLaunch{.arguments = lockStoreOnboard, .environment = environment, .workingDirectory = prefix.path},
        {{database / "passwd", "/etc/passwd"}, {database / "group", "/etc/group"}});

    const CapturedRun start = runUntilItEndsOrGoesOn(launch, line);

    ASSERT_NE(start.exitCode, 125) << "the stated user database could not be laid: " << start;
    if (c.refused) {
        EXPECT_EQ(start.lines(), std::vector<std::string>{line}) << start;
        EXPECT_EQ(start.exitCode, 1) << start;
    } else {
        ASSERT_FALSE(start.lines().empty()) << start;
        EXPECT_EQ(start.output.find(cannotGuard), std::string::npos) << start;
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, StartWithAStoreOfThePrivateGroup,
                         testing::Values(GroupEntryCase{"TheGroupsOneEntry", "", false},
                                         GroupEntryCase{"ASecondEntryListingAnotherUser", "lab:x:0:nobody\n", true}),
                         [](const testing::TestParamInfo<GroupEntryCase>& c) { return std::string(c.param.name); });

// A command of this user stopped between taking its lock file's first byte
// and removing the file (Ctrl+Z in its terminal, a debugger): here a process
// that takes that byte as such a command does and stops itself with SIGSTOP.
// The application, --onboard and --upload-session each wait for it a few
// seconds, then end with one line that says who holds the file and what to
// do, instead of waiting without a word.
TEST(StartBesideACommandStoppedAsItLetsGo, EndsWithOneLineSayingWhoHoldsTheFile) {
    const TestFolder prefix;
    const fs::path settings = prefix.path / "config" / "DavivEruZiv";
    fs::create_directories(settings);
    fs::permissions(settings, fs::perms::owner_all);
    fs::create_directories(prefix.path / "dataset" / "sessions" / "col_1");
    const std::string lockFile = (settings / UserInstanceLock::fileName).string();
    const pid_t stopped = ::fork();
    if (stopped == 0) {
        const int file = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct flock firstByte {};
        firstByte.l_type = F_WRLCK;
        firstByte.l_whence = SEEK_SET;
        firstByte.l_start = 0;
        firstByte.l_len = 1;
        if (file < 0 || ::fcntl(file, F_OFD_SETLK, &firstByte) != 0) ::_exit(1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    ASSERT_GT(stopped, 0) << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(::waitpid(stopped, &status, WUNTRACED), stopped);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the command took no lock: " << status;

    const std::string line = cannotGuard + "the lock file " + lockFile +
                             " is held by another run of this user that has not let go of it for 3 seconds (a "
                             "command paused as it ended, by Ctrl+Z or a debugger, or on a stalled file system); let "
                             "that run go on or end it, then start again";
    Variables environment = participantEnvironment(prefix.path, "");
    environment["QT_QPA_PLATFORM"] = "offscreen";
    const std::vector<std::pair<const char*, std::vector<std::string>>> starts = {
        {"application", withDataSet(lockStoreApplication, prefix.path)},
        {"--onboard", lockStoreOnboard},
        {"--upload-session", {"--upload-session", (prefix.path / "dataset" / "sessions" / "col_1").string(),
                              "--control-plane", "http://127.0.0.1:9"}},
    };
    // The limit only turns a start that waits on for ever into a failure:
    // far above the program's few seconds of waiting and its start.
    for (const auto& [name, arguments] : starts) {
        SCOPED_TRACE(name);
        const CapturedRun start = runUntilItEndsOrGoesOn(
            ProgramLaunch{.arguments = arguments, .environment = environment, .workingDirectory = prefix.path,
                          .limit = std::chrono::seconds(15)},
            line);
        EXPECT_EQ(start.lines(), std::vector<std::string>{line}) << start;
        EXPECT_EQ(start.exitCode, 1) << start;
        // A start that waited on says so once, not three times over.
        if (HasFailure()) break;
    }
    ::kill(stopped, SIGKILL);
    ::waitpid(stopped, &status, 0);
    EXPECT_TRUE(fs::exists(lockFile)) << "a start removed the lock file the stopped command holds";
}

// Two names for one lock file (the data folder's a hard link of the settings
// folder's, as `cp -al`, `rsync -H` or a deduplicating tool leaves it): the
// application takes that one lock once and goes on, where it used to end
// "already running for this user" with nothing running.
TEST(StartWithALockFileOfTwoNames, TakesItOnceAndGoesOn) {
    const TestFolder prefix;
    const fs::path settings = prefix.path / "config" / "DavivEruZiv";
    const fs::path data = prefix.path / "dataset";
    fs::create_directories(settings);
    fs::create_directories(data);
    fs::permissions(settings, fs::perms::owner_all);
    std::ofstream(settings / UserInstanceLock::fileName).close();
    fs::permissions(settings / UserInstanceLock::fileName, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_hard_link(settings / UserInstanceLock::fileName, data / UserInstanceLock::fileName);
    Variables environment = participantEnvironment(prefix.path, "");
    environment["QT_QPA_PLATFORM"] = "offscreen";
    const std::string refused = programSays + StartUp::applicationAlreadyRuns;

    const CapturedRun start = runUntilItEndsOrGoesOn(
        ProgramLaunch{.arguments = withDataSet(lockStoreApplication, prefix.path), .environment = environment,
                      .workingDirectory = prefix.path},
        refused);

    ASSERT_FALSE(start.lines().empty()) << start;
    EXPECT_NE(start.lines().front(), refused) << start;
    EXPECT_NE(start.exitCode, StartUp::refusedExitCode) << start;
    EXPECT_EQ(start.output.find(cannotGuard), std::string::npos) << start;
}

// Every file under `root` whose name speaks of a lock, as paths below it.
std::vector<std::string> lockFilesUnder(const fs::path& root) {
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().find("lock") != std::string::npos) {
            found.push_back(fs::relative(entry.path(), root).string());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The README's own example: the token and the campaign in 0600 files in the
// home, the data folder beside them. While the application runs, the lock
// files it holds are hidden and named for it; once it has ended, as once a
// command has, the home holds none, so nothing unexplained is left for a
// tidy participant to delete.
TEST(ReadmeExample, LeavesNoLockFileInTheHomeOnceARunEnds) {
    const LanguageScope english(AppLanguage::english);
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    requireInstalledProgram("xdotool");
    const TestFolder prefix;
    const fs::path home = prefix.path / "home";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    const Variables readme = {{"HOME", home.string()},
                              {"XDG_CONFIG_HOME", std::nullopt},
                              {"ZORUZO_DIVOR_TOKEN_FILE", (home / "divor-token.json").string()},
                              {"ZORUZO_DIVOR_CAMPAIGN_FILE", (home / "divor-campaign.json").string()}};
    const std::string hidden = UserInstanceLock::fileName;

    std::vector<std::string> whileRunning;
    const WindowedRun application =
        runUntilWindow(prefix.path, xvfb.displayName(), Copy::IdentityPage::windowTitle(),
                       {"--data-dir", (home / "divor-data").string()}, DIVOR_PROGRAM, readme, WindowOrder::any,
                       [&] { whileRunning = lockFilesUnder(home); });
    ASSERT_TRUE(application.windowShown) << application;
    EXPECT_EQ(application.run.exitCode, 0) << application;
    EXPECT_EQ(whileRunning, (std::vector<std::string>{hidden, ".config/DavivEruZiv/" + hidden,
                                                      "divor-data/" + hidden, "divor-data/sessions/" + hidden}));
    EXPECT_EQ(lockFilesUnder(home), std::vector<std::string>{}) << "the application left lock files in the home";

    Variables onboardEnvironment = participantEnvironment(prefix.path, "");
    for (const auto& [name, value] : readme) onboardEnvironment[name] = value;
    const CapturedRun onboard = runCaptured(ProgramLaunch{
        .arguments = lockStoreOnboard, .environment = onboardEnvironment, .workingDirectory = prefix.path});
    // Nothing listens there: it ends once it held the lock and asked.
    EXPECT_EQ(onboard.exitCode, 1) << onboard;
    EXPECT_EQ(onboard.output.find(cannotGuard), std::string::npos) << onboard;
    EXPECT_EQ(lockFilesUnder(home), std::vector<std::string>{}) << "--onboard left lock files in the home";
}

// An account whose home in the user database is missing or cannot be
// written (uid 65534's /nonexistent, a kiosk or container account), with a
// writable HOME of its own and its token and campaign in the desktop
// keyring: the application starts, and second starts that share only the
// keyring with it (settings and data folders of their own) meet its lock.
// The test runs again as that user under a keyring of its own; becoming it
// needs a superuser.
TEST(KeyringAccountWithoutAWritableHome, StartsAndMeetsStartsSharingTheKeyring) {
    if (!isTestChild()) {
        if (::geteuid() != 0) GTEST_SKIP() << "only a superuser can start the program as another user";
        const passwd* account = ::getpwuid(OtherUserProcess::user);
        if (account == nullptr) GTEST_SKIP() << "this machine has no user " << OtherUserProcess::user;
        const std::string databaseHome = account->pw_dir;
        const OtherUserProcess probe(
            [&databaseHome] { return ::access(databaseHome.c_str(), W_OK | X_OK) == 0 ? 0 : errno; });
        if (probe.result() == -1) GTEST_SKIP() << "this superuser cannot become uid " << OtherUserProcess::user;
        if (probe.result() == 0) {
            GTEST_SKIP() << "uid " << OtherUserProcess::user << " can write its home " << databaseHome << " here";
        }
        EXPECT_EQ(runTestInChild(currentTestName(), {},
                                 {"/usr/bin/setpriv", "--reuid=" + std::to_string(OtherUserProcess::user),
                                  "--regid=" + std::to_string(OtherUserProcess::user), "--clear-groups", "--",
                                  std::string(DIVOR_SOURCE_DIR) + "/scripts/with-keyring"}),
                  0);
        return;
    }
    const LanguageScope english(AppLanguage::english);
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    requireInstalledProgram("xdotool");
    ASSERT_EQ(::geteuid(), OtherUserProcess::user);
    const char* keyringHome = std::getenv("HOME");
    ASSERT_NE(keyringHome, nullptr);
    const TestFolder prefix;
    const Variables inTheKeyring = {{"HOME", keyringHome},
                                    {"XDG_CONFIG_HOME", (prefix.path / "first-settings").string()},
                                    {"ZORUZO_DIVOR_TOKEN_FILE", std::nullopt},
                                    {"ZORUZO_DIVOR_CAMPAIGN_FILE", std::nullopt}};
    const auto sharingTheKeyringOnly = [&](const std::string& settings) {
        Variables environment = participantEnvironment(prefix.path, xvfb.displayName());
        for (const auto& [name, value] : inTheKeyring) environment[name] = value;
        environment["XDG_CONFIG_HOME"] = (prefix.path / settings).string();
        return environment;
    };
    const std::string applicationRuns = programSays + StartUp::applicationAlreadyRuns;
    const std::string onboardRefused = programSays + StartUp::commandRefusedBesideApplication("--onboard");

    CapturedRun onboard;
    CapturedRun application;
    const WindowedRun first =
        runUntilWindow(prefix.path, xvfb.displayName(), Copy::IdentityPage::windowTitle(), {}, DIVOR_PROGRAM,
                       inTheKeyring, WindowOrder::any, [&] {
                           onboard = runUntilItEndsOrGoesOn(
                               ProgramLaunch{.arguments = lockStoreOnboard,
                                             .environment = sharingTheKeyringOnly("second-settings"),
                                             .workingDirectory = prefix.path},
                               onboardRefused);
                           application = runUntilItEndsOrGoesOn(
                               ProgramLaunch{.arguments = {"--control-plane", "http://127.0.0.1:9", "--data-dir",
                                                           (prefix.path / "third-data").string()},
                                             .environment = sharingTheKeyringOnly("third-settings"),
                                             .workingDirectory = prefix.path},
                               applicationRuns);
                       });

    ASSERT_TRUE(first.windowShown) << first;
    EXPECT_EQ(first.run.output.find(cannotGuard), std::string::npos) << first;
    EXPECT_EQ(onboard.lines(), std::vector<std::string>{onboardRefused}) << onboard;
    EXPECT_EQ(onboard.exitCode, StartUp::refusedExitCode) << onboard;
    EXPECT_EQ(application.lines(), std::vector<std::string>{applicationRuns}) << application;
    EXPECT_EQ(application.exitCode, StartUp::refusedExitCode) << application;
    childRan();
}

// A second start beside the running application that reaches its session
// folder another way: through a link to the session folder, a link in place
// of its sessions folder, or a bind mount of either in a mount namespace of
// the start's own. It shares no other store, and still ends with its line
// and code 3, having written nothing into the sessions.
struct ReachedSessionStart {
    const char* name;
    std::vector<std::string> arguments;
    // Links made under {prefix} before the start: where, and to what.
    std::vector<std::pair<std::string, std::string>> links;
    // A bind mount the start alone sees: of what, and where.
    std::optional<std::pair<std::string, std::string>> bound;
    std::string line;
};

// The stores of a start of its own under {prefix}/own.
const Variables ownStores = {{"XDG_CONFIG_HOME", "{prefix}/own/config"},
                             {"HOME", "{prefix}/own/home"},
                             {"XDG_DATA_HOME", "{prefix}/own/data"},
                             {"ZORUZO_DIVOR_TOKEN_FILE", "{prefix}/own/token/token.json"},
                             {"ZORUZO_DIVOR_CAMPAIGN_FILE", "{prefix}/own/campaign/campaign.json"}};

std::vector<std::string> uploadOf(const std::string& session) {
    return {"--upload-session", session, "--control-plane", "http://127.0.0.1:9", "--accept-consent"};
}

const std::vector<std::string> ownApplication = {"--control-plane", "http://127.0.0.1:9", "--data-dir",
                                                 "{prefix}/own/dataset"};

const std::string uploadBesideTheApplication = programSays + StartUp::commandRefusedBesideApplication("--upload-session");
const std::string applicationBesideTheApplication = programSays + StartUp::applicationAlreadyRuns;

void runBesideTheApplication(const std::vector<ReachedSessionStart>& starts) {
    const LanguageScope english(AppLanguage::english);
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    requireInstalledProgram("xdotool");
    const TestFolder prefix;
    const fs::path sessions = prefix.path / "dataset" / "sessions";
    fs::create_directories(sessions / "col_1");
    fs::create_directories(prefix.path / "own" / "dataset");

    std::vector<CapturedRun> seen(starts.size());
    std::vector<std::string> changed(starts.size());
    const WindowedRun first = runUntilWindow(
        prefix.path, xvfb.displayName(), Copy::IdentityPage::windowTitle(), {}, DIVOR_PROGRAM, {}, WindowOrder::any,
        [&] {
            for (std::size_t index = 0; index < starts.size(); ++index) {
                const ReachedSessionStart& start = starts[index];
                for (const auto& [link, target] : start.links) {
                    fs::create_directory_symlink(withPrefix(target, prefix.path), withPrefix(link, prefix.path));
                }
                Variables environment = participantEnvironment(prefix.path, xvfb.displayName());
                for (const auto& [name, value] : ownStores) environment[name] = withPrefix(*value, prefix.path);
                std::vector<std::string> arguments;
                for (const std::string& argument : start.arguments) arguments.push_back(withPrefix(argument, prefix.path));
                ProgramLaunch launch{.arguments = arguments, .environment = environment, .workingDirectory = prefix.path};
                if (start.bound) {
                    const fs::path point = withPrefix(start.bound->second, prefix.path);
                    fs::create_directories(point);
                    launch = PrivateMountNamespace::withBinds(
                        launch, {{withPrefix(start.bound->first, prefix.path), point}});
                }
                const FolderSnapshot::Entries before = FolderSnapshot::of(sessions);
                seen[index] = runUntilItEndsOrGoesOn(launch, start.line);
                changed[index] = FolderSnapshot::changes(before, FolderSnapshot::of(sessions));
                // The next start finds the folders as the first left them.
                for (const auto& [link, target] : start.links) fs::remove(withPrefix(link, prefix.path));
            }
        });
    ASSERT_TRUE(first.windowShown) << first;

    for (std::size_t index = 0; index < starts.size(); ++index) {
        SCOPED_TRACE(starts[index].name);
        EXPECT_EQ(seen[index].lines(), std::vector<std::string>{starts[index].line}) << seen[index];
        EXPECT_EQ(seen[index].exitCode, StartUp::refusedExitCode) << seen[index];
        EXPECT_EQ(seen[index].errorOutput, "");
        EXPECT_EQ(changed[index], "") << "the second start wrote into the running application's sessions";
    }
    EXPECT_EQ(first.run.exitCode, 0) << first;
}

TEST(SessionFolderReachedAnotherWay, ThroughALinkMeetsTheRunningApplication) {
    runBesideTheApplication({
        {"UploadThroughALinkToTheSessionFolder", uploadOf("{prefix}/col_1-link"),
         {{"{prefix}/col_1-link", "{prefix}/dataset/sessions/col_1"}}, std::nullopt, uploadBesideTheApplication},
        {"UploadThroughALinkedSessionsFolder", uploadOf("{prefix}/uploads/col_1"),
         {{"{prefix}/uploads", "{prefix}/dataset/sessions"}}, std::nullopt, uploadBesideTheApplication},
        {"ApplicationWhoseSessionsFolderIsALink", ownApplication,
         {{"{prefix}/own/dataset/sessions", "{prefix}/dataset/sessions"}}, std::nullopt, applicationBesideTheApplication},
    });
}

TEST(SessionFolderReachedAnotherWay, ThroughABindMountMeetsTheRunningApplication) {
    if (const auto cannot = PrivateMountNamespace::unavailable()) GTEST_SKIP() << "cannot bind a folder: " << *cannot;
    runBesideTheApplication({
        {"UploadThroughABindMountOfTheSessionFolder", uploadOf("{prefix}/bound-session"), {},
         std::pair{"{prefix}/dataset/sessions/col_1", "{prefix}/bound-session"}, uploadBesideTheApplication},
        {"UploadThroughABindMountOfTheSessionsFolderUnderAnotherName", uploadOf("{prefix}/shelf/col_1"), {},
         std::pair{"{prefix}/dataset/sessions", "{prefix}/shelf"}, uploadBesideTheApplication},
        {"ApplicationWhoseSessionsFolderIsABindMount", ownApplication, {},
         std::pair{"{prefix}/dataset/sessions", "{prefix}/own/dataset/sessions"}, applicationBesideTheApplication},
    });
}

}  // namespace
