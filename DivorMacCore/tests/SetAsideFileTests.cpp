// Setting a file aside and renaming without replacing keep their promise on
// a file system that refuses renameat2's RENAME_NOREPLACE (an NFS or SMB home
// folder): they used to fail there at every attempt, and a hundred earlier
// set-asides refused a further one on any file system.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DivorMacCore/Foundation/RenameWithoutReplacing.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/SetAsideFile.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using TestFiles::readFile;
using TestFiles::writeFile;

// How the file system under test answers the no-replace flag: it obeys it, it refuses it but still
// makes hard links, or it refuses both.
enum class Flag { honoured, refused, refusedWithoutHardLinks };

// The texts become part of test names, so they hold only letters. The switch has no default, which
// lets the compiler warn when an enumerator is added without a name.
const char* flagName(Flag flag) {
    switch (flag) {
    case Flag::honoured: return "FlagHonoured";
    case Flag::refused: return "FlagRefused";
    case Flag::refusedWithoutHardLinks: return "FlagRefusedWithoutHardLinks";
    }
    return "";
}

// Runs the running test again on the file system `flag` names, in a child;
// true in the process that is to do the checks.
bool onFileSystem(Flag flag) {
    // The ordinary file system needs no child, so the checks run in this very process.
    if (flag == Flag::honoured) return true;
    // The child runs the same test body and arrives here again. It first confirms that the refusal
    // is in force; otherwise the checks would pass on an ordinary file system and prove nothing.
    if (isTestChild()) {
        EXPECT_TRUE(RefusingFileSystem::refusesNoReplaceHere()) << "the refusing library is not preloaded";
        return true;
    }
    // The parent only starts the child and expects 0 back, so a failed check in the child also
    // fails the test here.
    EXPECT_EQ(runTestInChild(currentTestName(),
                             RefusingFileSystem::environment(flag == Flag::refusedWithoutHardLinks)),
              0);
    // The caller must return at once on false, or the parent would repeat the checks on the
    // ordinary file system.
    return false;
}

// A number of files set aside before, the file system to try, and the name the next one must get.
struct EarlierSetAsides {
    const char* name;
    int earlier;
    Flag flag;
    // What follows "campaign.json.unreadable" in the name the file takes;
    // none for a random part.
    std::optional<std::string> expected;
};

void PrintTo(const EarlierSetAsides& c, std::ostream* out) { *out << c.name << flagName(c.flag); }

class SetAsideBeside : public testing::TestWithParam<EarlierSetAsides> {};

// The first name carries no number, so index 1 gives "campaign.json.unreadable" and index 2 gives
// "campaign.json.unreadable-2".
fs::path earlierName(const fs::path& file, int index) {
    fs::path name = file;
    name += ".unreadable" + (index == 1 ? std::string() : "-" + std::to_string(index));
    return name;
}

TEST_P(SetAsideBeside, MovesTheFileWholeAndLeavesEveryEarlierOneAsItWas) {
    const EarlierSetAsides& c = GetParam();
    if (!onFileSystem(c.flag)) return;
    const TestFolder folder;
    const fs::path file = folder.path / "campaign.json";
    // Each earlier file gets its own content, so an overwritten or swapped one shows up in the
    // loop at the end. With two earlier files the plain name and "-2" are taken and "-3" is the
    // first free one.
    for (int index = 1; index <= c.earlier; ++index) {
        writeFile(earlierName(file, index), "earlier " + std::to_string(index));
    }
    writeFile(file, "{ damaged");

    // The returned path is the only way to learn a random name, so the content is read back
    // through it.
    const fs::path kept = SetAsideFile::renameBeside(file, ".unreadable");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(readFile(kept), "{ damaged");
    const std::string keptName = kept.filename().string();
    const std::string plain = "campaign.json.unreadable";
    if (c.expected) {
        EXPECT_EQ(keptName, plain + *c.expected);
    } else {
        EXPECT_TRUE(keptName.starts_with(plain + "-")) << keptName;
        // A random name is the plain one, a dash and 16 more characters. Only the length is
        // checked, as the characters differ between runs.
        EXPECT_EQ(keptName.size(), plain.size() + 1 + 16) << keptName;
    }
    for (int index = 1; index <= c.earlier; ++index) {
        EXPECT_EQ(readFile(earlierName(file, index)), "earlier " + std::to_string(index));
    }
    // Comes after the last check and is reached only in the process that did the checks; the
    // parent of a child run has already returned.
    childRan();
}

