/*
 * Runs the session archive on real temporary folders and checks both the resulting paths and what
 * is left on disk. A folder `sessions/abc` moves to the sibling `discarded_sessions`, under a name
 * built from the collection id, local time, reason and the start of an identifier. A path outside
 * that slot raises CaptureEngineError, a taken archive name raises filesystem_error, and a missing
 * slot just comes back normalised; in each of these cases the folders on disk must stay as they
 * were. The last suite repeats the move in a child process where a no-replace rename is refused.
 */
#include "DivorCaptureEngine/UnusableSessionArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2026-03-05 14:07:09 UTC; the tests run with TZ=UTC.
const system_clock::time_point archiveTime = system_clock::from_time_t(1772719629);
const std::string uuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// Each test gets its own data folder, so a fixed time and identifier can't collide between tests.
// `sessions` is built from `data`, so `data` must stay declared first. The `sessions` folder
// itself isn't created until `makeSession` or a test does so.
struct SessionsFixture : ::testing::Test {
    TestFolder data;
    fs::path sessions = data.path / "sessions";
    fs::path makeSession(const std::string& name)
    {
        fs::create_directories(sessions / name);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the folder is handed to the archive.
        std::ofstream(sessions / name / "labels.csv") << "header\n";
        return sessions / name;
    }
};

TEST_F(SessionsFixture, MovesTheSlotIntoDiscardedSessionsUnderItsArchiveName)
{
    const fs::path folder = makeSession("abc");
    const fs::path moved = UnusableSessionArchive::archive(folder, "abc", "postponed", archiveTime, uuid);

    EXPECT_EQ(moved, data.path / "discarded_sessions" / "abc-20260305_140709-postponed-E621E1F8");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(moved / "labels.csv"));
    struct stat status {};
    ASSERT_EQ(::stat((data.path / "discarded_sessions").c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: the archive has to create
    // `discarded_sessions` for the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(SessionsFixture, AcceptsTheSameFolderSpelledDifferently)
{
    // `abd` is never created, so the second spelling can't be resolved by the file system and has
    // to be reduced as text: `abd/../abc` becomes `abc`.
    const std::vector<std::string> spellings = {
        (sessions / "abc").string() + "/",
        (sessions / "abd" / ".." / "abc").string(),
        (sessions / "." / "abc" / ".").string(),
    };
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling);
        // A fresh data folder for each spelling, because the same time and identifier give the
        // same archive name every time, and a second move into one folder would find it taken.
        TestFolder other;
        fs::create_directories(other.path / "sessions" / "abc");
        // Cuts the fixture's data folder off the front and puts the new one there, keeping the odd
        // tail, such as `/sessions/abc/`. Joining strings rather than paths keeps that tail
        // exactly as spelled.
        const std::string rebased = other.path.string() + spelling.substr(data.path.string().size());
        const fs::path moved = UnusableSessionArchive::archive(rebased, "abc", "cancelled", archiveTime, uuid);
        EXPECT_EQ(moved, other.path / "discarded_sessions" / "abc-20260305_140709-cancelled-E621E1F8");
        EXPECT_TRUE(fs::is_directory(moved));
    }
}

