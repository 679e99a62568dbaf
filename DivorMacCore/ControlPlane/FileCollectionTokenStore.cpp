#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace fs = std::filesystem;

namespace {

std::string readWholeFile(const fs::path& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    std::string bytes;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        }
        if (count == 0) return bytes;
        bytes.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

}  // namespace

FileCollectionTokenStore::FileCollectionTokenStore(fs::path url_) : url(std::move(url_)) {}

void FileCollectionTokenStore::save(const CollectionToken& token) {
    const std::string bytes = token.encoded();
    if (const fs::path parent = url.parent_path(); !parent.empty()) fs::create_directories(parent);
    // Made 0600 before the first byte is written and renamed into place; the
    // token is never readable by others, not even for a moment.
    SecureFiles::writeAtomically(url, bytes);
}

std::optional<CollectionToken> FileCollectionTokenStore::load() {
    std::error_code ec;
    if (!fs::exists(url, ec)) return std::nullopt;
    std::string bytes;
    try {
        bytes = readWholeFile(url);
    } catch (const std::system_error& error) {
        throw CollectionTokenStoreError(CollectionTokenStoreError::Unreadable{error.what()});
    }
    try {
        return CollectionToken::decode(bytes);
    } catch (const std::exception& error) {
        throw CollectionTokenStoreError(CollectionTokenStoreError::Unreadable{error.what()});
    }
}

void FileCollectionTokenStore::clear() {
    std::error_code ec;
    if (!fs::exists(url, ec)) return;
    fs::remove(url);
}

std::string FileCollectionTokenStore::describesLocation() const { return "file(" + url.string() + ")"; }
