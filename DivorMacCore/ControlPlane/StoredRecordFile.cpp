/*
 * Reads a store's single record file and sorts failures into those that may pass and those that
 * will not. It looks at the path first, then leaves the reading to LocalJSONFile and translates
 * its exceptions into CollectionTokenStoreError.
 */
#include "DivorMacCore/ControlPlane/StoredRecordFile.h"

#include <system_error>

#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/PlainFile.h"

namespace fs = std::filesystem;

namespace StoredRecordFile {

namespace {

[[noreturn]] void unreadable(const std::string& detail, bool mayPass) {
    throw CollectionTokenStoreError(CollectionTokenStoreError::Unreadable{detail, mayPass});
}

}  // namespace

std::optional<std::string> read(const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    // Tested before the error, because a missing file can set both. The look does not follow
    // links, so a dangling link does not count as missing; it goes on to the read.
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    // A folder above it that cannot be searched hides a record, not its absence.
    if (error) unreadable("cannot look at " + file.string() + ": " + error.message(), true);
    try {
        return LocalJSONFile::read(file, LocalJSONFile::shortRecordBytes);
    } catch (const PlainFileError& refused) {
        // Removed since it was looked at: nothing is stored.
        if (refused.reason == PlainFileError::Reason::missing) return std::nullopt;
        const bool forGood =
            refused.reason == PlainFileError::Reason::link || refused.reason == PlainFileError::Reason::notRegular;
        unreadable(refused.what(), !forGood);
    } catch (const FileTooLargeError& refused) {
        // Trying again does not shrink the file, so mayPass is false.
        unreadable(refused.what(), false);
    } catch (const FileReadError& failed) {
        unreadable(failed.what(), true);
    }
}

}  // namespace StoredRecordFile
