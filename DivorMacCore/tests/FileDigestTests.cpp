/*
 * Checks SHA-256 digests of buffers, whole files and consecutive parts of a file, together with
 * the exact range read whose errors the part digests share. Files are filled with a repeatable
 * pattern, and the expected digests are mostly computed from the same bytes in memory, so the
 * buffer digest is first tied to fixed known values. Overloads taking a path open the file
 * themselves and refuse what is not a plain file; those taking a descriptor read what the test
 * opened and use the path for their messages.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <tuple>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Foundation/PlainFile.h"
#include "TestFiles.h"
#include "TestFolder.h"

namespace fs = std::filesystem;

namespace {

// The SHA-256 of zero bytes, as a literal, so that the buffer and the file digest are both held to
// a value that neither computed.
constexpr const char* emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using TestFiles::writeFile;

// The descriptor overloads read what the caller opened.
FileDescriptor opened(const fs::path& file) {
    FileDescriptor handle(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(handle) << file;
    return handle;
}

// Bytes run 7, 38, 69 and so on, repeating after 251, a prime that does not divide the chunk size.
// The second 4096-byte chunk therefore starts with 228 and not 7, and a chunk skipped, repeated or
// swapped changes the digest.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 251);
    return bytes;
}

}  // namespace

TEST(FileDigest, KnownDigests) {
    TestFolder root;
    EXPECT_EQ(FileDigest::sha256Hex(""), emptyDigest);
    EXPECT_EQ(FileDigest::sha256HexOfFile(writeFile(root.path / "empty", "")), emptyDigest);
    EXPECT_EQ(FileDigest::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileDigest, ChunkedFileDigestEqualsBufferDigestForEveryChunkingOfTheContent) {
    TestFolder root;
    const std::size_t chunk = 4096;
    // Exactly one chunk, one byte over, one byte short of three chunks (12287), and a single byte:
    // the sizes where an error at the last chunk would show.
    for (const std::size_t size : {chunk, chunk + 1, 3 * chunk - 1, std::size_t{1}}) {
        const std::string bytes = pattern(size);
        const fs::path file = writeFile(root.path / ("f" + std::to_string(size)), bytes);
        const std::string expected = FileDigest::sha256Hex(bytes);
        for (const std::size_t chunkSize : {std::size_t{1}, std::size_t{7}, chunk, FileDigest::defaultChunkSize}) {
            EXPECT_EQ(FileDigest::sha256HexOfFile(file, chunkSize), expected) << size << " by " << chunkSize;
        }
    }
}

TEST(FileDigest, ReadsExactRangesAndRefusesShortOnes) {
    TestFolder root;
    const std::string bytes = pattern(100);
    const fs::path file = writeFile(root.path / "data", bytes);
    const FileDescriptor handle = opened(file);
    EXPECT_EQ(FileDigest::read(handle.get(), file, 10, 20), bytes.substr(10, 20));
    // An empty range is a valid read and gives an empty string.
    EXPECT_EQ(FileDigest::read(handle.get(), file, 50, 0), "");
    EXPECT_EQ(FileDigest::read(handle.get(), file, 0, 100), bytes);
    try {
        // 90 + 11 = 101, one byte past the 100 in the file. The 10 bytes that are there must not
        // be returned as if they were the range.
        FileDigest::read(handle.get(), file, 90, 11);
        FAIL() << "expected a short read";
    } catch (const FileDigestError& error) {
        EXPECT_EQ(std::string(error.what()), "short read of 11 bytes at offset 90 in " + file.string());
        const auto& shortRead = std::get<FileDigestError::ShortRead>(error.detail);
        EXPECT_EQ(shortRead.offset, 90u);
        EXPECT_EQ(shortRead.length, 11);
    }
    // An offset wholly past the end is refused too, not answered with an empty string.
    EXPECT_THROW(FileDigest::read(handle.get(), file, 1000, 1), FileDigestError);
}

TEST(FileDigest, MissingFileCannotBeOpened) {
    try {
        FileDigest::sha256HexOfFile("/nonexistent/divor/video.mp4");
        FAIL();
    } catch (const FileDigestError& error) {
        EXPECT_EQ(std::string(error.what()), "cannot open /nonexistent/divor/video.mp4 for reading");
    }
}

namespace {

struct NotPlainCase {
    const char* name;
    // Puts the thing to be refused at `file`; `folder` is there for helpers beside it, such as the
    // target of a link.
    std::function<void(const fs::path& file, const fs::path& folder)> plant;
    const char* why;
};

// GoogleTest finds this by argument lookup and prints the name; otherwise it would dump the
// struct's bytes.
void PrintTo(const NotPlainCase& c, std::ostream* out) { *out << c.name; }

class FileDigestOfAFileThatIsNotPlain : public testing::TestWithParam<NotPlainCase> {};

// A FIFO nobody writes into would hold the digest for ever: the refusal
// comes at once, or the test never ends.
TEST_P(FileDigestOfAFileThatIsNotPlain, IsRefusedWithoutFollowingOrWaiting) {
    TestFolder root;
    const fs::path file = root.path / "manifest.json";
    GetParam().plant(file, root.path);
    try {
        FileDigest::sha256HexOfFile(file);
        FAIL() << "digested";
    } catch (const PlainFileError& error) {
        EXPECT_EQ(std::string(error.what()), "cannot read " + file.string() + ": " + GetParam().why);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FileDigest, FileDigestOfAFileThatIsNotPlain,
    testing::Values(
        NotPlainCase{"ALinkToAPlainFile",
                     [](const fs::path& file, const fs::path& folder) {
                         // The target is a readable plain file, so following the link would
                         // succeed and only the link itself can cause the refusal.
                         fs::create_symlink(writeFile(folder / "elsewhere", "{}"), file);
                     },
                     "it is a link"},
        NotPlainCase{"AFIFO", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                     "it is not a regular file"},
        NotPlainCase{"AFolder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); },
                     "it is not a regular file"}),
    [](const testing::TestParamInfo<NotPlainCase>& c) { return std::string(c.param.name); });

}  // namespace

TEST(FileDigest, HexDigestRule) {
    const std::string good = FileDigest::sha256Hex("x");
    EXPECT_TRUE(FileDigest::isHexDigest(good));
    // 63 digits, then 65: the length must be exactly 64.
    EXPECT_FALSE(FileDigest::isHexDigest(good.substr(1)));
    EXPECT_FALSE(FileDigest::isHexDigest(good + "0"));
    std::string upper = good;
    // The cast matters because toupper is undefined for negative char values. Decimal digits pass
    // through unchanged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(FileDigest::isHexDigest(upper));
    std::string oneUpper = emptyDigest;
    // One capital among 64 otherwise valid characters is enough to refuse the digest.
    oneUpper[0] = 'E';
    EXPECT_FALSE(FileDigest::isHexDigest(oneUpper));
    // The length is right, but 'g' is the first letter after the hex digits.
    EXPECT_FALSE(FileDigest::isHexDigest(std::string(64, 'g')));
}

namespace {

// The parts lie one after another from offset 0, with their lengths in bytes. Their sum may be
// less than fileSize, and chunkSize need not line up with them.
struct PartLayoutCase {
    const char* name;
    std::size_t fileSize;
    std::vector<std::int64_t> partLengths;
    std::size_t chunkSize;
};

void PrintTo(const PartLayoutCase& c, std::ostream* out) { *out << c.name; }

class FileAndPartDigests : public testing::TestWithParam<PartLayoutCase> {};

// Each part's digest is that of its own bytes however parts and read chunks
// fall against each other, and the file's is that of every byte.
TEST_P(FileAndPartDigests, EqualTheDigestsOfTheBytesThemselves) {
    TestFolder root;
    const std::string bytes = pattern(GetParam().fileSize);
    const fs::path file = writeFile(root.path / "data", bytes);

    const FileDescriptor handle = opened(file);
    const auto digests =
        FileDigest::sha256HexOfFileAndParts(handle.get(), file, GetParam().partLengths, GetParam().chunkSize);

    // For parts of 4000 and 4000 in a file of 9000 this is 8000, so the last 1000 bytes belong to
    // neither a part nor the file digest. With no parts it is 0, and the file digest is that of
    // empty input.
    std::size_t covered = 0;
    for (const std::int64_t length : GetParam().partLengths) covered += static_cast<std::size_t>(length);
    // Only the bytes of the parts: a file that grew since it was measured is digested as measured.
    EXPECT_EQ(digests.file, FileDigest::sha256Hex(bytes.substr(0, covered)));
    // Asserted, because the loop below indexes partLengths by the number of digests returned.
    ASSERT_EQ(digests.parts.size(), GetParam().partLengths.size());
    std::size_t offset = 0;
    for (std::size_t index = 0; index < digests.parts.size(); ++index) {
        const auto length = static_cast<std::size_t>(GetParam().partLengths[index]);
        EXPECT_EQ(digests.parts[index], FileDigest::sha256Hex(bytes.substr(offset, length))) << "part " << index + 1;
        offset += length;
    }
}

// Parts of 3000 make the first 4096-byte chunk hold part 1 and 1096 bytes of part 2, while a part
// of 9000 takes two chunks and 808 bytes of a third. Parts of 8192 end exactly on a chunk
// boundary, where an off-by-one would give an empty or a doubled piece.
INSTANTIATE_TEST_SUITE_P(
    FileDigest, FileAndPartDigests,
    testing::Values(PartLayoutCase{"EmptyFileAsOneEmptyPart", 0, {0}, 4096},
                    PartLayoutCase{"OnePartWholeFile", 5000, {5000}, 4096},
                    PartLayoutCase{"PartsSmallerThanAChunk", 10000, {3000, 3000, 3000, 1000}, 4096},
                    PartLayoutCase{"PartsLargerThanAChunk", 20000, {9000, 9000, 2000}, 4096},
                    PartLayoutCase{"PartsOnChunkBoundaries", 16384, {8192, 8192}, 4096},
                    PartLayoutCase{"ChunksOfOneByte", 37, {10, 10, 10, 7}, 1},
                    PartLayoutCase{"PartsOfOneByte", 5, {1, 1, 1, 1, 1}, 4096},
                    PartLayoutCase{"FileLongerThanItsParts", 9000, {4000, 4000}, 4096},
                    PartLayoutCase{"NoPartsAtAll", 9000, {}, 4096}),
    [](const testing::TestParamInfo<PartLayoutCase>& c) { return std::string(c.param.name); });

// The error names the part that could not be filled, not the chunk at which reading stopped. With
// {60, 60} in 100 bytes, part 2 starts at 60 and finds only 40 bytes, so offset 60 and length 60
// are reported. With {50, 50, 0, 10} the empty part at offset 100 is still satisfied, and the
// blame falls on the 10 bytes after it.
TEST(FileDigest, FileThatEndsInsideAPartIsAShortReadOfThatPart) {
    TestFolder root;
    const fs::path file = writeFile(root.path / "data", pattern(100));
    for (const auto& [lengths, offset, length] : {std::tuple{std::vector<std::int64_t>{60, 60}, 60u, 60},
                                                  std::tuple{std::vector<std::int64_t>{100, 1}, 100u, 1},
                                                  std::tuple{std::vector<std::int64_t>{50, 50, 0, 10}, 100u, 10}}) {
        SCOPED_TRACE(offset);
        const FileDescriptor handle = opened(file);
        try {
            FileDigest::sha256HexOfFileAndParts(handle.get(), file, lengths, 16);
            FAIL() << "expected a short read";
        } catch (const FileDigestError& error) {
            // The same refusal as reading that part on its own.
            std::string expected;
            // If this read did not throw, `expected` would stay empty and the comparison below
            // would fail.
            try {
                FileDigest::read(handle.get(), file, offset, length);
            } catch (const FileDigestError& alone) {
                expected = alone.what();
            }
            EXPECT_EQ(std::string(error.what()), expected);
            const auto& shortRead = std::get<FileDigestError::ShortRead>(error.detail);
            EXPECT_EQ(shortRead.offset, offset);
            EXPECT_EQ(shortRead.length, length);
        }
    }
}

TEST(FileDigest, PartDigestsOfAnImpossibleLayoutAreRefused) {
    TestFolder root;
    const fs::path file = writeFile(root.path / "data", "abc");
    const FileDescriptor handle = opened(file);
    EXPECT_THROW(FileDigest::sha256HexOfFileAndParts(handle.get(), file, {-1}), std::invalid_argument);
    // The part fits the three bytes of the file, so the chunk size of zero is the only reason to
    // refuse: no read could ever advance.
    EXPECT_THROW(FileDigest::sha256HexOfFileAndParts(handle.get(), file, {3}, 0), std::invalid_argument);
}

// A directory opens but cannot be read: the helper thread must be ended
// cleanly and the read error passed on.
TEST(FileDigest, ReadErrorIsPassedOnFromTheOnePass) {
    TestFolder root;
    const FileDescriptor folder = opened(root.path);
    EXPECT_THROW(FileDigest::sha256HexOfFileAndParts(folder.get(), root.path, {1}), FileReadError);
}

}  // namespace
