#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "DivorMacCore/Foundation/SecureFiles.h"
#include "TestFolder.h"

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

TEST(SecureFiles, CreatesEveryMissingFolderPrivateAndLeavesExistingOnes) {
    TestFolder root;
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
    const mode_t old = ::umask(0);
    const fs::path folder = root.path / "state";
    SecureFiles::createPrivateDirectories(folder);
    SecureFiles::writeAtomically(folder / "upload_state.json", "{\"a\":1}");
    ::umask(old);
    EXPECT_EQ(contents(folder / "upload_state.json"), "{\"a\":1}");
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
                                                  SecureFiles::writeAll(fd, "new but", target);
                                                  throw FileWriteError(target, "disk full");
                                              }),
                 FileWriteError);
    EXPECT_EQ(contents(target), "old and complete");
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
    EXPECT_THROW(
        SecureFiles::writeAtomically(target, [&](int) { throw FileWriteError(target, "killed"); }),
        FileWriteError);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_empty(root.path));
}

TEST(SecureFiles, TemporaryNamesNeverEndInTheTargetsExtension) {
    TestFolder root;
    const fs::path target = root.path / "event.json";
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
        SecureFiles::writeAtomically(target, "x");
        FAIL() << "expected a failure";
    } catch (const FileWriteError& error) {
        EXPECT_EQ(error.path, target);
        EXPECT_NE(std::string(error.what()).find(target.string()), std::string::npos);
    }
}
