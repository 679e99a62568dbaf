#pragma once
// The executable and libraries a process had loaded, read from a copy of its
// /proc/<pid>/maps, and the ELF build-ids that let an error service match
// return addresses with debug symbols. Pure functions over their arguments
// and the regular files they name; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct LoadedImage {
    std::string path;
    // From the file's mapping at offset 0 to the end of its last mapping.
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    bool operator==(const LoadedImage&) const = default;
};

namespace ProcessImages {

// File-backed mappings grouped per file, in address order; a file never
// mapped at offset 0 (a data file, say) and deleted files are left out.
std::vector<LoadedImage> fromMaps(std::string_view maps);

// The image whose range holds `address`, found by binary search in images
// sorted by start (as fromMaps gives them).
const LoadedImage* containing(const std::vector<LoadedImage>& images, std::uint64_t address);

// The GNU build-id note of an ELF file; none when the file cannot be read,
// is no regular file, is no ELF file or has no such note. Never blocks on
// what the path names (a FIFO, a device).
std::optional<std::vector<unsigned char>> buildID(const std::filesystem::path& file);

// The build-id as lowercase hexadecimal.
std::string codeID(const std::vector<unsigned char>& buildID);

// The first 16 bytes of the build-id (zero-padded) read as a GUID whose first
// three groups are little-endian, as error services name ELF debug files:
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
std::string debugID(const std::vector<unsigned char>& buildID);

}  // namespace ProcessImages
