#include "DivorMacCore/Foundation/FileDigest.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

#include "DivorMacCore/Foundation/FileDescriptor.h"

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    void update(const void* data, std::size_t size) {
        if (size > 0 && EVP_DigestUpdate(context_.get(), data, size) != 1) {
            throw std::runtime_error("SHA-256 update failed");
        }
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) throw std::runtime_error("SHA-256 failed");
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        text.reserve(size * 2);
        for (unsigned int i = 0; i < size; ++i) {
            text.push_back(digits[digest[i] >> 4]);
            text.push_back(digits[digest[i] & 0x0f]);
        }
        return text;
    }

private:
    DigestContext context_;
};

// A failure to close is of no consequence for a read-only handle.
FileDescriptor openForReading(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw FileDigestError(FileDigestError::CannotOpen{file.string()});
    return fd;
}

[[noreturn]] void throwReadError(const std::filesystem::path& file) {
    throw FileReadError("cannot read " + file.string() + ": " + std::strerror(errno));
}

}  // namespace

FileDigestError::FileDigestError(CannotOpen value)
    : std::runtime_error("cannot open " + value.path + " for reading"), detail(std::move(value)) {}

FileDigestError::FileDigestError(ShortRead value)
    : std::runtime_error("short read of " + std::to_string(value.length) + " bytes at offset " +
                         std::to_string(value.offset) + " in " + value.path),
      detail(std::move(value)) {}

namespace FileDigest {

std::string sha256Hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

std::string sha256HexOfFile(const std::filesystem::path& file, std::size_t chunkSize) {
    if (chunkSize == 0) throw std::invalid_argument("chunk size must be at least 1");
    const FileDescriptor handle = openForReading(file);
    ::posix_fadvise(handle.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> chunk(chunkSize);
    Sha256 digest;
    for (;;) {
        const ssize_t n = ::read(handle.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwReadError(file);
        }
        if (n == 0) break;
        digest.update(chunk.data(), static_cast<std::size_t>(n));
    }
    return digest.hex();
}

std::string read(const std::filesystem::path& file, std::uint64_t offset, std::int64_t length) {
    if (length < 0) throw std::invalid_argument("length must not be negative");
    const FileDescriptor handle = openForReading(file);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(handle.get(), bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwReadError(file);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done != bytes.size()) throw FileDigestError(FileDigestError::ShortRead{file.string(), offset, length});
    return bytes;
}

bool isHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace FileDigest
