#include "DavivEruZiv/Services/UserInstanceLock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/CommandLine/StartUp.h"
#include "DavivEruZiv/Services/FolderWriters.h"
#include "DavivEruZiv/Services/PrivateSettingsFile.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/ProcessFile.h"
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
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(folder / UserInstanceLock::fileName).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_TRUE(std::holds_alternative<UserInstanceLock>(UserInstanceLock::take(folder, Holder::application)));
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

// The last holder of a lock file removes it as it lets go, so that a folder
// holds one only while a run uses it: the application at its end, a command
// only once no other command holds it beside it.
TEST(UserInstanceLock, TheLastHolderRemovesItsFile) {
    const TestFolder folder;
    const fs::path file = folder.path / UserInstanceLock::fileName;
    {
        const auto application = UserInstanceLock::take(folder.path, Holder::application);
        ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(application));
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "the application left its lock file";
    {
        const auto first = UserInstanceLock::take(folder.path, Holder::command);
        ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(first));
        {
            const auto second = UserInstanceLock::take(folder.path, Holder::command);
            ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(second));
        }
        EXPECT_TRUE(fs::exists(file)) << "a command removed the lock file another command holds";
        const auto application = UserInstanceLock::take(folder.path, Holder::application);
        ASSERT_TRUE(std::holds_alternative<Holder>(application)) << "the application started beside a command";
        EXPECT_EQ(std::get<Holder>(application), Holder::command);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "the last command left its lock file";
}

// A command letting go holds the first byte of its file alone for a moment,
// to remove it. A start in that moment, of the application or of a command,
// is not told that the application runs: it waits, and holds the file it then
// makes anew. The test holds that byte as such a command would and lets go
// once the kernel shows the start's request waiting for it.
struct LettingGoCase {
    const char* name;
    Holder starting;
};

void PrintTo(const LettingGoCase& c, std::ostream* out) { *out << c.name; }

class UserInstanceLockBesideACommandLettingGo : public testing::TestWithParam<LettingGoCase> {};

// Whether the kernel holds a lock request waiting on the file `inode`: its
// line in /proc/locks is marked "->".
bool lockAwaited(ino_t inode) {
    const std::string locks = processFileText("/proc/locks");
    const std::string onFile = ":" + std::to_string(inode) + " ";
    for (std::size_t start = 0, end; start < locks.size(); start = end + 1) {
        end = locks.find('\n', start);
        if (end == std::string::npos) end = locks.size();
        const std::string line = locks.substr(start, end - start);
        if (line.find("->") != std::string::npos && line.find(onFile) != std::string::npos) return true;
    }
    return false;
}

TEST_P(UserInstanceLockBesideACommandLettingGo, WaitsForItAndHoldsTheFileMadeAnew) {
    const TestFolder folder;
    const fs::path file = folder.path / UserInstanceLock::fileName;
    FileDescriptor lettingGo(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lettingGo) << std::strerror(errno);
    struct flock firstByte {};
    firstByte.l_type = F_WRLCK;
    firstByte.l_whence = SEEK_SET;
    firstByte.l_start = 0;
    firstByte.l_len = 1;
    ASSERT_EQ(::fcntl(lettingGo.get(), F_OFD_SETLK, &firstByte), 0) << std::strerror(errno);

    struct stat status {};
    ASSERT_EQ(::fstat(lettingGo.get(), &status), 0);
    std::atomic<bool> answered{false};
    std::optional<std::variant<UserInstanceLock, Holder>> taken;
    std::thread start([&] {
        taken.emplace(UserInstanceLock::take(folder.path, GetParam().starting));
        answered.store(true);
    });
    // The start either answers or waits on the kernel, which the test sees;
    // the bound only turns a start that does neither into a failure.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered.load() && !lockAwaited(status.st_ino) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
    }
    const bool answeredAtOnce = answered.load();
    // As the command ends letting go: the file goes, then the lock.
    fs::remove(file);
    lettingGo.reset();
    start.join();
    ASSERT_TRUE(taken.has_value());
    if (const Holder* holder = std::get_if<Holder>(&*taken)) {
        FAIL() << "the start was refused beside a command letting go, as if " << nameOf(*holder) << " held the file"
               << (answeredAtOnce ? ", without waiting for it" : "");
    }
    EXPECT_FALSE(answeredAtOnce) << "the start took a lock the command still held alone";
    EXPECT_TRUE(fs::exists(file)) << "the start holds a lock on a file no folder names";
}

