#pragma once
// ELF images made in memory for the build-id reader: a sane little-endian
// image whose parts a test spoils one at a time, and the hostile image a
// crash record once named. Header-only; the benchmark uses it too.
#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace CraftedElf {

using Bytes = std::vector<unsigned char>;

// What the sane images carry as their build-id.
inline const Bytes buildID = {0xb5, 0x38, 0x1a, 0x45, 0x7c, 0x01, 0x02, 0x03, 0x04, 0x05,
                              0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// One note as a linker writes it: the name with its terminating zero, then
// the description and the note's end each at the next multiple of
// `alignment` from the note's start.
inline Bytes note(std::uint32_t type, std::string_view name, const Bytes& description, std::size_t alignment = 4) {
    const auto padded = [alignment](std::size_t size) { return (size + alignment - 1) / alignment * alignment; };
    const auto nameSize = static_cast<std::uint32_t>(name.size() + 1);
    const auto descriptionSize = static_cast<std::uint32_t>(description.size());
    const std::size_t descriptionAt = padded(12 + nameSize);
    Bytes bytes(padded(descriptionAt + descriptionSize), 0);
    std::memcpy(bytes.data(), &nameSize, 4);
    std::memcpy(bytes.data() + 4, &descriptionSize, 4);
    std::memcpy(bytes.data() + 8, &type, 4);
    std::memcpy(bytes.data() + 12, name.data(), name.size());
    std::copy(description.begin(), description.end(), bytes.begin() + static_cast<std::ptrdiff_t>(descriptionAt));
    return bytes;
}

inline Bytes buildIDNote(std::size_t alignment = 4) { return note(NT_GNU_BUILD_ID, "GNU", buildID, alignment); }

// A note that is no build-id (an ABI tag).
inline Bytes otherNote() { return note(NT_GNU_ABI_TAG, "GNU", Bytes{0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}); }

template <typename Header, typename ProgramHeader>
struct Image {
    Header header{};
    // Written at `tableAt`, wherever the header says the table is.
    std::vector<ProgramHeader> programs;
    std::uint64_t tableAt = sizeof(Header);
    // Bytes placed at their offsets.
    std::vector<std::pair<std::uint64_t, Bytes>> contents;
    // Cut or padded to this size; none: up to the end of the last part.
    std::optional<std::uint64_t> size;

    Bytes bytes() const {
        std::uint64_t end = std::max<std::uint64_t>(sizeof(Header), tableAt + programs.size() * sizeof(ProgramHeader));
        for (const auto& [offset, part] : contents) end = std::max<std::uint64_t>(end, offset + part.size());
        Bytes all(static_cast<std::size_t>(end), 0);
        std::memcpy(all.data(), &header, sizeof(Header));
        if (!programs.empty()) {
            std::memcpy(all.data() + tableAt, programs.data(), programs.size() * sizeof(ProgramHeader));
        }
        for (const auto& [offset, part] : contents) {
            std::copy(part.begin(), part.end(), all.begin() + static_cast<std::ptrdiff_t>(offset));
        }
        if (size) all.resize(static_cast<std::size_t>(*size), 0);
        return all;
    }

    // The note segment of the sane image.
    ProgramHeader& noteSegment() { return programs.at(1); }
};

using Image64 = Image<Elf64_Ehdr, Elf64_Phdr>;
using Image32 = Image<Elf32_Ehdr, Elf32_Phdr>;

// Where the sane image keeps its notes.
inline constexpr std::uint64_t notesAt = 0x100;

// An ELF header, a loadable segment over the whole file and a note segment
// holding the GNU build-id, as a linker lays them out.
template <typename Header, typename ProgramHeader>
Image<Header, ProgramHeader> sane(std::size_t noteAlignment = 4) {
    Image<Header, ProgramHeader> image;
    std::memcpy(image.header.e_ident, ELFMAG, SELFMAG);
    image.header.e_ident[EI_CLASS] = sizeof(Header) == sizeof(Elf64_Ehdr) ? ELFCLASS64 : ELFCLASS32;
    image.header.e_ident[EI_DATA] = ELFDATA2LSB;
    image.header.e_ident[EI_VERSION] = EV_CURRENT;
    image.header.e_type = ET_DYN;
    image.header.e_machine = sizeof(Header) == sizeof(Elf64_Ehdr) ? EM_X86_64 : EM_386;
    image.header.e_version = EV_CURRENT;
    image.header.e_ehsize = sizeof(Header);
    image.header.e_phoff = sizeof(Header);
    image.header.e_phentsize = sizeof(ProgramHeader);
    image.header.e_phnum = 2;
    const Bytes notes = buildIDNote(noteAlignment);
    ProgramHeader load{};
    load.p_type = PT_LOAD;
    load.p_filesz = static_cast<decltype(load.p_filesz)>(notesAt + notes.size());
    load.p_memsz = load.p_filesz;
    load.p_align = 0x1000;
    ProgramHeader noteSegment{};
    noteSegment.p_type = PT_NOTE;
    noteSegment.p_offset = notesAt;
    noteSegment.p_filesz = static_cast<decltype(noteSegment.p_filesz)>(notes.size());
    noteSegment.p_memsz = noteSegment.p_filesz;
    noteSegment.p_align = static_cast<decltype(noteSegment.p_align)>(noteAlignment);
    image.programs = {load, noteSegment};
    image.contents = {{notesAt, notes}};
    return image;
}

inline Image64 sane64(std::size_t noteAlignment = 4) { return sane<Elf64_Ehdr, Elf64_Phdr>(noteAlignment); }
inline Image32 sane32() { return sane<Elf32_Ehdr, Elf32_Phdr>(); }

// The 3.7 MB file a crash record once named: the header's 65,535 program
// headers are all there, and every one is a note segment over the same
// 64 KiB of notes, none of them a build-id. A reader that trusts the count
// reads 4 GiB of it.
inline Image64 everyHeaderANote() {
    Image64 image = sane64();
    constexpr std::uint64_t count = 0xffff;
    constexpr std::uint64_t notesSize = 64 * 1024;
    const std::uint64_t notesStart = sizeof(Elf64_Ehdr) + count * sizeof(Elf64_Phdr);
    image.header.e_phnum = static_cast<Elf64_Half>(count);
    Elf64_Phdr segment{};
    segment.p_type = PT_NOTE;
    segment.p_offset = notesStart;
    segment.p_filesz = notesSize;
    segment.p_memsz = notesSize;
    segment.p_align = 4;
    image.programs.assign(count, segment);
    Bytes notes;
    while (notes.size() + otherNote().size() <= notesSize) {
        const Bytes one = otherNote();
        notes.insert(notes.end(), one.begin(), one.end());
    }
    notes.resize(notesSize, 0);
    image.contents = {{notesStart, notes}};
    return image;
}

}  // namespace CraftedElf
