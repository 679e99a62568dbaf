/*
 * Checks the file helpers on a real file system: private folder creation, atomic writes, bounded
 * whole-file reads and the refusal of folders that are not the user's own. The write tests inspect
 * what is on disk after a success, after a failure and, through the producer callback, in the
 * middle of a write. The read and folder tests run tables of cases and compare the exact error
 * text, so a change of wording in the helpers must be matched here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "DivorMacCore/Foundation/SecureFiles.h"
#include "TestFiles.h"
#include "TestFolder.h"

namespace fs = std::filesystem;

namespace {

using TestFiles::modeOf;
using TestFiles::readFile;

}  // namespace

TEST(SecureFiles, CreatesEveryMissingFolderPrivateAndLeavesExistingOnes) {
    TestFolder root;
    // Opened to 0755 first, so that the check further down can tell a folder left alone from one
    // reset to 0700.
    fs::permissions(root.path, fs::perms(0755));
    const fs::path deep = root.path / "a" / "b" / "c";
    SecureFiles::createPrivateDirectories(deep);
    EXPECT_EQ(modeOf(root.path / "a"), 0700u);
    EXPECT_EQ(modeOf(root.path / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(deep), 0700u);
    EXPECT_EQ(modeOf(root.path), 0755u);
    SecureFiles::createPrivateDirectories(deep);  // again: nothing to do
}

TEST(SecureFiles, AtomicWriteLandsWithMode0600WhateverTheUmask) {
    TestFolder root;
    // With a umask of 0 nothing is masked off, so the 0600 and 0700 found below must come from the
    // helpers themselves. The umask belongs to the whole process, so it is put back before the
    // checks.
    const mode_t old = ::umask(0);
    const fs::path folder = root.path / "state";
    SecureFiles::createPrivateDirectories(folder);
    SecureFiles::writeAtomically(folder / "upload_state.json", "{\"a\":1}");
    ::umask(old);
    EXPECT_EQ(readFile(folder / "upload_state.json"), "{\"a\":1}");
    EXPECT_EQ(modeOf(folder / "upload_state.json"), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(SecureFiles, InterruptedWriteKeepsTheOldTargetAndLeavesNoTemporary) {
    TestFolder root;
    const fs::path target = root.path / "config.json";
    SecureFiles::writeAtomically(target, "old and complete");
    // A producer that dies half-way, as a full disk or a crash would.
    EXPECT_THROW(SecureFiles::writeAtomically(target,
                                              [&](int fd) {
                                                  // Some bytes are written before the throw, so the
                                                  // failure happens with a partly filled temporary.
                                                  // The exception must still reach the caller after
                                                  // the cleanup.
                                                  SecureFiles::writeAll(fd, "new but", target);
                                                  throw FileWriteError(target, "disk full");
                                              }),
                 FileWriteError);
    EXPECT_EQ(readFile(target), "old and complete");
    // The one entry is the target; a temporary left behind would make it two.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(root.path)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(SecureFiles, InterruptedFirstWriteLeavesNoTargetAtAll) {
    TestFolder root;
    const fs::path target = root.path / "pending_upload.json";
    // With no earlier target to keep, a failed write must leave the folder as empty as it was,
    // without a zero-length file under the target name.
    EXPECT_THROW(
        SecureFiles::writeAtomically(target, [&](int) { throw FileWriteError(target, "killed"); }),
        FileWriteError);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_empty(root.path));
}

TEST(SecureFiles, TemporaryNamesNeverEndInTheTargetsExtension) {
    TestFolder root;
    const fs::path target = root.path / "event.json";
    // The callback runs while the temporary exists and before the target is in place, so the
    // listing shows what a concurrent reader would see. Code that picks files by the .json
    // extension therefore cannot pick up a half-written one.
    SecureFiles::writeAtomically(target, [&](int) {
        for (const auto& entry : fs::directory_iterator(root.path)) {
            EXPECT_NE(entry.path().extension(), ".json") << entry.path();
        }
    });
    EXPECT_TRUE(fs::exists(target));
}

TEST(SecureFiles, WriteIntoAMissingFolderFailsWithThePath) {
    TestFolder root;
    const fs::path target = root.path / "missing" / "x.json";
    try {
        // Writing does not create missing parent folders; createPrivateDirectories has to run
        // first. The error gives the target path both as a field and in its text.
        SecureFiles::writeAtomically(target, "x");
        FAIL() << "expected a failure";
    } catch (const FileWriteError& error) {
        EXPECT_EQ(error.path, target);
        EXPECT_NE(std::string(error.what()).find(target.string()), std::string::npos);
    }
}

// Only a regular file of a sane size is read whole; anything else is refused
// at once, without blocking on a FIFO or reading a device without end.
TEST(SecureFiles, WholeFileReadsTakeOnlyRegularFilesOfASaneSize) {
    TestFolder root;
    const fs::path regular = root.path / "state.json";
    std::ofstream(regular) << "{\"a\":1}";
    ASSERT_EQ(::mkfifo((root.path / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root.path / "zero");
    fs::create_symlink(regular, root.path / "link");
    fs::create_directory(root.path / "folder");
    // The content is 7 bytes long, so a maximum of 7 still reads and 6 is refused: the limit is
    // inclusive. A link is refused as a link whatever it points to, so /dev/zero gives a different
    // reason when reached through one than when named directly.
    const struct {
        const char* name;
        fs::path file;
        std::size_t maximum;
        std::string error;  // empty: read
    } cases[] = {
        {"regular file", regular, SecureFiles::wholeFileLimit, ""},
        {"regular file at the limit", regular, 7, ""},
        {"regular file above the limit", regular, 6, ": it is larger than 6 bytes"},
        {"FIFO", root.path / "fifo", SecureFiles::wholeFileLimit, ": it is not a regular file"},
        {"link to /dev/zero", root.path / "zero", SecureFiles::wholeFileLimit, ": it is a link"},
        {"link to a regular file", root.path / "link", SecureFiles::wholeFileLimit, ": it is a link"},
        {"device", "/dev/zero", SecureFiles::wholeFileLimit, ": it is not a regular file"},
        {"folder", root.path / "folder", SecureFiles::wholeFileLimit, ": it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // One body serves both kinds of row. If a row that should be refused is read, the
            // check for an empty error fails; if a row that should be read is refused, the message
            // check in the handler fails.
            EXPECT_EQ(SecureFiles::readWholeFile(c.file, c.maximum), "{\"a\":1}");
            EXPECT_TRUE(c.error.empty());
        } catch (const FileReadError& error) {
            EXPECT_EQ(error.what(), "cannot read " + c.file.string() + c.error);
        }
    }
}

// Folders inside the data folder may lie where another user can plant a
// link or a folder of their own; such a folder is never entered.
TEST(SecureFiles, PrivateFoldersAreEnteredOnlyWhenTheyAreTheUsersOwnAndNoLink) {
    TestFolder root;
    TestFolder elsewhere;
    fs::create_symlink(elsewhere.path, root.path / "link");
    std::ofstream(root.path / "file") << "x";
    fs::create_directory(root.path / "foreign");
    // Giving a folder away usually takes root rights. When chown fails the folder still belongs to
    // the current user, so that row is skipped in the loop below.
    const bool canGiveAway = ::chown((root.path / "foreign").c_str(), ::geteuid() + 4242, ::getegid()) == 0;
    fs::create_directory(root.path / "own");

    // A missing folder is created with mode 0700, and an existing one of the user's own is
    // accepted with or without a trailing separator.
    SecureFiles::enterPrivateDirectory(root.path / "new");
    EXPECT_EQ(modeOf(root.path / "new"), 0700u);
    SecureFiles::enterPrivateDirectory(root.path / "own");
    SecureFiles::enterPrivateDirectory(root.path / "own" / "");

    // Path lookup follows a link when a separator comes after it, so link/ would look like the
    // real folder behind it. The second row makes sure that this spelling is refused as well.
    const struct {
        const char* name;
        fs::path folder;
        std::string why;
    } refusals[] = {
        {"link", root.path / "link", "it is a link"},
        {"link with a trailing separator", root.path / "link" / "", "it is a link"},
        {"file", root.path / "file", "it is not a folder"},
        {"another user's folder", root.path / "foreign", "it belongs to another user"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        if (c.why == "it belongs to another user" && !canGiveAway) continue;
        // A path ending in a separator has no filename, and its parent_path is the same folder
        // without the separator: root/link/ becomes root/link. The error message uses that shorter
        // form.
        const fs::path named = c.folder.has_filename() ? c.folder : c.folder.parent_path();
        try {
            SecureFiles::enterPrivateDirectory(c.folder);
            ADD_FAILURE() << "entered";
        } catch (const FileWriteError& error) {
            EXPECT_EQ(error.what(), "refusing folder " + named.string() + ": " + c.why);
        }
    }
    // No refused call may have created anything behind the link.
    EXPECT_TRUE(fs::is_empty(elsewhere.path));
}