INSTANTIATE_TEST_SUITE_P(UserInstanceLock, UserInstanceLockBesideACommandLettingGo,
                         testing::Values(LettingGoCase{"application", Holder::application},
                                         LettingGoCase{"command", Holder::command}),
                         [](const testing::TestParamInfo<LettingGoCase>& c) { return std::string(c.param.name); });

// A lock file that a crashed copy left is taken by the next start, which
// removes it as it ends.
TEST(UserInstanceLock, AFileACrashedCopyLeftIsTakenAndRemoved) {
    const TestFolder folder;
    const fs::path file = folder.path / UserInstanceLock::fileName;
    std::ofstream(file).close();
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    {
        const auto application = UserInstanceLock::take(folder.path, Holder::application);
        ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(application));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

// A holder that leaves between another start's opening of the lock file and
// its lock (the refusing file system removes the file just then): the start
// would hold a file no folder names, which keeps nobody out, so it makes the
// file anew and holds that one, whether the file was there before it or it
// made it itself.
class UserInstanceLockFileRemovedAsItIsTaken : public testing::TestWithParam<bool> {};

TEST_P(UserInstanceLockFileRemovedAsItIsTaken, IsMadeAnewAndKeepsTheNextStartOut) {
    const bool wasThere = GetParam();
    if (!isTestChild()) {
        EXPECT_EQ(runTestInChild(currentTestName(), RefusingFileSystem::removedBeforeFirstLock(UserInstanceLock::fileName)),
                  0);
        return;
    }
    const TestFolder folder;
    const fs::path file = folder.path / UserInstanceLock::fileName;
    if (wasThere) std::ofstream(file).close();

    const auto first = UserInstanceLock::take(folder.path, Holder::application);

    ASSERT_TRUE(fs::exists(folder.path / (UserInstanceLock::fileName + ".removed")))
        << "the refusing file system took no lock file away";
    ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(first));
    EXPECT_TRUE(fs::exists(file)) << "the start holds a lock file no folder names";
    const auto second = UserInstanceLock::take(folder.path, Holder::application);
    ASSERT_TRUE(std::holds_alternative<Holder>(second)) << "a second application took the lock beside the first";
    EXPECT_EQ(std::get<Holder>(second), Holder::application);
    childRan();
}

INSTANTIATE_TEST_SUITE_P(Files, UserInstanceLockFileRemovedAsItIsTaken, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& c) {
                             return std::string(c.param ? "WasThere" : "MadeByTheStart");
                         });

// The user's private group (named after the user, the user's primary group,
// no other member), probed from the user database apart from the lock.
std::optional<gid_t> privateGroupOfThisUser() {
    const passwd* account = ::getpwuid(::geteuid());
    if (account == nullptr) return std::nullopt;
    const std::string name = account->pw_name;
    const gid_t primary = account->pw_gid;
    const group* entry = ::getgrgid(primary);
    if (entry == nullptr || name != entry->gr_name) return std::nullopt;
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
        if (name != *member) return std::nullopt;
    }
    return primary;
}

// A settings folder where another user could make, hold or replace the lock
// file: the start is refused naming the folder and why, before any lock is
// asked for (a lock held there, as another user would hold one on a file
// anyone may open, is never taken for this user's running copy), and it
// makes nothing. A folder that is the user's alone is locked.
struct ForeignFolderCase {
    const char* name;
    // Makes the folder what the case says; the machine fact that keeps this
    // one from doing so, if any.
    std::function<std::optional<std::string>(const fs::path&)> make;
    // What the line says after the folder; none: the folder is the user's alone.
    std::optional<std::string> why;
};