TEST_F(SessionsFixture, RefusesEverythingOutsideTheActiveSlotAndTouchesNothing)
{
    makeSession("abd");
    fs::create_directories(data.path / "other" / "abc");
    fs::create_directories(data.path / "Sessions" / "abc");
    struct Case {
        const char* name;
        fs::path folder;
    };
    // The slot is the folder named after the collection id directly inside one named exactly
    // `sessions`. The elsewhere row shows that this check comes before the one for a missing
    // folder, which would otherwise return the path quietly. The climbing row ends in `..` and so
    // reduces to the sessions folder itself.
    const std::vector<Case> cases = {
        {"other collection id", sessions / "abd"},
        {"parent not named sessions", data.path / "other" / "abc"},
        {"parent named Sessions", data.path / "Sessions" / "abc"},
        {"missing and outside", data.path / "elsewhere" / "abc"},
        {"the sessions folder itself", sessions},
        {"climbing out of the slot", sessions / "abc" / ".."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        try {
            UnusableSessionArchive::archive(testCase.folder, "abc", "failed", archiveTime, uuid);
            // Reached only when nothing was thrown. An exception of another type isn't caught
            // here, so it fails the test as well.
            ADD_FAILURE() << "archived " << testCase.folder;
        } catch (const CaptureEngineError& error) {
            EXPECT_EQ(error.description, UnusableSessionArchive::slotRefusal);
            EXPECT_EQ(error.reason, CaptureErrorReason::unspecified);
            EXPECT_TRUE(error.diagnostics.empty());
        }
    }
    // The refusal must come before the destination folder is made, not only before the move.
    EXPECT_FALSE(fs::exists(data.path / "discarded_sessions"));
    EXPECT_TRUE(fs::exists(sessions / "abd"));
    EXPECT_TRUE(fs::exists(data.path / "other" / "abc"));
    EXPECT_TRUE(fs::exists(data.path / "Sessions" / "abc"));
}

TEST_F(SessionsFixture, AMissingSlotIsReturnedAsItIsAndNothingIsCreated)
{
    // `x` doesn't exist either, so the result again depends on reducing the text. Path equality
    // goes element by element, so a trailing slash left on the result would make it differ from
    // `sessions / "abc"`.
    const fs::path moved =
        UnusableSessionArchive::archive(sessions.string() + "/x/../abc/", "abc", "failed", archiveTime, uuid);
    EXPECT_EQ(moved, sessions / "abc");
    EXPECT_FALSE(fs::exists(data.path / "discarded_sessions"));
    EXPECT_FALSE(fs::exists(sessions));
}

TEST_F(SessionsFixture, NeverReplacesAnExistingArchive)
{
    const fs::path folder = makeSession("abc");
    const fs::path taken = data.path / "discarded_sessions" / "abc-20260305_140709-failed-E621E1F8";
    fs::create_directories(taken);  // empty: rename(2) alone would replace it
    EXPECT_THROW(UnusableSessionArchive::archive(folder, "abc", "failed", archiveTime, uuid), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(folder / "labels.csv"));
    EXPECT_TRUE(fs::is_empty(taken));
}

TEST(UnusableSessionArchiveName, ReasonAndIdentifierBecomeOneSafeComponent)
{
    struct Case {
        const char* name;
        std::string reason;
        std::string identifier;
        std::string expected;
    };
    // Characters outside the kept set each turn into one hyphen, counted by character and not by
    // byte: the four Chinese characters take twelve bytes but give four hyphens, six with the
    // separators on both sides. The identifier is cut to eight characters: `../../etc` becomes
    // `../../et`, then `------et`, so no path separator reaches the name.
    const std::vector<Case> cases = {
        {"plain", "postponed", uuid, "abc-20260305_140709-postponed-E621E1F8"},
        {"space and exclamation mark", "user cancelled!", uuid, "abc-20260305_140709-user-cancelled--E621E1F8"},
        {"one hyphen per Chinese character", "\xE5\xBD\x95\xE5\x88\xB6\xE5\xA4\xB1\xE8\xB4\xA5", uuid,
         "abc-20260305_140709------E621E1F8"},
        {"underscore and hyphen kept", "video_not-saved", uuid, "abc-20260305_140709-video_not-saved-E621E1F8"},
        {"empty reason", "", uuid, "abc-20260305_140709--E621E1F8"},
        {"short identifier whole", "failed", "a1b", "abc-20260305_140709-failed-a1b"},
        {"separators in the identifier", "failed", "../../etc", "abc-20260305_140709-failed-------et"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(UnusableSessionArchive::archiveName("abc", testCase.reason, archiveTime, testCase.identifier),
                  testCase.expected);
    }
}

TEST(UnusableSessionArchiveName, UsesTheMachinesLocalTime)
{
    const char* previous = std::getenv("TZ");
    // Copied because the pointer from `getenv` may no longer be valid once `setenv` has changed
    // the variable.
    const std::string saved = previous ? previous : "";
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    const std::string name = UnusableSessionArchive::archiveName("abc", "failed", archiveTime, uuid);
    // TZ belongs to the whole process, and the other expected names rely on UTC. An unset variable
    // is removed again instead of being left empty, and the expectation waits until after this so
    // that its outcome can't affect the restoring.
    if (previous) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    // Shanghai is eight hours ahead of UTC, so 14:07:09 becomes 22:07:09 on the same day.
    EXPECT_EQ(name, "abc-20260305_220709-failed-E621E1F8");
}

// A session folder archived on a home folder that refuses renameat2's
// RENAME_NOREPLACE (NFS, SMB) used to stay where it was, with one line at
// every attempt. It now moves there too, and still never over anything that
// holds its archive name.
const std::string archivedName = "abc-20260305_140709-failed-E621E1F8";

struct ArchiveHolder {
    const char* name;
    // Lays what already holds the archive name, if anything.
    void (*lay)(const fs::path& target);
};

void PrintTo(const ArchiveHolder& c, std::ostream* out) { *out << c.name; }

class ArchiveOnARefusingFileSystem : public testing::TestWithParam<ArchiveHolder> {};

TEST_P(ArchiveOnARefusingFileSystem, MovesTheFolderOnlyToAFreeName) {
    // The refusal comes from the child's environment, so the parent starts the child, checks its
    // exit code and does none of the file work itself.
    if (!isTestChild()) {
        EXPECT_EQ(runTestInChild(currentTestName(), RefusingFileSystem::environment()), 0);
        return;
    }
    ASSERT_TRUE(RefusingFileSystem::refusesNoReplaceHere()) << "the refusing library is not preloaded";
    const ArchiveHolder& c = GetParam();
    const TestFolder data;
    const fs::path folder = data.path / "sessions" / "abc";
    fs::create_directories(folder);
    TestFiles::writeFile(folder / "labels.csv", "header\n");
    const fs::path target = data.path / "discarded_sessions" / archivedName;
    fs::create_directories(target.parent_path());
    // The folder is laid in advance here, so it's given the same owner-only mode the archive uses
    // when it creates it.
    fs::permissions(target.parent_path(), fs::perms::owner_all);
    if (c.lay) c.lay(target);

    if (!c.lay) {
        EXPECT_EQ(UnusableSessionArchive::archive(folder, "abc", "failed", archiveTime, uuid), target);
        EXPECT_EQ(TestFiles::readFile(target / "labels.csv"), "header\n");
        EXPECT_FALSE(fs::exists(folder));
    } else {
        const fs::path before = fs::is_directory(target) ? target / "held" : target;
        // The throw alone isn't enough: the session must still be whole at its old place, and the
        // holder untouched, so that no recording is lost on either side.
        EXPECT_THROW(UnusableSessionArchive::archive(folder, "abc", "failed", archiveTime, uuid),
                     fs::filesystem_error);
        EXPECT_EQ(TestFiles::readFile(folder / "labels.csv"), "header\n");
        if (fs::exists(before)) {
            EXPECT_EQ(TestFiles::readFile(before), "held");
        } else {
            EXPECT_TRUE(fs::is_empty(target));
        }
    }
    childRan();
}

// The case names become part of the test names, which GoogleTest limits to letters, digits and
// underscores, and the child is started by that name.
INSTANTIATE_TEST_SUITE_P(
    Holders, ArchiveOnARefusingFileSystem,
    testing::Values(ArchiveHolder{"Nothing", nullptr},
                    ArchiveHolder{"AnEmptyFolder", [](const fs::path& target) { fs::create_directory(target); }},
                    ArchiveHolder{"AFolderWithAFile",
                                  [](const fs::path& target) {
                                      fs::create_directory(target);
                                      TestFiles::writeFile(target / "held", "held");
                                  }},
                    ArchiveHolder{"AFile", [](const fs::path& target) { TestFiles::writeFile(target, "held"); }}),
    [](const testing::TestParamInfo<ArchiveHolder>& c) { return std::string(c.param.name); });

}  // namespace
