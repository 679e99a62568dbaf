// A file renamed where the file system refuses RENAME_NOREPLACE (link, then
// unlink of the old name) keeps at least one name whatever the unlink of the
// old name answers. On NFS a REMOVE sent again after its answer was lost
// answers ENOENT for its own success: the clean-up that took the new name
// away then erased the file.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>

#include "DivorMacCore/Foundation/RenameWithoutReplacing.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using TestFiles::readFile;
using TestFiles::writeFile;

// What the share does when asked to remove the old name.
enum class OldNameRemoval {
    removed,
    // Removed, and the answer says ENOENT: a REMOVE sent again.
    removedAnsweredNotFound,
    // Removed, another file put there, and the answer says EIO.
    removedAndTakenAnsweredIO,
    keptAnsweredIO,
    // Kept, EIO, and the old name cannot be looked at either (EACCES).
    keptAnsweredIOUnseen,
};

// A share that refuses the flag and answers the old name's removal as told;
// everything else is the kernel's.
class ShareWithoutNoReplace final : public RenameWithoutReplacing::SystemCalls {
public:
    ShareWithoutNoReplace(OldNameRemoval removal, fs::path old) : removal_(removal), old_(std::move(old)) {}

    int renameWithoutReplacing(const char*, const char*) override { return EINVAL; }
    int link(const char* from, const char* to) override { return kernel().link(from, to); }
    int unlink(const char* path) override {
        if (old_ != path) return kernel().unlink(path);
        switch (removal_) {
        case OldNameRemoval::removed: return kernel().unlink(path);
        case OldNameRemoval::removedAnsweredNotFound: kernel().unlink(path); return ENOENT;
        case OldNameRemoval::removedAndTakenAnsweredIO:
            kernel().unlink(path);
            writeFile(path, "another file");
            return EIO;
        case OldNameRemoval::keptAnsweredIO:
        case OldNameRemoval::keptAnsweredIOUnseen: return EIO;
        }
        return EIO;
    }
    int lstat(const char* path, struct stat& status) override {
        if (old_ == path && removal_ == OldNameRemoval::keptAnsweredIOUnseen) return EACCES;
        return kernel().lstat(path, status);
    }

private:
    static RenameWithoutReplacing::SystemCalls& kernel() { return RenameWithoutReplacing::kernel(); }

    OldNameRemoval removal_;
    fs::path old_;
};

struct FallbackCase {
    const char* name;
    OldNameRemoval removal;
    bool newNameTaken;
    std::error_code answer;
    // What each name holds afterwards; none for a name that is gone.
    std::optional<std::string> oldName;
    std::optional<std::string> newName;
};

void PrintTo(const FallbackCase& c, std::ostream* out) { *out << c.name; }

const std::string onlyCopy = "the only copy";

std::optional<std::string> heldBy(const fs::path& name) {
    if (!fs::exists(fs::symlink_status(name))) return std::nullopt;
    return readFile(name);
}

class RenameOnAShareWithoutNoReplace : public testing::TestWithParam<FallbackCase> {};

}  // namespace

TEST_P(RenameOnAShareWithoutNoReplace, LeavesTheFileANameAndSaysWhatHappened) {
    const FallbackCase& c = GetParam();
    const TestFolder folder;
    const fs::path from = writeFile(folder.path / "campaign.json", onlyCopy);
    const fs::path to = folder.path / "campaign.json.unreadable";
    if (c.newNameTaken) writeFile(to, "an earlier one");
    ShareWithoutNoReplace share(c.removal, from);

    EXPECT_EQ(RenameWithoutReplacing::file(from, to, share), c.answer);
    EXPECT_EQ(heldBy(from), c.oldName) << "the old name";
    EXPECT_EQ(heldBy(to), c.newName) << "the new name";
}

INSTANTIATE_TEST_SUITE_P(
    Foundation, RenameOnAShareWithoutNoReplace,
    testing::Values(
        FallbackCase{"OldNameRemoved", OldNameRemoval::removed, false, {}, std::nullopt, onlyCopy},
        FallbackCase{"NewNameTaken", OldNameRemoval::removed, true, std::make_error_code(std::errc::file_exists),
                     onlyCopy, "an earlier one"},
        FallbackCase{"OldNameRemovedAnsweredNotFound", OldNameRemoval::removedAnsweredNotFound, false, {},
                     std::nullopt, onlyCopy},
        FallbackCase{"OldNameRemovedAndTakenByAnotherFile", OldNameRemoval::removedAndTakenAnsweredIO, false, {},
                     "another file", onlyCopy},
        // Two names of one file for a moment; the old one is all it had.
        FallbackCase{"OldNameKept", OldNameRemoval::keptAnsweredIO, false,
                     std::make_error_code(std::errc::io_error), onlyCopy, std::nullopt},
        // Whether the old name still holds it is unknown: both names stay.
        FallbackCase{"OldNameKeptAndUnseen", OldNameRemoval::keptAnsweredIOUnseen, false,
                     std::make_error_code(std::errc::io_error), onlyCopy, onlyCopy}),
    [](const testing::TestParamInfo<FallbackCase>& c) { return c.param.name; });