void PrintTo(const ForeignFolderCase& c, std::ostream* out) { *out << c.name; }

const std::string takeOrFake = ", who could take or fake its lock; set XDG_CONFIG_HOME to a folder of your own";

std::optional<std::string> givenAway(const fs::path& folder, uid_t user, gid_t group, mode_t mode) {
    if (::geteuid() != 0) return "only a superuser can give a folder to another user or group";
    if (::chown(folder.c_str(), user, group) != 0 || ::chmod(folder.c_str(), mode) != 0) {
        return std::string("this superuser cannot give a folder away here: ") + std::strerror(errno);
    }
    return std::nullopt;
}

const std::vector<ForeignFolderCase> foreignFolderCases = {
    {"WritableByEveryone", [](const fs::path& folder) { ::chmod(folder.c_str(), 0777); return std::optional<std::string>(); },
     " is writable by other users (mode 0777)" + takeOrFake},
    {"StickyAsTmp", [](const fs::path& folder) { ::chmod(folder.c_str(), 01777); return std::optional<std::string>(); },
     " is writable by other users (mode 1777)" + takeOrFake},
    // No group has this id: not the user's private group.
    {"WritableByALabGroup",
     [](const fs::path& folder) { return givenAway(folder, ::geteuid(), 4242, 0770); },
     " is writable by other users (mode 0770)" + takeOrFake},
    {"AnotherUsers", [](const fs::path& folder) { return givenAway(folder, 65534, 65534, 0755); },
     " belongs to another user (uid 65534)" + takeOrFake},
    {"AnotherUsersWritableByEveryone", [](const fs::path& folder) { return givenAway(folder, 65534, 65534, 0777); },
     " is writable by other users (mode 0777)" + takeOrFake},
    {"ReadableByOthers", [](const fs::path& folder) { ::chmod(folder.c_str(), 0755); return std::optional<std::string>(); },
     std::nullopt},
    {"WritableByTheUsersPrivateGroup",
     [](const fs::path& folder) -> std::optional<std::string> {
         const auto group = privateGroupOfThisUser();
         if (!group) return "this user has no private group here";
         if (::chown(folder.c_str(), ::geteuid(), *group) != 0 || ::chmod(folder.c_str(), 0770) != 0) {
             return std::string("the folder cannot be given to the user's group: ") + std::strerror(errno);
         }
         return std::nullopt;
     },
     std::nullopt},
};

class UserInstanceLockForeignFolder : public testing::TestWithParam<ForeignFolderCase> {};

TEST_P(UserInstanceLockForeignFolder, IsRefusedNamingTheFolderAndWhyOrLockedWhenTheUsersAlone) {
    const ForeignFolderCase& c = GetParam();
    const TestFolder root;
    const fs::path folder = root.path / "settings";
    fs::create_directories(folder);
    if (const auto cannot = c.make(folder)) GTEST_SKIP() << *cannot;
    // Another's lock on a file anyone may open, as in a folder anyone may write.
    const fs::path file = folder / UserInstanceLock::fileName;
    const int holder = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    ::fchmod(holder, 0666);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &range), 0) << std::strerror(errno);

    std::optional<std::variant<UserInstanceLock, Holder>> taken;
    std::string refusal;
    try {
        taken.emplace(UserInstanceLock::take(folder, Holder::command));
    } catch (const RuntimeError& error) {
        refusal = error.what();
    }
    ::close(holder);

    if (!c.why) {
        ASSERT_TRUE(taken) << refusal;
        ASSERT_TRUE(std::holds_alternative<Holder>(*taken)) << "the lock held there was not seen";
        EXPECT_EQ(std::get<Holder>(*taken), Holder::application);
        return;
    }
    ASSERT_FALSE(taken) << "the start asked for the lock in a folder others can write and was "
                        << (std::holds_alternative<Holder>(*taken) ? "told another copy runs" : "let run");
    EXPECT_EQ(refusal, "cannot make sure only one copy of DavivEruZiv runs: the settings folder " + folder.string() + *c.why);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{UserInstanceLock::fileName}) << "the refused start made something";
}

