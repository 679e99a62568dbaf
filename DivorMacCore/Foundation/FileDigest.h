#pragma once
// SHA-256 digests as 64 lowercase hexadecimal characters, of buffers and of
// files read in fixed chunks, and exact byte-range reads. Any thread may call
// any function; a file named by its path is opened as PlainFile opens it,
// and closed again.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DivorMacCore/Foundation/SecureFiles.h"

struct FileDigestError : std::runtime_error {
    struct CannotOpen {
        std::string path;
    };
    struct ShortRead {
        std::string path;
        std::uint64_t offset;
        std::int64_t length;
    };
    explicit FileDigestError(CannotOpen value);
    explicit FileDigestError(ShortRead value);
    std::variant<CannotOpen, ShortRead> detail;
};

namespace FileDigest {

inline constexpr std::size_t defaultChunkSize = 1048576;

std::string sha256Hex(std::string_view bytes);

// Throws FileDigestError::CannotOpen for a missing file, PlainFileError for
// one that is not a plain file, FileReadError.
std::string sha256HexOfFile(const std::filesystem::path& file, std::size_t chunkSize = defaultChunkSize);

struct FileAndPartDigests {
    // Of every byte of the parts together.
    std::string file;
    // One per part length, in order.
    std::vector<std::string> parts;
};

// Reads every byte once for both kinds of digest, from a descriptor the caller
// opened and checked, exactly the bytes of the parts and not one more: a file
// the caller measured is digested as measured, whatever it grew by meanwhile.
// `file` only names it in errors. The parts lie back to back from the
// descriptor's position with the given lengths. The part digests are computed
// on a helper thread (named "divor-digest") from the same chunks the caller has
// just fed to the file digest, so memory holds 16 chunks whatever the part
// size.
// A file that ends inside a part throws FileDigestError::ShortRead with that
// part's offset and length, as read() of the part would.
FileAndPartDigests sha256HexOfFileAndParts(int fd, const std::filesystem::path& file,
                                           const std::vector<std::int64_t>& partLengths,
                                           std::size_t chunkSize = defaultChunkSize);

// Exactly `length` bytes from `offset` of a descriptor the caller opened and
// checked; `file` only names it in errors. Throws FileDigestError::ShortRead
// when the file ends first.
std::string read(int fd, const std::filesystem::path& file, std::uint64_t offset, std::int64_t length);

bool isHexDigest(std::string_view text);

}  // namespace FileDigest
