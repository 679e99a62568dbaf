// A file renamed where the file system refuses RENAME_NOREPLACE (link, then
// unlink of the old name) keeps at least one name whatever the unlink of the
// old name answers. On NFS a REMOVE sent again after its answer was lost
// answers ENOENT for its own success: the clean-up that took the new name
// away then erased the file. A RENAME or LINK sent again answers ENOENT or
// EEXIST for its own success alike: the rename was said to have failed,
// and a record set aside was logged as one that could not be.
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
    int rename(const char* from, const char* to) override { return kernel().rename(from, to); }
    int makeFolder(const char* path) override { return kernel().makeFolder(path); }
    int removeFolder(const char* path) override { return kernel().removeFolder(path); }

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

namespace {

// The request whose answer a share's client lost, so that it sent it again.
enum class Resent {
    // renameat2 with the flag, which the share takes.
    renameWithFlag,
    // link(2) of the fallback where the share refuses the flag.
    link,
    // rename(2) of a folder over the empty one the fallback made.
    renameOverMadeFolder,
};

// A share that refuses the flag unless the resent request is the flag's,
// and answers the resent request with `answered`, having done it first when
// `done` says so; everything else is the kernel's.
class ShareThatSendsAgain final : public RenameWithoutReplacing::SystemCalls {
public:
    ShareThatSendsAgain(Resent resent, bool done, int answered) : resent_(resent), done_(done), answered_(answered) {}

    int renameWithoutReplacing(const char* from, const char* to) override {
        if (resent_ != Resent::renameWithFlag) return EINVAL;
        if (done_) kernel().renameWithoutReplacing(from, to);
        return answered_;
    }
    int link(const char* from, const char* to) override {
        if (resent_ != Resent::link) return kernel().link(from, to);
        if (done_) kernel().link(from, to);
        return answered_;
    }
    int rename(const char* from, const char* to) override {
        if (resent_ != Resent::renameOverMadeFolder) return kernel().rename(from, to);
        if (done_) kernel().rename(from, to);
        return answered_;
    }
    int unlink(const char* path) override { return kernel().unlink(path); }
    int lstat(const char* path, struct stat& status) override { return kernel().lstat(path, status); }
    int makeFolder(const char* path) override { return kernel().makeFolder(path); }
    int removeFolder(const char* path) override { return kernel().removeFolder(path); }

private:
    static RenameWithoutReplacing::SystemCalls& kernel() { return RenameWithoutReplacing::kernel(); }

    Resent resent_;
    bool done_;
    int answered_;
};

struct ResentCase {
    const char* name;
    bool folder;
    Resent resent;
    bool done;
    int answered;
    // The rename's answer, and whether the content then has the new name
    // (and the old name is gone) or the old name still (and nothing has
    // the new one).
    std::error_code answer;
    bool moved;
};

void PrintTo(const ResentCase& c, std::ostream* out) { *out << c.name; }

class RenameOnAShareThatSendsARequestAgain : public testing::TestWithParam<ResentCase> {};

}  // namespace

TEST_P(RenameOnAShareThatSendsARequestAgain, LooksAtWhatHappenedBeforeItSaysItFailed) {
    const ResentCase& c = GetParam();
    const TestFolder folder;
    const fs::path from = folder.path / "upload_state.json";
    const fs::path to = folder.path / "upload_state.json.unreadable";
    if (c.folder) {
        fs::create_directory(from);
        writeFile(from / "video.mp4", onlyCopy);
    } else {
        writeFile(from, onlyCopy);
    }
    ShareThatSendsAgain share(c.resent, c.done, c.answered);

    const std::error_code answer =
        c.folder ? RenameWithoutReplacing::folder(from, to, share) : RenameWithoutReplacing::file(from, to, share);
    EXPECT_EQ(answer, c.answer) << answer.message();
    const fs::path content = c.folder ? fs::path("video.mp4") : fs::path();
    const auto at = [&content](const fs::path& name) { return heldBy(content.empty() ? name : name / content); };
    EXPECT_EQ(at(c.moved ? to : from), onlyCopy) << (c.moved ? "the new name" : "the old name");
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.moved ? from : to))) << (c.moved ? "the old name" : "the new name");
}

INSTANTIATE_TEST_SUITE_P(
    Foundation, RenameOnAShareThatSendsARequestAgain,
    testing::Values(
        ResentCase{"FileRenamedAnsweredNotFound", false, Resent::renameWithFlag, true, ENOENT, {}, true},
        ResentCase{"FileNotRenamedAnsweredNotFound", false, Resent::renameWithFlag, false, ENOENT,
                   std::make_error_code(std::errc::no_such_file_or_directory), false},
        ResentCase{"FileLinkedAnsweredExists", false, Resent::link, true, EEXIST, {}, true},
        ResentCase{"FileNotLinkedAnsweredExists", false, Resent::link, false, EEXIST,
                   std::make_error_code(std::errc::file_exists), false},
        ResentCase{"FolderRenamedAnsweredNotFound", true, Resent::renameWithFlag, true, ENOENT, {}, true},
        ResentCase{"FolderMovedOverTheMadeOneAnsweredNotFound", true, Resent::renameOverMadeFolder, true, ENOENT, {},
                   true},
        ResentCase{"FolderNotMovedAnsweredNotFound", true, Resent::renameOverMadeFolder, false, ENOENT,
                   std::make_error_code(std::errc::no_such_file_or_directory), false}),
    [](const testing::TestParamInfo<ResentCase>& c) { return c.param.name; });
