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

#include "AccessAclAttribute.h"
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
#include "PrivateMountNamespace.h"

// What a failed comparison of two judgements prints.
namespace FolderWriters {
void PrintTo(Writers writers, std::ostream* out) {
    constexpr const char* names[] = {"userAlone", "others", "othersThroughAcl", "anotherOwner"};
    *out << names[static_cast<int>(writers)];
}
}  // namespace FolderWriters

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

// The byte a run of the program holds its lock file by, as a write lock.
struct flock firstByteWritten() {
    struct flock firstByte {};
    firstByte.l_type = F_WRLCK;
    firstByte.l_whence = SEEK_SET;
    firstByte.l_start = 0;
    firstByte.l_len = 1;
    return firstByte;
}

// The lock file made and held by its first byte, as a command holds it; the
// failure to do so is the test's, said in full.
FileDescriptor heldAsACommandHoldsIt(const fs::path& file) {
    FileDescriptor held(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct flock firstByte = firstByteWritten();
    if (!held || ::fcntl(held.get(), F_OFD_SETLK, &firstByte) != 0) {
        ADD_FAILURE() << "cannot hold " << file << ": " << std::strerror(errno);
        return FileDescriptor();
    }
    return held;
}

TEST_P(UserInstanceLockBesideACommandLettingGo, WaitsForItAndHoldsTheFileMadeAnew) {
    const TestFolder folder;
    const fs::path file = folder.path / UserInstanceLock::fileName;
    FileDescriptor lettingGo = heldAsACommandHoldsIt(file);
    ASSERT_TRUE(lettingGo);

    struct stat status {};
    ASSERT_EQ(::fstat(lettingGo.get(), &status), 0);
    std::atomic<bool> answered{false};
    std::optional<std::variant<UserInstanceLock, Holder>> taken;
    std::string refusal;
    // The bound of the wait plays no part here: above the test's own, so that
    // a start that still waits once the command let go fails in seconds.
    std::thread start([&] {
        try {
            taken.emplace(UserInstanceLock::take(folder.path, GetParam().starting, std::chrono::seconds(15)));
        } catch (const RuntimeError& error) {
            refusal = error.what();
        }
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
    ASSERT_TRUE(taken.has_value()) << "the start ended with: " << refusal;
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

// A command stopped as it lets go (Ctrl+Z, a debugger, a stalled file
// system), or any process of the user holding that byte: the start waits for
// it only as long as it is told, then ends with a line that says who holds
// the file and what to do, having made and removed nothing. The test's hold
// never ends; the wait is a short one here, the program's a few seconds.
class UserInstanceLockBesideACommandThatDoesNotLetGo : public testing::TestWithParam<LettingGoCase> {};

TEST_P(UserInstanceLockBesideACommandThatDoesNotLetGo, EndsSayingTheFileIsHeldByAnotherRunOfThisUser) {
    const TestFolder folder;
    const fs::path file = folder.path / UserInstanceLock::fileName;
    FileDescriptor stopped = heldAsACommandHoldsIt(file);
    ASSERT_TRUE(stopped);

    std::atomic<bool> answered{false};
    std::optional<std::variant<UserInstanceLock, Holder>> taken;
    std::string refusal;
    std::thread start([&] {
        try {
            taken.emplace(UserInstanceLock::take(folder.path, GetParam().starting, std::chrono::milliseconds(200)));
        } catch (const RuntimeError& error) {
            refusal = error.what();
        }
        answered.store(true);
    });
    // The bound only turns a start that waits on for ever into a failure:
    // the hold then ends, and the start with it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    const bool waitedOn = !answered.load();
    if (waitedOn) stopped.reset();
    start.join();
    ASSERT_FALSE(waitedOn) << "the start waited without end and without a word";
    ASSERT_FALSE(taken) << (std::holds_alternative<Holder>(*taken)
                                ? std::string("it was told a ") + nameOf(std::get<Holder>(*taken)) + " holds the file"
                                : std::string("it took a lock the command still holds"));
    EXPECT_EQ(refusal, "cannot make sure only one copy of DavivEruZiv runs: the lock file " + file.string() +
                           " is held by another run of this user that has not let go of it for 200 ms (a command "
                           "paused as it ended, by Ctrl+Z or a debugger, or on a stalled file system); let that run "
                           "go on or end it, then start again");
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder.path)) entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{UserInstanceLock::fileName}) << "the ended start changed the folder";
    // The first byte is still the stopped command's alone.
    struct flock asked = firstByteWritten();
    FileDescriptor other(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::fcntl(other.get(), F_OFD_GETLK, &asked), 0);
    EXPECT_EQ(asked.l_type, F_WRLCK);
}

INSTANTIATE_TEST_SUITE_P(UserInstanceLock, UserInstanceLockBesideACommandThatDoesNotLetGo,
                         testing::Values(LettingGoCase{"application", Holder::application},
                                         LettingGoCase{"command", Holder::command}),
                         [](const testing::TestParamInfo<LettingGoCase>& c) { return std::string(c.param.name); });

// One lock file with two names (a hard link that `cp -al`, `rsync -H` or a
// deduplicating tool leaves between two lock folders) is one lock: the
// application takes it once and runs, and a second application meets it
// through either name.
TEST(UserInstanceLock, ALockFileWithTwoNamesIsTakenOnce) {
    const TestFolder root;
    fs::create_directories(root.path / "settings");
    fs::create_directories(root.path / "data");
    const fs::path settingsFile = root.path / "settings" / UserInstanceLock::fileName;
    const fs::path dataFile = root.path / "data" / UserInstanceLock::fileName;
    std::ofstream(settingsFile).close();
    fs::permissions(settingsFile, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_hard_link(settingsFile, dataFile);
    const std::vector<UserInstanceLock::Folder> both{{root.path / "settings", "a"}, {root.path / "data", "b"}};
    for (const Holder holder : {Holder::application, Holder::command}) {
        SCOPED_TRACE(nameOf(holder));
        // The last holder removed the name it took the file by: both names again.
        if (!fs::exists(settingsFile)) fs::create_hard_link(dataFile, settingsFile);
        auto held = UserInstanceLock::take(both, holder);
        ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(held))
            << "it kept itself out as if a " << nameOf(std::get<Holder>(held)) << " held the file";
        EXPECT_EQ(std::get<UserInstanceLock>(held).files(), std::vector<fs::path>{settingsFile});
        const auto throughTheOtherName =
            UserInstanceLock::take(std::vector<UserInstanceLock::Folder>{{root.path / "data", "b"}}, Holder::application);
        ASSERT_TRUE(std::holds_alternative<Holder>(throughTheOtherName)) << "a second application took it beside";
        EXPECT_EQ(std::get<Holder>(throughTheOtherName), holder);
    }
}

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
    // The case runs against the stated user database (layStatedDatabase)
    // with these group lines added, not against the machine's.
    std::optional<std::string> statedGroups = std::nullopt;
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

// A user database of the test's own, laid over the machine's in a mount
// namespace of the test's own (a superuser's), so that what a case expects
// of this user's private group holds wherever the program is right: this
// user is divor-participant, whose private group is statedPrivateGroup; nobody
// (65534) is the other account. `moreAccounts` and `moreGroups` are lines
// added to each.
constexpr gid_t statedPrivateGroup = 4343;

struct StatedDatabase {
    TestFolder folder;
    fs::path accounts = folder.path / "passwd";
    fs::path groups = folder.path / "group";

    StatedDatabase(const std::string& moreAccounts, const std::string& moreGroups) {
        write(moreAccounts, moreGroups);
        for (const auto& [copy, real] : {std::pair{accounts, "/etc/passwd"}, std::pair{groups, "/etc/group"}}) {
            if (::mount(copy.c_str(), real, nullptr, MS_BIND, nullptr) != 0) {
                ADD_FAILURE() << "cannot lay " << copy << " over " << real << ": " << std::strerror(errno);
            }
        }
    }
    // Both files again, in place: the mounts show them as they are now.
    void write(const std::string& moreAccounts, const std::string& moreGroups) const {
        std::ofstream(accounts, std::ios::trunc)
            << "divor-participant:x:" << ::geteuid() << ":" << statedPrivateGroup
            << "::/nonexistent:/usr/sbin/nologin\nnobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n"
            << moreAccounts;
        std::ofstream(groups, std::ios::trunc) << "divor-participant:x:" << statedPrivateGroup << ":\nnogroup:x:65534:\n"
                                               << moreGroups;
    }
};

std::optional<std::string> givenToTheStatedPrivateGroup(const fs::path& folder) {
    if (::chown(folder.c_str(), ::geteuid(), statedPrivateGroup) != 0 || ::chmod(folder.c_str(), 0770) != 0) {
        return std::string("the folder cannot be given to the user's group: ") + std::strerror(errno);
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
    {"WritableByTheUsersPrivateGroup", givenToTheStatedPrivateGroup, std::nullopt, ""},
    // A second entry of the group's id that lists another user, who then
    // writes there as a member (with --init-groups, a login).
    {"WritableByTheUsersGroupThatASecondEntryGivesAnotherUser", givenToTheStatedPrivateGroup,
     " is writable by other users (mode 0770)" + takeOrFake, "lab:x:4343:nobody\n"},
    // A second entry of the id with nobody in it lets nobody in.
    {"WritableByTheUsersGroupWithAnEmptySecondEntry", givenToTheStatedPrivateGroup, std::nullopt, "lab:x:4343:\n"},
    {"WritableThroughItsAccessAclByAnotherUser",
     [](const fs::path& folder) {
         ::chmod(folder.c_str(), 0700);
         return AccessAclAttribute::letWrite(folder, 65534);
     },
     " is writable by other users through its access ACL (mode 0770)" + takeOrFake},
};

class UserInstanceLockForeignFolder : public testing::TestWithParam<ForeignFolderCase> {};

TEST_P(UserInstanceLockForeignFolder, IsRefusedNamingTheFolderAndWhyOrLockedWhenTheUsersAlone) {
    const ForeignFolderCase& c = GetParam();
    std::optional<StatedDatabase> database;
    if (c.statedGroups) {
        if (!isTestChild()) {
            if (const auto cannot = PrivateMountNamespace::unavailable()) {
                GTEST_SKIP() << "cannot lay another user database over the real one: " << *cannot;
            }
            EXPECT_EQ(runTestInChild(currentTestName(), {}, PrivateMountNamespace::command), 0);
            return;
        }
        database.emplace("", *c.statedGroups);
    }
    const struct ChildEnd {
        ~ChildEnd() {
            if (isTestChild() && !testing::Test::HasFailure()) childRan();
        }
    } childEnd;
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

// Who writes a folder of the user's private group, against a stated user
// database: every account whose primary group it is and every entry of the
// group database with its id count, not only the first that getgrgid
// answers. A superuser's, in a mount namespace of the test's own.
struct PrivateGroupCase {
    const char* name;
    std::string moreAccounts;
    std::string moreGroups;
    FolderWriters::Writers writers;
};

void PrintTo(const PrivateGroupCase& c, std::ostream* out) { *out << c.name; }

class FolderWritersOfAPrivateGroupsFolder : public testing::TestWithParam<PrivateGroupCase> {};

TEST_P(FolderWritersOfAPrivateGroupsFolder, CountEveryAccountAndEntryOfItsId) {
    const PrivateGroupCase& c = GetParam();
    if (!isTestChild()) {
        if (const auto cannot = PrivateMountNamespace::unavailable()) {
            GTEST_SKIP() << "cannot lay another user database over the real one: " << *cannot;
        }
        EXPECT_EQ(runTestInChild(currentTestName(), {}, PrivateMountNamespace::command), 0);
        return;
    }
    const StatedDatabase database(c.moreAccounts, c.moreGroups);
    const TestFolder folder;
    const fs::path shared = folder.path / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(givenToTheStatedPrivateGroup(shared), std::nullopt);
    struct stat status {};
    ASSERT_EQ(::stat(shared.c_str(), &status), 0);
    EXPECT_EQ(FolderWriters::of(shared, status, ::geteuid()), c.writers);
    childRan();
}

INSTANTIATE_TEST_SUITE_P(
    Databases, FolderWritersOfAPrivateGroupsFolder,
    testing::Values(
        PrivateGroupCase{"TheUsersAlone", "", "", FolderWriters::Writers::userAlone},
        // That account writes it as the user does, though the group's own
        // entry names no member.
        PrivateGroupCase{"AnotherAccountsPrimaryGroupToo", "divor-lodger:x:54242:4343::/nonexistent:/usr/sbin/nologin\n",
                         "", FolderWriters::Writers::others},
        PrivateGroupCase{"ASecondEntryOfItsIdListsAnotherUser", "", "lab:x:4343:nobody\n",
                         FolderWriters::Writers::others},
        PrivateGroupCase{"ASecondEntryOfItsIdListsTheUserAlone", "", "lab:x:4343:divor-participant\n",
                         FolderWriters::Writers::userAlone}),
    [](const testing::TestParamInfo<PrivateGroupCase>& c) { return std::string(c.param.name); });

// The access ACL as the kernel keeps it: a user or a group it names that may
// write, within the mask, is another writer; the mask also bounds the owning
// group, whose bits the mode then shows no more. No group has the id 4242,
// and none is the user's private group.
struct AccessAclCase {
    const char* name;
    mode_t mode;
    std::optional<std::string> acl;
    FolderWriters::Writers writers;
};

void PrintTo(const AccessAclCase& c, std::ostream* out) { *out << c.name; }

class FolderWritersThroughAnAccessAcl : public testing::TestWithParam<AccessAclCase> {};

TEST_P(FolderWritersThroughAnAccessAcl, AreTheNamedUsersAndGroupsTheMaskLetsWrite) {
    const AccessAclCase& c = GetParam();
    struct stat folder {};
    folder.st_mode = S_IFDIR | c.mode;
    folder.st_uid = ::geteuid();
    folder.st_gid = 4242;
    EXPECT_EQ(FolderWriters::of(folder, c.acl, ::geteuid()), c.writers);
}

using AclEntry = AccessAclAttribute::Entry;
using enum AccessAclAttribute::Tag;

INSTANTIATE_TEST_SUITE_P(
    Acls, FolderWritersThroughAnAccessAcl,
    testing::Values(
        AccessAclCase{"NoneBeyondTheMode", 0700, std::nullopt, FolderWriters::Writers::userAlone},
        AccessAclCase{"OnlyTheModesEntries", 0700,
                      AccessAclAttribute::bytes({{owner, 7}, {owningGroup, 0}, {everyone, 0}}),
                      FolderWriters::Writers::userAlone},
        AccessAclCase{"AnotherUserMayWrite", 0770,
                      AccessAclAttribute::bytes({{owner, 7}, {user, 7, 65534}, {owningGroup, 0}, {mask, 7}, {everyone, 0}}),
                      FolderWriters::Writers::othersThroughAcl},
        AccessAclCase{"AnotherUserTheMaskKeepsFromWriting", 0750,
                      AccessAclAttribute::bytes({{owner, 7}, {user, 7, 65534}, {owningGroup, 0}, {mask, 5}, {everyone, 0}}),
                      FolderWriters::Writers::userAlone},
        AccessAclCase{"AnotherUserMayOnlyRead", 0750,
                      AccessAclAttribute::bytes({{owner, 7}, {user, 5, 65534}, {owningGroup, 0}, {mask, 5}, {everyone, 0}}),
                      FolderWriters::Writers::userAlone},
        // The mode's group bits are the mask's; the owning group writes nothing.
        AccessAclCase{"TheOwnersOwnEntryUnderAWideMask", 0770,
                      AccessAclAttribute::bytes({{owner, 7}, {user, 7, ::geteuid()}, {owningGroup, 0}, {mask, 7}, {everyone, 0}}),
                      FolderWriters::Writers::userAlone},
        AccessAclCase{"TheOwningGroupWithinTheMask", 0770,
                      AccessAclAttribute::bytes({{owner, 7}, {owningGroup, 7}, {mask, 7}, {everyone, 0}}),
                      FolderWriters::Writers::others},
        AccessAclCase{"ALabGroupMayWrite", 0770,
                      AccessAclAttribute::bytes({{owner, 7}, {owningGroup, 0}, {group, 7, 4242}, {mask, 7}, {everyone, 0}}),
                      FolderWriters::Writers::othersThroughAcl},
        AccessAclCase{"AnAttributeOfAnotherVersion", 0700,
                      AccessAclAttribute::bytes({{owner, 7}, {owningGroup, 0}, {everyone, 0}}, 3),
                      FolderWriters::Writers::othersThroughAcl},
        AccessAclCase{"AnAttributeCutShort", 0700,
                      AccessAclAttribute::bytes({{owner, 7}, {owningGroup, 0}, {everyone, 0}}).substr(0, 13),
                      FolderWriters::Writers::othersThroughAcl},
        AccessAclCase{"AnAttributeThatCannotBeRead", 0700, std::string(), FolderWriters::Writers::othersThroughAcl}),
    [](const testing::TestParamInfo<AccessAclCase>& c) { return std::string(c.param.name); });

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

// A folder that is not there is made only where the nearest folder there on
// its way is the user's alone: in a folder like /tmp it would be another
// user's to make first. The start is refused naming both, before any folder
// of its own is made, while a lock held elsewhere still says who holds it.
TEST(UserInstanceLock, AMissingFolderIsMadeOnlyWhereTheWayToItIsTheUsersAlone) {
    const TestFolder root;
    const fs::path shared = root.path / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    const std::vector<UserInstanceLock::Folder> folders{
        UserInstanceLock::settings(root.path / "settings"),
        {.path = shared / "data" / "sessions", .remedy = "a", .role = "the sessions folder", .ownRemedy = "move it"}};
    try {
        UserInstanceLock::take(folders, Holder::application);
        FAIL() << "the folder was made in a folder everyone writes";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "cannot make sure only one copy of DavivEruZiv runs: the sessions folder " +
                      (shared / "data" / "sessions").string() + " is not there, and " + shared.string() +
                      ", where it would be made, is writable by other users (mode 1777); nothing is made there; "
                      "move it");
    }
    EXPECT_FALSE(fs::exists(root.path / "settings")) << "the refused start made its settings folder";
    EXPECT_TRUE(fs::is_empty(shared)) << "the refused start made something in the shared folder";

    fs::create_directories(root.path / "settings");
    auto running = UserInstanceLock::take(root.path / "settings", Holder::application);
    ASSERT_TRUE(std::holds_alternative<UserInstanceLock>(running));
    const auto second = UserInstanceLock::take(folders, Holder::application);
    ASSERT_TRUE(std::holds_alternative<Holder>(second)) << "the running copy was not seen";
    EXPECT_EQ(std::get<Holder>(second), Holder::application);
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
