/*
 * Checks how a session folder is cut into upload parts: first the arithmetic, on sizes alone, then
 * whole plans made from files on disk. The arithmetic cases are parameter tables, each row holding
 * a name, the inputs and the expected answer. The plan tests build a fresh session in a
 * TestFolder, run UploadPlanner over it and compare sizes, offsets and SHA-256 digests with values
 * worked out from the same bytes. Some refusals are compared down to the payload of the error, so
 * the reported part size or file name counts as well.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Upload/UploadPlan.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorMacCore/tests/UploadFixtures.h"

namespace {

using Range = UploadPlanner::PartRange;
constexpr std::int64_t MiB8 = 8388608;
const std::string emptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// An expected range reads part number, offset, size. Numbers start at 1 and offsets at 0, so the
// second 8 MiB part begins {2, 8388608, ...}.
struct RangeCase {
    const char* name;
    std::uint64_t totalBytes;
    std::int64_t partSize;
    std::vector<Range> expected;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const RangeCase& testCase, std::ostream* out) { *out << testCase.name; }

class PartRanges : public testing::TestWithParam<RangeCase> {};

TEST_P(PartRanges, LayFilesOutInFullPartsAndOneRemainder) {
    EXPECT_EQ(UploadPlanner::partRanges(GetParam().totalBytes, GetParam().partSize), GetParam().expected);
}

// 20971520 bytes are 8388608 + 8388608 + 4194304, so the third part starts at 16777216 and holds
// the rest. 6 bytes in parts of 3 end with {2, 3, 3}; in this table a part of size 0 belongs to
// the empty file alone.
INSTANTIATE_TEST_SUITE_P(
    UploadPlan, PartRanges,
    testing::Values(RangeCase{"EmptyFileIsOneEmptyPart", 0, MiB8, {{1, 0, 0}}},
                    RangeCase{"OneByte", 1, MiB8, {{1, 0, 1}}},
                    RangeCase{"ExactlyOnePart", MiB8, MiB8, {{1, 0, MiB8}}},
                    RangeCase{"OneByteOver", MiB8 + 1, MiB8, {{1, 0, MiB8}, {2, MiB8, 1}}},
                    RangeCase{"TwoAndAHalfParts", 20971520, MiB8, {{1, 0, MiB8}, {2, MiB8, MiB8}, {3, 2 * MiB8, 4194304}}},
                    RangeCase{"ExactMultipleHasNoTrailingEmptyPart", 6, 3, {{1, 0, 3}, {2, 3, 3}}}),
    [](const testing::TestParamInfo<RangeCase>& c) { return std::string(c.param.name); });

TEST(UploadPlan, PartSizeBelowOneByteIsRefusedBeforeAnyFileIsRead) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    // Zero cannot divide a file, and INT64_MIN is the one negative value whose sign cannot be
    // flipped without overflow.
    for (const std::int64_t partSize : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
        SCOPED_TRACE(partSize);
        try {
            UploadPlanner::plan(folder, UploadFixtures::objectPrefix, partSize);
            FAIL() << "planned with part size " << partSize;
        } catch (const UploadPlanError& error) {
            EXPECT_EQ(error.value, UploadPlanError::Case(UploadPlanError::InvalidPartSize{partSize}));
        }
        // The size is refused even for 0 bytes, where one empty part could be given without any
        // division.
        EXPECT_THROW(UploadPlanner::partRanges(0, partSize), UploadPlanError);
    }
}

struct PartSizeCase {
    const char* name;
    std::vector<std::uint64_t> fileSizes;
    std::int64_t requested;
    // The size the session is sent in, and whether the requested one was raised.
    std::int64_t expected;
};
void PrintTo(const PartSizeCase& testCase, std::ostream* out) { *out << testCase.name; }

class PartSizeWithinPartCount : public testing::TestWithParam<PartSizeCase> {};

// Checks the rule as well as the number: the count stays within the maximum, and where the size
// was raised, one byte less would exceed it. In that branch partSize - 1 is still at least the
// requested size, so partCount accepts it.
TEST_P(PartSizeWithinPartCount, IsTheRequestedSizeOrTheSmallestThatKeepsTheCount) {
    const PartSizeCase& c = GetParam();
    const std::int64_t partSize = UploadPlanner::partSizeWithinPartCount(c.fileSizes, c.requested);
    EXPECT_EQ(partSize, c.expected);
    EXPECT_LE(UploadPlanner::partCount(c.fileSizes, partSize), UploadPlanner::maximumPartCount);
    if (partSize > c.requested) {
        EXPECT_GT(UploadPlanner::partCount(c.fileSizes, partSize - 1), UploadPlanner::maximumPartCount)
            << "a smaller size would have done";
    }
}

constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

// Each file is rounded up by itself and an empty one counts as a part. {9999, 0, 0} in parts of 1
// gives 10001, so 2 is used. In parts of 43 the 402110-byte row gives 9352 + 426 + 50 = 9828,
// while 42 gives 9575 + 436 + 51 = 10062. Beside the 200 GiB file two tiny ones take a part each,
// leaving it 9998 parts, which 21479133 bytes just suffices for. The last row would have INT64_MAX
// + 2 parts at one byte, more than a signed 64-bit integer holds.
INSTANTIATE_TEST_SUITE_P(
    UploadPlan, PartSizeWithinPartCount,
    testing::Values(
        PartSizeCase{"TinyPartsOfATinySessionAreKept", {11, 25, 300}, 1, 1},
        PartSizeCase{"ExactlyAtTheCountIsKept", {9998, 0, 0}, 1, 1},
        PartSizeCase{"OnePartOverTheCountIsRaised", {9999, 0, 0}, 1, 2},
        // About what a 90-frame fixture session holds, once cut into 42,000 parts.
        PartSizeCase{"TenBytePartsOfFourHundredKilobytes", {402110, 18300, 2120}, 10, 43},
        PartSizeCase{"DefaultPartsOfAFiveGiBRecordingAreKept", {5 * GiB, 4 * 1024 * 1024, 4096}, MiB8, MiB8},
        PartSizeCase{"DefaultPartsOfATwoHundredGiBFileAreRaised", {200 * GiB, 1, 1}, MiB8, 21479133},
        PartSizeCase{"OneBytePartsOfTheLargestFile", {std::uint64_t{INT64_MAX}, 0, 0}, 1, 922521708027083}),
    [](const testing::TestParamInfo<PartSizeCase>& c) { return std::string(c.param.name); });

TEST(UploadPlan, PartCountCountsAnEmptyFileAsOnePart) {
    EXPECT_EQ(UploadPlanner::partCount({0, 0, 0}, 1), 3);
    // Rounding is per file: 11 bytes need parts of 5, 5 and 1. Pooled, the 22 bytes would fit in 5
    // parts instead of 6.
    EXPECT_EQ(UploadPlanner::partCount({10, 11, 1}, 5), 2 + 3 + 1);
    EXPECT_THROW(UploadPlanner::partCount({10}, 0), UploadPlanError);
    EXPECT_THROW(UploadPlanner::partSizeWithinPartCount({10}, 0), UploadPlanError);
}

TEST(UploadPlan, EveryPartDigestIsTheDigestOfItsBytes) {
    TestFolder root;
    const std::string video = "0123456789abcdefghij";  // 20 bytes in parts of 8
    const auto folder = UploadFixtures::makeSession(root.path, video);
    const auto plan = UploadPlanner::plan(folder, UploadFixtures::objectPrefix, 8);

    ASSERT_EQ(plan.size(), 3u);
    // The order of the objects is part of the result, and the checks below rely on plan[0] being
    // the video.
    EXPECT_EQ(plan[0].relativePath, "video.mp4");
    EXPECT_EQ(plan[1].relativePath, "labels.csv");
    EXPECT_EQ(plan[2].relativePath, "config.json");
    const UploadObjectPlan& object = plan[0];
    EXPECT_EQ(object.sizeBytes, 20u);
    EXPECT_EQ(object.sha256, FileDigest::sha256Hex(video));
    ASSERT_EQ(object.parts.size(), 3u);
    const std::vector<std::string> slices = {video.substr(0, 8), video.substr(8, 8), video.substr(16)};
    // The parts cover the file without gap or overlap: 8, 8 and 4 bytes at offsets 0, 8 and 16.
    // index * 8 holds because every part before the last is full.
    for (std::size_t index = 0; index < slices.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(object.parts[index].partNumber, static_cast<std::int64_t>(index + 1));
        EXPECT_EQ(object.parts[index].offset, index * 8);
        EXPECT_EQ(object.parts[index].sizeBytes, static_cast<std::int64_t>(slices[index].size()));
        EXPECT_EQ(object.parts[index].sha256, FileDigest::sha256Hex(slices[index]));
    }
}

TEST(UploadPlan, EmptyFileIsPlannedAsOneEmptyPart) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path, "VIDEO", "");
    // labels.csv exists with 0 bytes, so its single part and the whole object must carry the same
    // digest.
    const UploadObjectPlan labels =
        UploadPlanner::planObject(folder, "labels.csv", UploadFixtures::objectPrefix, MiB8);
    EXPECT_EQ(labels.sizeBytes, 0u);
    EXPECT_EQ(labels.sha256, emptySHA256);
    EXPECT_EQ(labels.parts, (std::vector<UploadPartPlan>{{1, 0, 0, emptySHA256}}));
}

TEST(UploadPlan, ObjectKeyJoinsPrefixAndPathAsGiven) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    // One slash is put between prefix and path and none is taken away, so a prefix that already
    // ends in a slash gives a key with two.
    EXPECT_EQ(UploadPlanner::planObject(folder, "labels.csv", "raw/P", MiB8).objectKey, "raw/P/labels.csv");
    EXPECT_EQ(UploadPlanner::planObject(folder, "labels.csv", "raw/P/", MiB8).objectKey, "raw/P//labels.csv");
}

TEST(UploadPlan, MissingArtifactIsNamed) {
    for (const std::string missing : {"video.mp4", "labels.csv", "config.json"}) {
        SCOPED_TRACE(missing);
        // A new folder for each round leaves exactly one artifact missing, and the error has to
        // name that one.
        TestFolder root;
        const auto folder = UploadFixtures::makeSession(root.path);
        std::filesystem::remove(folder / missing);
        try {
            UploadPlanner::plan(folder, UploadFixtures::objectPrefix, MiB8);
            FAIL() << "planned without " << missing;
        } catch (const UploadPlanError& error) {
            EXPECT_EQ(error.value, UploadPlanError::Case(UploadPlanError::MissingArtifact{missing}));
            EXPECT_EQ(std::string(error.what()), "session is missing the canonical artifact " + missing);
        }
    }
}

TEST(UploadPlan, OtherFilesOfTheFolderAreNeverPlanned) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path);
    UploadFixtures::writeFile(folder / "timing.csv", "t");
    UploadFixtures::writeFile(folder / "manifest.json", "{}");
    UploadFixtures::writeFile(folder / "upload_state.json", "{}");
    const auto plan = UploadPlanner::plan(folder, "p", MiB8);
    ASSERT_EQ(plan.size(), 3u);
    // Planning the unchanged folder a second time must give an equal plan, digests and order
    // included.
    EXPECT_EQ(plan, UploadPlanner::plan(folder, "p", MiB8));
}

TEST(UploadPlan, JSONFormRoundTripsAndRequiresEveryKey) {
    TestFolder root;
    const auto folder = UploadFixtures::makeSession(root.path, "abcdefghij");
    const UploadObjectPlan object = UploadPlanner::planObject(folder, "video.mp4", "p", 4);
    const nlohmann::json encoded = object.toJSON();
    // 10 bytes in parts of 4 start at 0, 4 and 8, hence the 4 expected for the second part.
    EXPECT_EQ(UploadObjectPlan::fromJSON(encoded), object);
    EXPECT_EQ(encoded["parts"][1]["offset"], 4);
    for (const char* key : {"relative_path", "object_key", "size_bytes", "sha256", "parts"}) {
        SCOPED_TRACE(key);
        // Erasing from a fresh copy means each round lacks a single key.
        nlohmann::json missing = encoded;
        missing.erase(key);
        EXPECT_ANY_THROW(UploadObjectPlan::fromJSON(missing));
    }
}

}  // namespace
