#pragma once
// SHA-256 digests as 64 lowercase hexadecimal characters, of buffers and of
// files read in fixed chunks, and exact byte-range reads. Any thread may call
// any function; each file operation opens and closes its own handle.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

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

std::string sha256HexOfFile(const std::filesystem::path& file, std::size_t chunkSize = defaultChunkSize);

// Exactly `length` bytes from `offset`; throws FileDigestError::ShortRead when
// the file ends first.
std::string read(const std::filesystem::path& file, std::uint64_t offset, std::int64_t length);

bool isHexDigest(std::string_view text);

}  // namespace FileDigest
