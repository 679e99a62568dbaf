#include "DavivEruZiv/Services/UserInstanceLock.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/CommandLine/StartUp.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using Holder = UserInstanceLock::Holder;

const char* nameOf(Holder holder) { return holder == Holder::application ? "application" : "command"; }

// What one holder of the lock lets a second ask for: the application keeps
// everyone out, commands keep only the application out.
struct SecondTakerCase {
    const char* name;
    Holder first;
    Holder second;
    // None: the second gets the lock too.
    std::optional<Holder> refusedBy;
};

void PrintTo(const SecondTakerCase& c, std::ostream* out) { *out << c.name; }

const std::vector<SecondTakerCase> secondTakerCases = {
    {"ApplicationBesideApplication", Holder::application, Holder::application, Holder::application},
    {"CommandBesideApplication", Holder::application, Holder::command, Holder::application},
    {"ApplicationBesideCommand", Holder::command, Holder::application, Holder::command},
    {"CommandBesideCommand", Holder::command, Holder::command, std::nullopt},
};

class UserInstanceLockSecondTaker : public testing::TestWithParam<SecondTakerCase> {};

TEST_P(UserInstanceLockSecondTaker, IsRefusedNamingTheHolderOrTakesItBeside) {
    const SecondTakerCase& c = GetParam();
    const TestFolder runtime;
    auto first = UserInstanceLock::take(runtime.path, c.first);
    ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(first)) << "nobody held it";
    const auto second = UserInstanceLock::take(runtime.path, c.second);
    if (c.refusedBy) {
        ASSERT_TRUE(std::holds_alternative<Holder>(second)) << "the second " << nameOf(c.second) << " got it";
        EXPECT_EQ(std::get<Holder>(second), *c.refusedBy);
    } else {
        EXPECT_TRUE(std::holds_alternative<UserInstanceLock>(second));
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, UserInstanceLockSecondTaker, testing::ValuesIn(secondTakerCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(UserInstanceLock, IsFreeOnceItsHolderIsGoneAndKeepsItsFilePrivate) {
    const TestFolder parent;
    const fs::path folder = parent.path / "missing" / "runtime";
    {
        auto held = UserInstanceLock::take(folder, Holder::application);
        ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(held));
        EXPECT_EQ(std::get<UserInstanceLock>(held).path(), folder / UserInstanceLock::fileName);
    }
    EXPECT_TRUE(std::holds_alternative<UserInstanceLock>(UserInstanceLock::take(folder, Holder::application)));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / UserInstanceLock::fileName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(UserInstanceLock, ALinkInPlaceOfTheFileIsNotFollowed) {
    const TestFolder runtime;
    const fs::path elsewhere = runtime.path / "elsewhere";
    fs::create_symlink(elsewhere, runtime.path / UserInstanceLock::fileName);
    try {
        UserInstanceLock::take(runtime.path, Holder::application);
        FAIL() << "a link was locked";
    } catch (const RuntimeError& error) {
        EXPECT_NE(std::string(error.what()).find((runtime.path / UserInstanceLock::fileName).string()),
                  std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
}

// The home the user database gives this user, for an environment whose HOME
// cannot say.
fs::path databaseHome() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? fs::path(entry->pw_dir) : fs::path("/");
}

struct FolderCase {
    const char* name;
    ProcessEnvironment::Environment environment;
    // Under the user database's home when none.
    std::optional<fs::path> folder;
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

// Every way one user's starts differ (a login session, su, ssh, cron, a
// launcher outside a session, another computer with its own runtime folder)
// leaves the settings variables alone and meets the same file.
const std::vector<FolderCase> folderCases = {
    {"SettingsFolder", {{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/c/DavivEruZiv"},
    {"RuntimeFolderPlaysNoPart", {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"HOME", "/h"}}, "/h/.config/DavivEruZiv"},
    {"RuntimeFolderBesideTheSettingsFolder",
     {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}},
     "/c/DavivEruZiv"},
    {"RelativeRuntimeFolder", {{"XDG_RUNTIME_DIR", "run"}, {"HOME", "/h"}}, "/h/.config/DavivEruZiv"},
    {"NothingButHome", {{"HOME", "/h"}}, "/h/.config/DavivEruZiv"},
    {"RelativeSettingsFolderIgnored", {{"XDG_CONFIG_HOME", "c"}, {"HOME", "/h"}}, "/h/.config/DavivEruZiv"},
    {"EmptySettingsFolderIgnored", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/DavivEruZiv"},
    {"NoHomeTakesTheUserDatabase", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, std::nullopt},
    {"RelativeHomeTakesTheUserDatabase", {{"HOME", "h"}}, std::nullopt},
};

class UserInstanceLockFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(UserInstanceLockFolder, Is) {
    const FolderCase& c = GetParam();
    EXPECT_EQ(UserInstanceLock::folder(c.environment), c.folder.value_or(databaseHome() / ".config" / "DavivEruZiv"));
}

INSTANTIATE_TEST_SUITE_P(Environments, UserInstanceLockFolder, testing::ValuesIn(folderCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A file system that cannot lock files (an NFS home without its lock
// service) answers every lock request with one of these: the start is
// refused with what to do, never let run unguarded.
class UserInstanceLockUnlockable : public testing::TestWithParam<const char*> {};

TEST_P(UserInstanceLockUnlockable, RefusesSayingTheFileSystemCannotLockAndWhatToDo) {
    const std::string errorName = GetParam();
    if (!isTestChild()) {
        EXPECT_EQ(runTestInChild(currentTestName(), RefusingFileSystem::locksRefusedWith(errorName)), 0);
        return;
    }
    const int refusal = RefusingFileSystem::lockRefusalHere();
    ASSERT_NE(refusal, 0) << "the refusing library is not preloaded";
    const TestFolder settings;
    for (const Holder holder : {Holder::application, Holder::command}) {
        try {
            UserInstanceLock::take(settings.path, holder);
            ADD_FAILURE() << "the " << nameOf(holder) << " ran unguarded";
        } catch (const RuntimeError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "cannot make sure only one copy of DavivEruZiv runs: the file system of " +
                          (settings.path / UserInstanceLock::fileName).string() + " cannot lock files (" +
                          std::strerror(refusal) +
                          "), and DavivEruZiv does not run unguarded; make file locking work there (on an NFS home, "
                          "the NFS lock service) or set XDG_CONFIG_HOME to a folder on a file system that can lock");
        }
    }
    childRan();
}

INSTANTIATE_TEST_SUITE_P(Errors, UserInstanceLockUnlockable,
                         testing::Values("ENOLCK", "EOPNOTSUPP", "ENOSYS", "EINVAL"),
                         [](const testing::TestParamInfo<const char*>& c) { return std::string(c.param); });

// Which runs keep out of each other: the run on the command line, while the
// participant application holds the user's files.
struct BesideApplicationCase {
    const char* name;
    std::vector<std::string> arguments;
    // None: the run starts beside it.
    std::optional<std::string> refusal;
};

void PrintTo(const BesideApplicationCase& c, std::ostream* out) { *out << c.name; }

const std::string writesTheFiles =
    " cannot run while DavivEruZiv is running for this user: it writes the files the application uses; quit the "
    "application first";

const std::vector<BesideApplicationCase> besideApplicationCases = {
    {"SecondApplication",
     {"--control-plane", "https://cp.example.org"},
     "DavivEruZiv is already running for this user; this start ends and leaves its files alone"},
    {"Onboard", {"--onboard", "--email", "a@b.c", "--control-plane", "https://cp.example.org"}, "--onboard" + writesTheFiles},
    {"UploadSession",
     {"--upload-session", "/tmp/s", "--control-plane", "https://cp.example.org"},
     "--upload-session" + writesTheFiles},
    {"SimulatedLaunchThatResumes",
     {"--simulate-launch", "--control-plane", "https://cp.example.org"},
     "--simulate-launch" + writesTheFiles},
    {"SimulatedLaunchThatOnlyReads", {"--simulate-launch"}, std::nullopt},
    {"FixtureBeforeOnboard", {"--make-fixture-session", "/tmp/fx", "--onboard"}, std::nullopt},
    {"Plan", {"--describe-plan", "--control-plane", "https://cp.example.org"}, std::nullopt},
    {"Listing", {"--list-cameras", "--control-plane", "https://cp.example.org"}, std::nullopt},
    {"StandaloneRecorder", {"--mode", "grid"}, std::nullopt},
    {"Preview", {"--preview-workspace", "locked"}, std::nullopt},
};

class RunBesideTheApplication : public testing::TestWithParam<BesideApplicationCase> {};

TEST_P(RunBesideTheApplication, IsRefusedWithItsLineOrStarts) {
    const BesideApplicationCase& c = GetParam();
    const TestFolder runtime;
    auto application = UserInstanceLock::take(runtime.path, Holder::application);
    ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(application));

    const StartUp::UserFilesClaim claim =
        StartUp::claimUserFiles(StartUp::requestedRun(Arguments::parse(c.arguments)), runtime.path);

    EXPECT_EQ(claim.refusal, c.refusal);
    EXPECT_FALSE(claim.lock) << "nothing beside the application holds the lock";
}

INSTANTIATE_TEST_SUITE_P(Runs, RunBesideTheApplication, testing::ValuesIn(besideApplicationCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RunBesideACommand, AnApplicationIsToldACommandHoldsTheFilesAndCommandsRunBesideIt) {
    const TestFolder runtime;
    const StartUp::UserFilesClaim upload = StartUp::claimUserFiles(StartUp::Run::sessionUpload, runtime.path);
    ASSERT_TRUE(upload.lock);

    const StartUp::UserFilesClaim application =
        StartUp::claimUserFiles(StartUp::Run::participantApplication, runtime.path);
    EXPECT_EQ(application.refusal,
              "a DavivEruZiv command (--onboard, --upload-session or --simulate-launch) is using this user's files; "
              "start the application once it has ended");
    const StartUp::UserFilesClaim onboard = StartUp::claimUserFiles(StartUp::Run::onboarding, runtime.path);
    EXPECT_TRUE(onboard.lock);
    EXPECT_FALSE(onboard.refusal);
}

}  // namespace