INSTANTIATE_TEST_SUITE_P(Folders, UserInstanceLockForeignFolder, testing::ValuesIn(foreignFolderCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The user's private group as another account's primary group: that
// account writes a folder of the group as the user does, though the group's
// own entry names no member, so a group-writable folder is no longer the
// user's alone. The account is added in a mount namespace of the test's own,
// over a copy of the user database; a superuser's.
TEST(FolderWriters, APrivateGroupThatIsAnotherAccountsPrimaryGroupLetsItWrite) {
    const std::optional<gid_t> group = privateGroupOfThisUser();
    if (isTestChild()) {
        const TestFolder folder;
        const fs::path shared = folder.path / "shared";
        fs::create_directory(shared);
        ASSERT_EQ(::chown(shared.c_str(), ::geteuid(), *group), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(shared.c_str(), 0770), 0) << std::strerror(errno);
        struct stat status {};
        ASSERT_EQ(::stat(shared.c_str(), &status), 0);
        EXPECT_EQ(FolderWriters::of(status, ::geteuid()), FolderWriters::Writers::userAlone)
            << "before the other account is added";
        const fs::path accounts = folder.path / "passwd";
        fs::copy_file("/etc/passwd", accounts);
        std::ofstream(accounts, std::ios::app) << "divor-lodger:x:" << ::geteuid() + 4242 << ":" << *group
                                               << "::/nonexistent:/usr/sbin/nologin\n";
        ASSERT_EQ(::mount(accounts.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        EXPECT_EQ(FolderWriters::of(status, ::geteuid()), FolderWriters::Writers::others)
            << "a folder another account's primary group may write passed as the user's alone";
        childRan();
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "only a superuser can lay another user database over the real one";
    if (!group) GTEST_SKIP() << "this user has no private group";
    if (std::system("/usr/bin/unshare --mount --propagation private -- /bin/true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "this superuser cannot make a mount namespace here";
    }
    EXPECT_EQ(runTestInChild(currentTestName(), {}, {"/usr/bin/unshare", "--mount", "--propagation", "private", "--"}), 0);
}

// A lock file of another owner in the user's own folder (left by a run as
// another user, or put there by a superuser) says nothing about this user's
// copies, held or not: the start is refused naming it, never told that a copy
// runs for this user. Needs a superuser to give the file away.
TEST(UserInstanceLock, ALockFileOfAnotherOwnerIsRefusedNamingIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a superuser can give a file to another user";
    const TestFolder folder;
    fs::permissions(folder.path, fs::perms::owner_all);
    const fs::path file = folder.path / UserInstanceLock::fileName;
    const int holder = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::fchown(holder, 65534, 65534), 0) << std::strerror(errno);
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "not held");
        if (held) {
            struct flock range {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &range), 0);
        }
        try {
            const auto taken = UserInstanceLock::take(folder.path, Holder::application);
            ADD_FAILURE() << (std::holds_alternative<Holder>(taken) ? "it was taken for a running copy of this user's"
                                                                    : "it was locked as this user's");
        } catch (const RuntimeError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "cannot make sure only one copy of DavivEruZiv runs: the lock file " + file.string() +
                          " belongs to another user (uid 65534) and says nothing of this user's copies; remove it");
        }
    }
    ::close(holder);
}

// Two starts whose stores lie in several folders: the first holds the lock
// in its folders; a second that shares any one of them meets it, one that
// shares none takes its own.
struct SharedFolderCase {
    const char* name;
    std::vector<const char*> first;
    std::vector<const char*> second;
    bool refused;
};

void PrintTo(const SharedFolderCase& c, std::ostream* out) { *out << c.name; }

const std::vector<SharedFolderCase> sharedFolderCases = {
    {"SharesTheSettingsOnly", {"settings", "data", "token"}, {"settings", "data-2", "token-2"}, true},
    {"SharesTheDataFolderOnly", {"settings", "data", "token"}, {"settings-2", "data", "token-2"}, true},
    {"SharesTheLastFolderOnly", {"settings", "data", "token"}, {"settings-2", "data-2", "token"}, true},
    {"SharesAFolderOneKeepsDataInAndTheOtherItsToken", {"settings", "data"}, {"settings-2", "token-2", "data"}, true},
    {"SharesTheFolderThroughALink", {"settings", "data"}, {"settings-2", "link-to-data"}, true},
    {"SharesNone", {"settings", "data", "token"}, {"settings-2", "data-2", "token-2"}, false},
};

class UserInstanceLockInFolders : public testing::TestWithParam<SharedFolderCase> {};

TEST_P(UserInstanceLockInFolders, MeetsWhereverTwoStartsShareAFolderAndARefusalMakesNothing) {
    const SharedFolderCase& c = GetParam();
    const TestFolder root;
    fs::create_directories(root.path / "data");
    fs::create_directory_symlink(root.path / "data", root.path / "link-to-data");
    const auto folders = [&root](const std::vector<const char*>& names) {
        std::vector<UserInstanceLock::Folder> list;
        for (const char* name : names) list.push_back({root.path / name, std::string("move ") + name});
        return list;
    };
    auto first = UserInstanceLock::take(folders(c.first), Holder::application);
    ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(first)) << "nobody held it";
    EXPECT_EQ(std::get<UserInstanceLock>(first).path(), root.path / c.first.front() / UserInstanceLock::fileName);
    std::set<std::string> entriesBefore;
    for (const auto& entry : fs::recursive_directory_iterator(root.path)) entriesBefore.insert(entry.path().string());

    const auto second = UserInstanceLock::take(folders(c.second), Holder::application);

    EXPECT_EQ(std::holds_alternative<Holder>(second), c.refused);
    if (c.refused) {
        std::set<std::string> entriesAfter;
        for (const auto& entry : fs::recursive_directory_iterator(root.path)) entriesAfter.insert(entry.path().string());
        EXPECT_EQ(entriesAfter, entriesBefore) << "the refused start made folders or files";
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, UserInstanceLockInFolders, testing::ValuesIn(sharedFolderCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// One folder named twice, or twice through a link, is one lock file: its
// two opens would otherwise conflict within the one process and refuse it.
TEST(UserInstanceLock, OneFolderNamedSeveralWaysIsLockedOnceAndTheSettingsFileComesFirst) {
    const TestFolder root;
    fs::create_directories(root.path / "data");
    fs::create_directory_symlink(root.path / "data", root.path / "link");
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "lock files made before" : "no lock file yet");
        auto held = UserInstanceLock::take(std::vector<UserInstanceLock::Folder>{{root.path / "settings", "a"},
                                                                                 {root.path / "link", "b"},
                                                                                 {root.path / "data", "c"},
                                                                                 {root.path / "settings", "d"}},
                                           Holder::application);
        ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(held)) << "it kept itself out";
        EXPECT_EQ(std::get<UserInstanceLock>(held).files(),
                  (std::vector<fs::path>{root.path / "settings" / UserInstanceLock::fileName,
                                         root.path / "link" / UserInstanceLock::fileName}));
    }
}

