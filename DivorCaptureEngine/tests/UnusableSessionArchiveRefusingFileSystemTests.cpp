// A session folder archived into `discarded_sessions` on a home folder that
// refuses renameat2's RENAME_NOREPLACE (NFS, SMB) used to stay where it was,
// with one line at every attempt. It now moves there too, and still never
// over anything that holds its archive name.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "DivorCaptureEngine/UnusableSessionArchive.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

// 2026-03-05 14:07:09 UTC; the tests run with TZ=UTC.
const auto archiveTime = std::chrono::system_clock::from_time_t(1772719629);
// Only the first eight characters, E621E1F8, end up in the archive name.
const std::string uuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const std::string archiveName = "abc-20260305_140709-failed-E621E1F8";

// One row per state of the target path before archiving. A null `lay` means the name is free, and
// the test body takes that as the case where the move must succeed.
struct ArchiveHolder {
    const char* name;
    // Lays what already holds the archive name, if anything.
    void (*lay)(const fs::path& target);
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const ArchiveHolder& c, std::ostream* out) { *out << c.name; }

class ArchiveOnARefusingFileSystem : public testing::TestWithParam<ArchiveHolder> {};

TEST_P(ArchiveOnARefusingFileSystem, MovesTheFolderOnlyToAFreeName) {
    // The parent process only reruns this same test in a child with the refusing environment and
    // checks for exit code 0; everything below runs in the child.
    if (!isTestChild()) {
        EXPECT_EQ(runTestInChild(currentTestName(), RefusingFileSystem::environment()), 0);
        return;
    }
    // Without this check the test could pass on an ordinary rename and prove nothing about the
    // refusal.
    ASSERT_TRUE(RefusingFileSystem::refusesNoReplaceHere()) << "the refusing library is not preloaded";
    const ArchiveHolder& c = GetParam();
    const TestFolder data;
    const fs::path folder = data.path / "sessions" / "abc";
    fs::create_directories(folder);
    TestFiles::writeFile(folder / "labels.csv", "header\n");
    const fs::path target = data.path / "discarded_sessions" / archiveName;
    fs::create_directories(target.parent_path());
    fs::permissions(target.parent_path(), fs::perms::owner_all);
    // The parent folder must exist by now, since `create_directory` makes one level only and
    // `writeFile` needs somewhere to write.
    if (c.lay) c.lay(target);

    if (!c.lay) {
        EXPECT_EQ(UnusableSessionArchive::archive(folder, "abc", "failed", archiveTime, uuid), target);
        EXPECT_EQ(TestFiles::readFile(target / "labels.csv"), "header\n");
        EXPECT_FALSE(fs::exists(folder));
    } else {
        // Picks the file whose content must survive: `target` itself for AFile, `held` inside it
        // for a folder. For AnEmptyFolder that path doesn't exist, so the check below falls
        // through to the folder still being empty.
        const fs::path before = fs::is_directory(target) ? target / "held" : target;
        EXPECT_THROW(UnusableSessionArchive::archive(folder, "abc", "failed", archiveTime, uuid),
                     fs::filesystem_error);
        EXPECT_EQ(TestFiles::readFile(folder / "labels.csv"), "header\n");
        if (fs::exists(before)) {
            EXPECT_EQ(TestFiles::readFile(before), "held");
        } else {
            EXPECT_TRUE(fs::is_empty(target));
        }
    }
    // Reached only if no ASSERT returned early and nothing threw.
    childRan();
}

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
