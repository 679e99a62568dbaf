// The program's own JSON files are read only up to a size far above any it
// writes of their kind: a planted file of nothing but "[" would otherwise take
// a start to a gigabyte of memory, and nobody would hear why.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>

#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace fs = std::filesystem;

namespace {

void writeBrackets(const fs::path& file, std::size_t count) {
    std::ofstream(file, std::ios::binary) << std::string(count, '[');
}

struct ReadBound {
    std::string name;
    std::size_t bytes;
    // Reads as a caller of this bound does.
    std::string (*read)(const fs::path& file);
};

void PrintTo(const ReadBound& bound, std::ostream* out) { *out << bound.name; }

const ReadBound readBounds[] = {
    {"Default", LocalJSONFile::maximumBytes, [](const fs::path& file) { return LocalJSONFile::read(file); }},
    {"ShortRecord", LocalJSONFile::shortRecordBytes,
     [](const fs::path& file) { return LocalJSONFile::read(file, LocalJSONFile::shortRecordBytes); }},
};

class LocalJSONFileBound : public testing::TestWithParam<ReadBound> {};

}  // namespace

TEST_P(LocalJSONFileBound, AFileAtTheBoundIsReadSilently) {
    TestFolder root;
    const fs::path file = root.path / "upload_state.json";
    writeBrackets(file, GetParam().bytes);
    captureStandardOutput();
    EXPECT_EQ(GetParam().read(file).size(), GetParam().bytes);
    EXPECT_EQ(capturedStandardOutput(), "");
}

TEST_P(LocalJSONFileBound, AFileAboveTheBoundIsRefusedUnreadWithOneLogLine) {
    TestFolder root;
    const fs::path file = root.path / "upload_state.json";
    writeBrackets(file, GetParam().bytes + 1);
    captureStandardOutput();
    EXPECT_THROW(GetParam().read(file), FileTooLargeError);
    EXPECT_EQ(capturedStandardOutput(),
              "[DavivEruZiv] a local file was left unread (cannot read " + file.string() + ": it is larger than " +
                  std::to_string(GetParam().bytes) + " bytes)\n");
}

INSTANTIATE_TEST_SUITE_P(LocalJSONFile, LocalJSONFileBound, testing::ValuesIn(readBounds),
                         [](const testing::TestParamInfo<ReadBound>& bound) { return bound.param.name; });

TEST(LocalJSONFile, OtherRefusalsAreTheCallersToReport) {
    TestFolder root;
    fs::create_symlink("/dev/zero", root.path / "token.json");
    captureStandardOutput();
    EXPECT_THROW(LocalJSONFile::read(root.path / "token.json"), FileReadError);
    EXPECT_THROW(LocalJSONFile::read(root.path / "missing.json"), FileReadError);
    EXPECT_EQ(capturedStandardOutput(), "");
}