// A command's data folder that is not there holds nothing to guard: it is
// not made for the lock (a command that then ends, for a missing library,
// has made nothing), while one that is there is locked like any other.
TEST(UserInstanceLock, AFolderWantedOnlyWhenPresentIsNotMadeForTheLock) {
    const TestFolder root;
    fs::create_directories(root.path / "present");
    auto held = UserInstanceLock::take(
        std::vector<UserInstanceLock::Folder>{{root.path / "settings", "a"},
                                              {root.path / "missing", "b", true},
                                              {root.path / "present", "c", true}},
        Holder::command);
    ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(held)) << "it kept itself out";
    EXPECT_FALSE(fs::exists(root.path / "missing")) << "the missing data folder was made for the lock";
    EXPECT_EQ(std::get<UserInstanceLock>(held).files(),
              (std::vector<fs::path>{root.path / "settings" / UserInstanceLock::fileName,
                                     root.path / "present" / UserInstanceLock::fileName}));
}

// A lock file that cannot be opened in any of the folders refuses the start
// naming that file; the advice where locks fail is the folder's own.
TEST(UserInstanceLock, AFolderThatCannotHoldTheFileRefusesNamingIt) {
    const TestFolder root;
    std::ofstream(root.path / "not-a-folder") << "x";
    try {
        UserInstanceLock::take(std::vector<UserInstanceLock::Folder>{{root.path / "settings", "a"},
                                                                     {root.path / "not-a-folder" / "data", "b"}},
                               Holder::command);
        FAIL() << "the start ran unguarded";
    } catch (const RuntimeError& error) {
        EXPECT_NE(std::string(error.what()).find((root.path / "not-a-folder" / "data").string()), std::string::npos)
            << error.what();
    }
}