// The counts sit on both sides of the limit of the numbering. 99 earlier files fill the names up
// to "-99", so "-100" is still given out; 100 fill that too, and the next name has to be random
// instead of an error.
std::vector<EarlierSetAsides> earlierSetAsideCases() {
    std::vector<EarlierSetAsides> cases;
    for (const Flag flag : {Flag::honoured, Flag::refused}) {
        cases.push_back({"NoneEarlier", 0, flag, std::string()});
        cases.push_back({"TwoEarlier", 2, flag, "-3"});
        cases.push_back({"NinetyNineEarlier", 99, flag, "-100"});
        cases.push_back({"AHundredEarlier", 100, flag, std::nullopt});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SetAsideBeside, testing::ValuesIn(earlierSetAsideCases()),
                         [](const testing::TestParamInfo<EarlierSetAsides>& c) {
                             // The flag is part of the name because each case occurs once per file
                             // system, and GoogleTest demands unique names.
                             return std::string(c.param.name) + flagName(c.param.flag);
                         });

// Where neither the flag nor hard links are to be had, nothing is moved at
// all rather than anything overwritten.
TEST(SetAsideBesideWithoutHardLinks, RefusesAndLeavesTheFileInPlace) {
    if (!onFileSystem(Flag::refusedWithoutHardLinks)) return;
    const TestFolder folder;
    const fs::path file = writeFile(folder.path / "campaign.json", "{ damaged");
    // Moving in two steps, looking first and renaming afterwards, could overwrite a file created
    // in between, so an exception is the required answer here.
    EXPECT_THROW(SetAsideFile::renameBeside(file, ".unreadable"), FileWriteError);
    EXPECT_EQ(readFile(file), "{ damaged");
    EXPECT_FALSE(fs::exists(folder.path / "campaign.json.unreadable"));
    childRan();
}

// A share whose client sent the rename again after losing the answer to the
// first, which did it: the second answers ENOENT, since the old name is gone.
class ShareThatRenamesAndAnswersNotFound final : public RenameWithoutReplacing::SystemCalls {
public:
    // The kernel's own answer is dropped and ENOENT is returned even though the file has moved.
    // The code under test has to find out from the file system what really happened.
    int renameWithoutReplacing(const char* from, const char* to) override {
        kernel().renameWithoutReplacing(from, to);
        return ENOENT;
    }
    // The remaining calls pass straight through, so whatever the code looks up after the false
    // answer is the true state of the folder.
    int link(const char* from, const char* to) override { return kernel().link(from, to); }
    int unlink(const char* path) override { return kernel().unlink(path); }
    int lstat(const char* path, struct stat& status) override { return kernel().lstat(path, status); }
    int rename(const char* from, const char* to) override { return kernel().rename(from, to); }
    int makeFolder(const char* path) override { return kernel().makeFolder(path); }
    int removeFolder(const char* path) override { return kernel().removeFolder(path); }

private:
    // A reference to the kernel calls the library provides; this class owns nothing and keeps no
    // state.
    static RenameWithoutReplacing::SystemCalls& kernel() { return RenameWithoutReplacing::kernel(); }
};

// The record was set aside: that is what the caller hears, not that it
// "cannot be set aside", and no further name is taken for it.
TEST(SetAsideBesideOnAShareThatSendsTheRenameAgain, SaysWhereTheFileWentAsIfAnsweredAtOnce) {
    const TestFolder folder;
    for (const bool isFolder : {false, true}) {
        // A file and a folder are tried with different names because both rounds share one test
        // folder and the first round's result stays in it.
        const fs::path file = folder.path / (isFolder ? "session" : "upload_state.json");
        if (isFolder) {
            fs::create_directory(file);
            writeFile(file / "video.mp4", "frames");
        } else {
            writeFile(file, "{ damaged");
        }
        ShareThatRenamesAndAnswersNotFound share;
        fs::path kept;
        // The variable is declared beforehand and assigned inside the macro, since anything
        // declared in the macro's statement would be out of scope afterwards.
        ASSERT_NO_THROW(kept = SetAsideFile::renameBeside(file, ".unreadable", share)) << file;
        fs::path expected = file;
        expected += ".unreadable";
        // The plain name, not "-2": a further attempt under another name would show here.
        EXPECT_EQ(kept, expected);
        EXPECT_EQ(readFile(isFolder ? kept / "video.mp4" : kept), isFolder ? "frames" : "{ damaged");
        // Looks at the entry itself without following links, so even a dangling link under the old
        // name would count as left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    }
}

// What may already hold the name a file or folder is renamed to.
enum class Holder { nothing, file, emptyFolder, folderWithAFile };

// Like flagName, supplies letters only, for use inside test names.
const char* holderName(Holder holder) {
    switch (holder) {
    case Holder::nothing: return "Nothing";
    case Holder::file: return "AFile";
    case Holder::emptyFolder: return "AnEmptyFolder";
    case Holder::folderWithAFile: return "AFolderWithAFile";
    }
    return "";
}

// One combination of what is moved, what occupies the target and how the file system treats the
// flag.
struct RenameCase {
    bool folder;
    Holder holder;
    Flag flag;
};

void PrintTo(const RenameCase& c, std::ostream* out) {
    *out << (c.folder ? "Folder" : "File") << "Over" << holderName(c.holder) << flagName(c.flag);
}

class RenamingWithoutReplacing : public testing::TestWithParam<RenameCase> {};

// Puts the holder in place before the rename. Its content is "held", different from what the moved
// item contains, so a replacement can be told from an untouched target.
void lay(const fs::path& at, Holder holder) {
    switch (holder) {
    case Holder::nothing: return;
    case Holder::file: writeFile(at, "held"); return;
    case Holder::emptyFolder: fs::create_directory(at); return;
    case Holder::folderWithAFile:
        fs::create_directory(at);
        writeFile(at / "inside", "held");
        return;
    }
}

TEST_P(RenamingWithoutReplacing, MovesOnlyToAFreeNameAndTouchesNothingElse) {
    const RenameCase& c = GetParam();
    if (!onFileSystem(c.flag)) return;
    const TestFolder folder;
    const fs::path from = folder.path / "from";
    const fs::path to = folder.path / "to";
    if (c.folder) {
        fs::create_directory(from);
        writeFile(from / "video.mp4", "frames");
    } else {
        writeFile(from, "record");
    }
    lay(to, c.holder);

    // Files and folders have separate entry points, and both report through an error code rather
    // than an exception.
    const std::error_code answer =
        c.folder ? RenameWithoutReplacing::folder(from, to) : RenameWithoutReplacing::file(from, to);
    // A folder is judged by the file inside it, so a move that lost the content would be noticed.
    const fs::path moved = c.folder ? to / "video.mp4" : to;
    const fs::path unmoved = c.folder ? from / "video.mp4" : from;
    const std::string content = c.folder ? "frames" : "record";
    if (c.holder == Holder::nothing) {
        EXPECT_FALSE(answer) << answer.message();
        EXPECT_EQ(readFile(moved), content);
        EXPECT_FALSE(fs::exists(from));
        // Needed on this path too, because the early return skips the call at the end.
        childRan();
        return;
    }
    // An empty folder must be refused like the others. A plain POSIX rename would silently replace
    // an empty folder with a folder, or a file with a file.
    EXPECT_EQ(answer, std::errc::file_exists) << answer.message();
    EXPECT_EQ(readFile(unmoved), content);
    switch (c.holder) {
    case Holder::file: EXPECT_EQ(readFile(to), "held"); break;
    // Also rules out that the source was moved into the folder instead of onto its name.
    case Holder::emptyFolder: EXPECT_TRUE(fs::is_empty(to)); break;
    case Holder::folderWithAFile: EXPECT_EQ(readFile(to / "inside"), "held"); break;
    case Holder::nothing: break;
    }
    childRan();
}

// Two file systems, two kinds of source and four holders give 16 cases. The file system without
// hard links is not among them.
std::vector<RenameCase> renameCases() {
    std::vector<RenameCase> cases;
    for (const Flag flag : {Flag::honoured, Flag::refused}) {
        for (const bool folder : {false, true}) {
            for (const Holder holder : {Holder::nothing, Holder::file, Holder::emptyFolder, Holder::folderWithAFile}) {
                cases.push_back({folder, holder, flag});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RenamingWithoutReplacing, testing::ValuesIn(renameCases()),
                         [](const testing::TestParamInfo<RenameCase>& c) {
                             // Joins the parts into names such as
                             // FolderOverAnEmptyFolderFlagRefused, unique for each combination.
                             return std::string(c.param.folder ? "Folder" : "File") + "Over" +
                                    holderName(c.param.holder) + flagName(c.param.flag);
                         });

}  // namespace
