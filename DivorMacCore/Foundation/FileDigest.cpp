#include "DivorMacCore/Foundation/FileDigest.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/PlainFile.h"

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
    try {
        return PlainFile::open(file).descriptor;
    } catch (const PlainFileError& refused) {
        if (refused.reason != PlainFileError::Reason::missing) throw;
        throw FileDigestError(FileDigestError::CannotOpen{file.string()});
    }
}

[[noreturn]] void throwReadError(const std::filesystem::path& file) {
    throw FileReadError("cannot read " + file.string() + ": " + std::strerror(errno));
}

// Up to `size` bytes from the current position: fewer only at the end of the file.
std::size_t readChunk(int fd, const std::filesystem::path& file, char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throwReadError(file);
    }
}

// Digests consecutive parts on a thread of its own while the caller reads
// the next chunks and feeds the file digest: the two digests each cost as
// much as the read, so side by side they take the time of one. The chunks
// pass through a ring of 16, so that neither side waits on the other each time
// the scheduler sets one of them aside for a moment on a busy computer: with
// 4 the two took 1.8 times as long as one digest on a loaded machine, with 16
// about 1.1. A slot's buffer is made when the ring first hands it out, and
// not cleared: a small file, as most of a session's are, then costs one
// chunk's pages as far as its bytes reach, not sixteen chunks written over.
class PartDigester {
public:
    static constexpr std::size_t ringSlots = 16;

    PartDigester(std::vector<std::int64_t> lengthsValue, std::size_t chunkSizeValue)
        : lengths(std::move(lengthsValue)), chunkSize(chunkSizeValue) {
        closeFinishedParts();
        worker = std::thread([this] { run(); });
        ::pthread_setname_np(worker.native_handle(), "divor-digest");
    }
    ~PartDigester() { stop(); }
    PartDigester(const PartDigester&) = delete;
    PartDigester& operator=(const PartDigester&) = delete;

    // A chunk-sized buffer to read into, once the helper is done with it.
    char* acquire() {
        std::unique_lock guard(lock);
        changed.wait(guard, [this] { return produced - consumed < ringSlots || failure; });
        if (failure) std::rethrow_exception(failure);
        Slot& slot = ring[produced % ringSlots];
        if (!slot.bytes) slot.bytes = std::make_unique_for_overwrite<char[]>(chunkSize);
        return slot.bytes.get();
    }

    // Hands over the buffer acquire() gave, holding `size` bytes.
    void publish(std::size_t size) {
        const std::lock_guard guard(lock);
        ring[produced % ringSlots].size = size;
        ++produced;
        changed.notify_all();
    }

    // The digests of every part the bytes published covered completely.
    std::vector<std::string> finish() {
        stop();
        if (failure) std::rethrow_exception(failure);
        return std::move(digests);
    }

private:
    struct Slot {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };

    void run() {
        std::unique_lock guard(lock);
        for (;;) {
            changed.wait(guard, [this] { return consumed < produced || stopping; });
            if (consumed == produced) return;
            const Slot& slot = ring[consumed % ringSlots];
            const std::string_view bytes(slot.bytes.get(), slot.size);
            const bool failed = failure != nullptr;
            guard.unlock();
            if (!failed) {
                try {
                    consume(bytes);
                } catch (...) {
                    guard.lock();
                    failure = std::current_exception();
                    guard.unlock();
                }
            }
            guard.lock();
            ++consumed;
            changed.notify_all();
        }
    }

    // Digests what was handed over, then ends the helper.
    void stop() {
        {
            const std::lock_guard guard(lock);
            stopping = true;
            changed.notify_all();
        }
        if (worker.joinable()) worker.join();
    }

    void consume(std::string_view bytes) {
        while (!bytes.empty() && next < lengths.size()) {
            if (!current) current.emplace();
            const std::size_t taken = static_cast<std::size_t>(
                std::min<std::uint64_t>(remaining, static_cast<std::uint64_t>(bytes.size())));
            current->update(bytes.data(), taken);
            remaining -= taken;
            bytes.remove_prefix(taken);
            closeFinishedParts();
        }
    }

    // Also closes empty parts, which no byte reaches.
    void closeFinishedParts() {
        while (next < lengths.size() && remaining == 0) {
            if (started) {
                digests.push_back(current ? current->hex() : Sha256().hex());
                current.reset();
                ++next;
            }
            started = true;
            if (next < lengths.size()) remaining = static_cast<std::uint64_t>(lengths[next]);
        }
    }

    const std::vector<std::int64_t> lengths;
    const std::size_t chunkSize;
    // The part being digested, its bytes still to come, the finished digests.
    std::size_t next = 0;
    bool started = false;
    std::uint64_t remaining = 0;
    std::optional<Sha256> current;
    std::vector<std::string> digests;

    Slot ring[ringSlots];
    std::mutex lock;
    std::condition_variable changed;
    // Chunks handed over and digested so far.
    std::uint64_t produced = 0;
    std::uint64_t consumed = 0;
    bool stopping = false;
    std::exception_ptr failure;
    std::thread worker;
};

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

namespace {

// Reads `limit` bytes from `fd`, or fewer when the file ends first.
FileAndPartDigests digestFileAndParts(int fd, const std::filesystem::path& file,
                                      const std::vector<std::int64_t>& partLengths, std::size_t chunkSize,
                                      std::uint64_t limit) {
    if (chunkSize == 0) throw std::invalid_argument("chunk size must be at least 1");
    if (std::any_of(partLengths.begin(), partLengths.end(), [](std::int64_t length) { return length < 0; })) {
        throw std::invalid_argument("part length must not be negative");
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 whole;
    PartDigester parts(partLengths, chunkSize);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, limit - total));
        if (wanted == 0) break;
        char* data = parts.acquire();
        const std::size_t n = readChunk(fd, file, data, wanted);
        if (n == 0) break;
        whole.update(data, n);
        parts.publish(n);
        total += n;
    }
    FileAndPartDigests result{whole.hex(), parts.finish()};
    if (result.parts.size() < partLengths.size()) {
        std::uint64_t offset = 0;
        for (std::size_t index = 0; index < result.parts.size(); ++index) {
            offset += static_cast<std::uint64_t>(partLengths[index]);
        }
        throw FileDigestError(FileDigestError::ShortRead{file.string(), offset, partLengths[result.parts.size()]});
    }
    return result;
}

}  // namespace

FileAndPartDigests sha256HexOfFileAndParts(int fd, const std::filesystem::path& file,
                                           const std::vector<std::int64_t>& partLengths, std::size_t chunkSize) {
    std::uint64_t total = 0;
    for (const std::int64_t length : partLengths) total += length > 0 ? static_cast<std::uint64_t>(length) : 0;
    return digestFileAndParts(fd, file, partLengths, chunkSize, total);
}

std::string read(int fd, const std::filesystem::path& file, std::uint64_t offset, std::int64_t length) {
    if (length < 0) throw std::invalid_argument("length must not be negative");
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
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