struct FolderCase {
    const char* name;
    // Set (an empty text too) or unset.
    std::map<std::string, std::optional<std::string>> variables;
    std::string folder;
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

// Every way one user's starts differ (a login session, su, ssh, cron, a
// launcher outside a session, another computer with its own runtime folder)
// leaves the settings variables alone and meets the same file; and where
// the variables differ, the lock lies beside the settings Qt writes.
const std::vector<FolderCase> folderCases = {
    {"SettingsFolder", {{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/c/DavivEruZiv"},
    {"RuntimeFolderPlaysNoPart",
     {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "/h"}},
     "/h/.config/DavivEruZiv"},
    {"RuntimeFolderBesideTheSettingsFolder",
     {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}},
     "/c/DavivEruZiv"},
    {"NothingButHome", {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "/h"}}, "/h/.config/DavivEruZiv"},
    {"SpelledWithDotsAndDoubledSlashes", {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "/h/.//x/.."}},
     "/h/.config/DavivEruZiv"},
    {"RelativeSettingsFolderIgnored", {{"XDG_CONFIG_HOME", "c"}, {"HOME", "/h"}}, "/h/.config/DavivEruZiv"},
    {"EmptySettingsFolderIgnored", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/DavivEruZiv"},
    {"RelativeHomeIsTheDatabasesHome", {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "h"}},
     "/db/.config/DavivEruZiv"},
    {"NoHomeIsTheDatabasesHome", {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}},
     "/db/.config/DavivEruZiv"},
};

// Sets the variables of this process for a scope, and puts back what was there.
class ProcessVariables {
public:
    explicit ProcessVariables(const std::map<std::string, std::optional<std::string>>& variables) {
        for (const auto& [name, value] : variables) {
            const char* old = std::getenv(name.c_str());
            old_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ~ProcessVariables() {
        for (const auto& [name, value] : old_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ProcessVariables(const ProcessVariables&) = delete;
    ProcessVariables& operator=(const ProcessVariables&) = delete;

private:
    std::map<std::string, std::optional<std::string>> old_;
};

class UserInstanceLockFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(UserInstanceLockFolder, IsTheFolderOfTheSettingsQtWrites) {
    const FolderCase& c = GetParam();
    ProcessEnvironment::Environment environment;
    for (const auto& [name, value] : c.variables) {
        if (value) environment[name] = *value;
    }
    const fs::path folder = UserInstanceLock::folder(environment, "/db");
    EXPECT_EQ(folder, fs::path(c.folder));

    // Qt's own rule would take a relative or missing variable as it stands;
    // the program places Qt's file in the lock's folder instead.
    QCoreApplication::setOrganizationName("DavivEruZiv");
    QCoreApplication::setApplicationName("DavivEruZiv");
    const ProcessVariables asThe(c.variables);
    PrivateSettingsFile::placeIn(folder);
    EXPECT_EQ(fs::path(QSettings().fileName().toStdString()), PrivateSettingsFile::location(folder))
        << "the lock is not beside the settings file";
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
