/*
 * Finds which files a process has mapped, which of them holds an address, and the build ID inside
 * such a file. fromMaps() reduces the text of a maps listing to one sorted range per path, and
 * containing() searches that result. buildID() opens a path as an image, checks its ELF identity
 * and walks the program headers to the note segments, with each read going through one
 * BoundedReader that holds the budget for the whole image. codeID() and debugID() then turn the
 * bytes found into text.
 */
#include "DavivEruZiv/Diagnostics/ProcessImages.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#include "DivorMacCore/Foundation/FileDescriptor.h"

namespace ProcessImages {
namespace {

// Takes lowercase digits without a prefix; "7f" gives 7 * 16 + 15 = 127. Sixteen digits fill 64
// bits exactly, so the length limit rules out overflow.
std::optional<std::uint64_t> hexNumber(std::string_view text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

// One line of the listing; `end` is the first address past the mapping and `offset` is where it
// begins in the file.
struct Mapping {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t offset;
    std::string path;
};

// "start-end perms offset dev inode path"; the path may hold spaces.
std::optional<Mapping> parseLine(std::string_view line) {
    std::size_t position = 0;
    // Gives an empty view once the line is used up, so a line that is cut short fails in
    // hexNumber() rather than here.
    const auto field = [&]() -> std::string_view {
        while (position < line.size() && line[position] == ' ') ++position;
        const std::size_t begin = position;
        while (position < line.size() && line[position] != ' ') ++position;
        return line.substr(begin, position - begin);
    };
    const std::string_view range = field();
    field();  // permissions
    const std::string_view offsetText = field();
    field();  // device
    field();  // inode
    while (position < line.size() && line[position] == ' ') ++position;
    const std::string_view path = line.substr(position);
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto start = hexNumber(range.substr(0, dash));
    const auto end = hexNumber(range.substr(dash + 1));
    const auto offset = hexNumber(offsetText);
    // An empty or reversed range is refused, so each Mapping has start < end.
    if (!start || !end || !offset || *end <= *start) return std::nullopt;
    return Mapping{*start, *end, *offset, std::string(path)};
}

// The object is overwritten byte by byte, so this suits plain structs and arrays such as the ELF
// headers.
template <typename Value>
std::span<unsigned char> bytesOf(Value& value) {
    return {reinterpret_cast<unsigned char*>(&value), sizeof value};
}

// Chosen over the general template for vectors; that one would expose the vector's own pointers
// instead of its elements. The vector must already have its final size.
template <typename Value>
std::span<unsigned char> bytesOf(std::vector<Value>& values) {
    return {reinterpret_cast<unsigned char*>(values.data()), values.size() * sizeof(Value)};
}

// Every read of one image goes through here, so that no count or offset
// the image states can take a read past its end or past the cap, whatever
// it adds up to.
class BoundedReader {
public:
    // Keeps a reference, so the image must outlive the reader.
    explicit BoundedReader(const ImageBytes& image) : image_(image), size_(image.size()) {}

    // Within the image and within what is left to read.
    bool allows(std::uint64_t offset, std::uint64_t length) const {
        // Subtracting, once offset <= size_ is known, avoids offset + length, which could wrap
        // around and pass for a small number.
        return length <= left_ && offset <= size_ && length <= size_ - offset;
    }

    bool read(std::uint64_t offset, std::span<unsigned char> target) {
        if (!allows(offset, target.size())) return false;
        // Charged before the read, so a read that fails uses up the budget too.
        left_ -= target.size();
        return image_.read(offset, target);
    }

private:
    const ImageBytes& image_;
    const std::uint64_t size_;
    std::uint64_t left_ = maximumImageBytes;
};

// Rounds up to a multiple: 13 with alignment 4 gives 16 / 4 * 4 = 16, and 16 stays 16. The
// alignment must not be zero.
std::uint64_t aligned(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The notes of one segment, which is at most maximumImageBytes long: sums
// of its offsets and the 32-bit sizes of a note cannot overflow.
std::optional<std::vector<unsigned char>> buildIDInNotes(const std::vector<unsigned char>& notes,
                                                         std::uint64_t alignment) {
    std::uint64_t position = 0;
    // A note starts with three 32-bit numbers, 12 bytes in all: name size, description size and
    // type.
    while (position + 12 <= notes.size()) {
        std::uint32_t nameSize = 0;
        std::uint32_t descriptionSize = 0;
        std::uint32_t type = 0;
        std::memcpy(&nameSize, notes.data() + position, 4);
        std::memcpy(&descriptionSize, notes.data() + position + 4, 4);
        std::memcpy(&type, notes.data() + position + 8, 4);
        const std::uint64_t nameAt = position + 12;
        const std::uint64_t descriptionAt = aligned(nameAt + nameSize, alignment);
        // Since descriptionAt is not before the end of the name, this check also proves that the
        // name lies within the buffer, which the comparison below needs.
        if (descriptionAt > notes.size() || descriptionSize > notes.size() - descriptionAt) return std::nullopt;
        // The four bytes compared include the terminating zero, which the name size counts as
        // well.
        if (type == NT_GNU_BUILD_ID && nameSize == 4 && std::memcmp(notes.data() + nameAt, "GNU", 4) == 0 &&
            descriptionSize > 0) {
            const auto begin = notes.begin() + static_cast<std::ptrdiff_t>(descriptionAt);
            return std::vector<unsigned char>(begin, begin + static_cast<std::ptrdiff_t>(descriptionSize));
        }
        // Moves on by at least the 12 header bytes, so the loop ends. With alignment 4, a note at
        // 0 with a 4-byte name and a 20-byte description has the description at 16 and the next
        // note at 36.
        position = aligned(descriptionAt + descriptionSize, alignment);
    }
    return std::nullopt;
}

template <typename Header, typename ProgramHeader>
std::optional<std::vector<unsigned char>> buildIDOf(BoundedReader& reader) {
    Header header{};
    if (!reader.read(0, bytesOf(header))) return std::nullopt;
    // The table is read as an array of ProgramHeader, so the entry size stated must match exactly.
    // The limit on the count holds before the table is allocated.
    if (header.e_phentsize != sizeof(ProgramHeader) || header.e_phnum == 0 ||
        header.e_phnum > maximumProgramHeaders) {
        return std::nullopt;
    }
    std::vector<ProgramHeader> table(header.e_phnum);
    if (!reader.read(header.e_phoff, bytesOf(table))) return std::nullopt;
    std::uint64_t segmentsRead = 0;
    for (const ProgramHeader& program : table) {
        if (program.p_type != PT_NOTE || program.p_filesz == 0) continue;
        // A segment outside the image or beyond what is left to read costs
        // nothing, not even its buffer; the next one may still fit.
        if (!reader.allows(program.p_offset, program.p_filesz)) continue;
        // Skipped segments are not counted; going past the limit ends the whole search, not just
        // this segment.
        if (++segmentsRead > maximumNoteSegmentsRead) return std::nullopt;
        std::vector<unsigned char> notes(static_cast<std::size_t>(program.p_filesz));
        if (!reader.read(program.p_offset, bytesOf(notes))) continue;
        // Any stated alignment other than 8, zero included, is treated as 4, so aligned() never
        // divides by zero.
        if (auto found = buildIDInNotes(notes, program.p_align == 8 ? 8 : 4)) return found;
    }
    return std::nullopt;
}

// A regular file opened for reading, with its size when it was opened.
class FileImage final : public ImageBytes {
public:
    // Takes over the descriptor, which stays open as long as the image lives.
    FileImage(FileDescriptor file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

    std::uint64_t size() const override { return size_; }

    bool read(std::uint64_t offset, std::span<unsigned char> target) const override {
        std::size_t done = 0;
        while (done < target.size()) {
            // pread may deliver less than asked, so the loop goes on from `done`. It leaves the
            // file position alone, which lets read() be const.
            const ssize_t count = ::pread(file_.get(), target.data() + done, target.size() - done,
                                          static_cast<off_t>(offset + done));
            if (count < 0 && errno == EINTR) continue;
            // Zero means the end of the file, for instance when it shrank after its size was
            // taken; the target may then be partly filled.
            if (count <= 0) return false;
            done += static_cast<std::size_t>(count);
        }
        return true;
    }

private:
    FileDescriptor file_;
    std::uint64_t size_;
};

}  // namespace

// Mappings of one path grow a single range from the lowest start to the highest end. Lines at
// 0x1000-0x2000 (offset 0) and 0x2000-0x5000 for the same file give one image, 0x1000-0x5000.
std::vector<LoadedImage> fromMaps(std::string_view maps) {
    std::vector<LoadedImage> images;
    std::map<std::string, std::size_t> byPath;
    std::size_t begin = 0;
    while (begin < maps.size()) {
        std::size_t end = maps.find('\n', begin);
        if (end == std::string_view::npos) end = maps.size();
        const auto mapping = parseLine(maps.substr(begin, end - begin));
        begin = end + 1;
        if (!mapping || mapping->path.empty() || mapping->path.front() != '/') continue;
        // Linux adds this suffix when the mapped file has been unlinked; the path then no longer
        // leads to the bytes in memory.
        if (mapping->path.size() >= 10 && mapping->path.ends_with(" (deleted)")) continue;
        const auto known = byPath.find(mapping->path);
        if (known == byPath.end()) {
            // An image begins with the mapping of its file's first byte, so `start` is where the
            // file's beginning lies. Mappings of a path seen before that one are passed over.
            if (mapping->offset != 0) continue;
            byPath[mapping->path] = images.size();
            images.push_back(LoadedImage{mapping->path, mapping->start, mapping->end});
        } else if (mapping->start >= images[known->second].start) {
            images[known->second].end = std::max(images[known->second].end, mapping->end);
        }
    }
    // containing() needs this order. The positions in byPath no longer hold after the sort.
    std::sort(images.begin(), images.end(),
              [](const LoadedImage& a, const LoadedImage& b) { return a.start < b.start; });
    return images;
}

// Needs images sorted by start, as fromMaps() returns them. The pointer leads into `images` and
// lasts only while that vector is unchanged.
const LoadedImage* containing(const std::vector<LoadedImage>& images, std::uint64_t address) {
    // Finds the first image that starts after the address; the one before it is the only
    // candidate. With 100-200 and 300-400, address 250 picks the first and fails its end check,
    // giving null.
    const auto after = std::upper_bound(images.begin(), images.end(), address,
                                        [](std::uint64_t value, const LoadedImage& image) { return value < image.start; });
    if (after == images.begin()) return nullptr;
    const LoadedImage& image = *std::prev(after);
    return address < image.end ? &image : nullptr;
}

std::optional<std::vector<unsigned char>> buildID(const std::filesystem::path& path) {
    // A record may name anything: a FIFO would block the open, a device could
    // act on it. Only a regular file is opened, and never waited on.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // Checked again on the descriptor, because the path may have come to name something else since
    // the first check; the size also comes from the opened file.
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        return std::nullopt;
    }
    const FileImage image(std::move(file), static_cast<std::uint64_t>(status.st_size));
    return buildID(image);
}

std::optional<std::vector<unsigned char>> buildID(const ImageBytes& image) {
    BoundedReader reader(image);
    unsigned char identity[EI_NIDENT] = {};
    if (!reader.read(0, bytesOf(identity))) return std::nullopt;
    // The headers are copied into structs without swapping bytes, so only little-endian ELF images
    // go further.
    if (std::memcmp(identity, ELFMAG, SELFMAG) != 0 || identity[EI_DATA] != ELFDATA2LSB) return std::nullopt;
    if (identity[EI_CLASS] == ELFCLASS64) return buildIDOf<Elf64_Ehdr, Elf64_Phdr>(reader);
    if (identity[EI_CLASS] == ELFCLASS32) return buildIDOf<Elf32_Ehdr, Elf32_Phdr>(reader);
    return std::nullopt;
}

// Two lowercase digits per byte, high half first: 0x0a, 0xff gives "0aff".
std::string codeID(const std::vector<unsigned char>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

// Uses the first 16 bytes, padded with zeros when there are fewer, and reverses the first group of
// four and the next two groups of two. Bytes 00 to 0f in order give
// "03020100-0504-0706-0809-0a0b0c0d0e0f".
std::string debugID(const std::vector<unsigned char>& bytes) {
    std::vector<unsigned char> guid(16, 0);
    std::copy_n(bytes.begin(), std::min<std::size_t>(16, bytes.size()), guid.begin());
    std::reverse(guid.begin(), guid.begin() + 4);
    std::reverse(guid.begin() + 4, guid.begin() + 6);
    std::reverse(guid.begin() + 6, guid.begin() + 8);
    const std::string hex = codeID(guid);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace ProcessImages
