#pragma once
// The executable and libraries a process had loaded, read from a copy of its
// /proc/<pid>/maps, and the ELF build-ids that let an error service match
// return addresses with debug symbols. Pure functions over their arguments
// and the regular files they name; any thread.
//
// A crash record may name any file, and the file may say anything: a
// build-id read trusts no count, offset or size in it, and takes at most
// what the header of a sane image needs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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

// The most a build-id read takes from one image, counting the ELF header,
// the program header table and the notes. The images of a Debian system
// need about a kilobyte (at most 14 program headers, a few hundred bytes of
// notes); an image that needs more is taken for no image.
inline constexpr std::uint64_t maximumImageBytes = 16 * 1024;
// About ten times the largest real table (14 entries); a larger one is not
// read.
inline constexpr std::uint64_t maximumProgramHeaders = 128;
// Real images have two or three note segments; a build-id behind the eighth
// one read is not looked for, which keeps the reads of an image few as well
// as small.
inline constexpr std::uint64_t maximumNoteSegmentsRead = 8;

// What a build-id is read from: an open file, or bytes a test holds.
class ImageBytes {
public:
    virtual ~ImageBytes() = default;
    // In bytes, as it was when the image was opened.
    virtual std::uint64_t size() const = 0;
    // Fills `target` from `offset`; false when that much could not be read.
    virtual bool read(std::uint64_t offset, std::span<unsigned char> target) const = 0;
};

// The GNU build-id note of an ELF file; none when the file cannot be read,
// is no regular file, is no ELF file or has no such note. Never blocks on
// what the path names (a FIFO, a device).
std::optional<std::vector<unsigned char>> buildID(const std::filesystem::path& file);

// The same from `image`, asking it for at most maximumImageBytes in all and
// nothing beyond its size; none when the header's counts, offsets or sizes
// lead outside either bound.
std::optional<std::vector<unsigned char>> buildID(const ImageBytes& image);

// The build-id as lowercase hexadecimal.
std::string codeID(const std::vector<unsigned char>& buildID);

// The first 16 bytes of the build-id (zero-padded) read as a GUID whose first
// three groups are little-endian, as error services name ELF debug files:
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
std::string debugID(const std::vector<unsigned char>& buildID);

}  // namespace ProcessImages
