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

// Entries directly under `folder` whose names do not begin with ".", in the
// file system's order, leaving out links and entries of other users; none when
// the folder cannot be listed, is a link or belongs to another user.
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
