#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"

#include <new>
#include <system_error>

#include "DivorMacCore/ControlPlane/StoredRecordFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/SetAsideFile.h"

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
    const std::optional<std::string> bytes = StoredRecordFile::read(url);
    if (!bytes) return std::nullopt;
    try {
        return CollectionToken::decode(*bytes);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        throw CollectionTokenStoreError(CollectionTokenStoreError::Unreadable{error.what()});
    }
}

void FileCollectionTokenStore::clear() {
    std::error_code unknown;
    // Whatever stands there goes, a link included; a path that cannot be
    // looked at fails the removal below rather than passing for cleared.
    if (fs::symlink_status(url, unknown).type() == fs::file_type::not_found) return;
    fs::remove(url);
}

std::string FileCollectionTokenStore::setAsideUnreadable() {
    return "file(" + SetAsideFile::renameBeside(url, setAsideSuffix).string() + ")";
}

std::string FileCollectionTokenStore::describesLocation() const { return "file(" + url.string() + ")"; }
