#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"

#include <system_error>

#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace fs = std::filesystem;


FileCollectionTokenStore::FileCollectionTokenStore(fs::path url_) : url(std::move(url_)) {}

void FileCollectionTokenStore::save(const CollectionToken& token) {
    const std::string bytes = token.encoded();
    // A folder made here is private whatever the umask; one that exists keeps its mode.
    if (const fs::path parent = url.parent_path(); !parent.empty()) SecureFiles::createPrivateDirectories(parent);
    // Made 0600 before the first byte is written and renamed into place; the
    // token is never readable by others, not even for a moment.
    SecureFiles::writeAtomically(url, bytes);
}

std::optional<CollectionToken> FileCollectionTokenStore::load() {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(url, ec))) return std::nullopt;
    std::string bytes;
    try {
        bytes = LocalJSONFile::read(url, LocalJSONFile::shortRecordBytes);
    } catch (const FileReadError& error) {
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
