#pragma once
// What every scanner of the data directory does alike: list one folder's
// visible entries without throwing, name a folder, read a small file whole.
// Scanners must never stop at a damaged folder, so none of these throws.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace SessionFolderListing {

// One folder's visible entries, or why there are none.
struct Listing {
    // Entries directly under the folder whose names do not begin with ".", in
    // the file system's order, leaving out links and entries of other users;
    // none when the folder does not exist or could not be listed.
    std::optional<std::vector<std::filesystem::path>> entries;
    // Why a folder that exists could not be listed (it refused, is a link or
    // another user's, or the listing broke off), naming the folder: what it
    // holds is then unknown, never empty.
    std::optional<std::string> failure;
};

Listing list(const std::filesystem::path& folder);

// The entries of `list`; none both when the folder is missing and when it
// cannot be listed.
std::optional<std::vector<std::filesystem::path>> visibleEntries(const std::filesystem::path& folder);

// The last non-empty component, so that "a/b/" names "b".
std::string folderName(const std::filesystem::path& folder);

// The whole file, or none when it cannot be read as SecureFiles::readWholeFile
// reads it (a link, a FIFO, a device or a file above `maximumBytes` is none).
std::optional<std::string> readWhole(const std::filesystem::path& file,
                                     std::size_t maximumBytes = SecureFiles::wholeFileLimit);

// The file's JSON object, or none when it cannot be read as LocalJSONFile
// reads it, up to `bound` bytes, or holds anything else.
std::optional<nlohmann::json> readObject(const std::filesystem::path& file,
                                         std::size_t bound = LocalJSONFile::maximumBytes);

}  // namespace SessionFolderListing
