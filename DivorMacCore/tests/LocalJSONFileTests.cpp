// The program's own JSON files are read only up to a size far above any it
// writes: a planted file of nothing but "[" would otherwise take a start
// to a gigabyte of memory, and nobody would hear why.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace fs = std::filesystem;

namespace {

void writeBrackets(const fs::path& file, std::size_t count) {
    std::ofstream(file, std::ios::binary) << std::string(count, '[');
}

}  // namespace

TEST(LocalJSONFile, AFileAtTheBoundIsReadSilently) {
    TestFolder root;
    const fs::path file = root.path / "upload_state.json";
    writeBrackets(file, LocalJSONFile::maximumBytes);
    testing::internal::CaptureStdout();
    EXPECT_EQ(LocalJSONFile::read(file).size(), LocalJSONFile::maximumBytes);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LocalJSONFile, AFileAboveTheBoundIsRefusedUnreadWithOneLogLine) {
    TestFolder root;
    const fs::path file = root.path / "upload_state.json";
    writeBrackets(file, LocalJSONFile::maximumBytes + 1);
    testing::internal::CaptureStdout();
    EXPECT_THROW(LocalJSONFile::read(file), FileTooLargeError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DavivEruZiv] a local file was left unread (cannot read " + file.string() + ": it is larger than " +
                  std::to_string(LocalJSONFile::maximumBytes) + " bytes)\n");
}

TEST(LocalJSONFile, OtherRefusalsAreTheCallersToReport) {
    TestFolder root;
    fs::create_symlink("/dev/zero", root.path / "token.json");
    testing::internal::CaptureStdout();
    EXPECT_THROW(LocalJSONFile::read(root.path / "token.json"), FileReadError);
    EXPECT_THROW(LocalJSONFile::read(root.path / "missing.json"), FileReadError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
