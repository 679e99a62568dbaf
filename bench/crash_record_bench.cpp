// What a crash record costs the next start before its first window: the
// record is parsed and made into its event (build-ids read from disk) for
//   reference: the record naming as many files as it holds, each a sane image;
//   hostile:   the same names for the 3.7 MB file whose 65,535 program headers
//              are all notes;
//   worst:     the same names for an image that takes everything the reader
//              allows (the most program headers, notes up to the byte cap).
// Prints the time of each, its ratio to the reference and the kernel's count
// of bytes read. Goal: the worst record well under a second, loaded or not.
// Usage: crash_record_bench [repeats]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "DavivEruZiv/Diagnostics/CrashHandler.h"
#include "DavivEruZiv/Diagnostics/CrashRecord.h"
#include "DavivEruZiv/Diagnostics/ProcessImages.h"
#include "DavivEruZiv/tests/BytesReadByProcess.h"
#include "DavivEruZiv/tests/CraftedElf.h"
#include "DivorMacCore/Foundation/SystemRandom.h"

namespace fs = std::filesystem;

namespace {

// As many program headers as the reader takes, the last few of them as many
// note segments as it reads, each over notes without a build-id, together
// just under the byte cap.
CraftedElf::Image64 worstImage() {
    CraftedElf::Image64 image = CraftedElf::sane64();
    const std::uint64_t count = ProcessImages::maximumProgramHeaders;
    const std::uint64_t notes = ProcessImages::maximumNoteSegmentsRead;
    image.header.e_phnum = static_cast<Elf64_Half>(count);
    const std::uint64_t left =
        ProcessImages::maximumImageBytes - EI_NIDENT - sizeof(Elf64_Ehdr) - count * sizeof(Elf64_Phdr);
    const std::uint64_t each = left / notes / 4 * 4;
    const std::uint64_t notesStart = 0x4000;
    CraftedElf::Bytes bytes;
    while (bytes.size() < each * notes) {
        const CraftedElf::Bytes one = CraftedElf::otherNote();
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    image.programs.assign(count - notes, image.programs.front());
    for (std::uint64_t i = 0; i < notes; ++i) {
        Elf64_Phdr segment{};
        segment.p_type = PT_NOTE;
        segment.p_offset = notesStart + i * each;
        segment.p_filesz = each;
        segment.p_align = 4;
        image.programs.push_back(segment);
    }
    image.contents = {{notesStart, bytes}};
    return image;
}

void write(const fs::path& path, const CraftedElf::Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A record whose maps name `image` under as many names as a record holds.
std::string recordNaming(const fs::path& image, const fs::path& folder) {
    fs::create_directories(folder);
    std::string maps;
    for (int i = 0; i < CrashHandler::maximumMappedFileLines; ++i) {
        const fs::path name = folder / ("lib" + std::to_string(i) + ".so");
        fs::create_hard_link(image, name);
        char range[40];
        const unsigned long long start = 0x7f4000000000ULL + static_cast<unsigned long long>(i) * 0x1000;
        std::snprintf(range, sizeof range, "%llx-%llx", start, start + 0x1000);
        maps += std::string(range) + " r--p 00000000 fe:01 9 " + name.string() + "\n";
    }
    return "divor-crash-record 1\nevent_id 00112233445566778899aabbccddeeff\nrelease r\ndist 1\ncode_sha \n"
           "signal 11\ncode 1\naddress 0x0\ninstruction 0x7f4000000100\nthread 1\nmain_thread 1\n"
           "time 1800000000 0\nphase -1\nstage -1\nframe 0x7f4000000100\nmaps\n" +
           maps + "end\n";
}

struct Figure {
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::size_t images = 0;
};

// The best of `repeats` runs, so a busy moment does not stand for the cost.
Figure measure(const std::string& record, int repeats) {
    Figure best{1e9, 0, 0};
    for (int i = 0; i < repeats; ++i) {
        const auto before = bytesReadByProcess(::getpid()).value_or(0);
        const auto start = std::chrono::steady_clock::now();
        const ErrorReportEvent event = CrashRecord::parse(record).event(CrashRecord::EventSettings{});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto after = bytesReadByProcess(::getpid()).value_or(0);
        if (seconds < best.seconds) best = {seconds, after - before, event.debugImages->size()};
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path folder = fs::temp_directory_path() / ("divor-crash-record-bench-" + SystemRandom::hexString(6));
    fs::create_directories(folder);
    write(folder / "sane.so", CraftedElf::sane64().bytes());
    write(folder / "hostile.so", CraftedElf::everyHeaderANote().bytes());
    write(folder / "worst.so", worstImage().bytes());
    const std::string reference = recordNaming(folder / "sane.so", folder / "sane");
    const std::string hostile = recordNaming(folder / "hostile.so", folder / "hostile");
    const std::string worst = recordNaming(folder / "worst.so", folder / "worst");

    const Figure referenceFigure = measure(reference, repeats);
    const Figure hostileFigure = measure(hostile, repeats);
    const Figure worstFigure = measure(worst, repeats);
    fs::remove_all(folder);

    std::printf("%d names per record, build-ids read for %zu images at most\n", CrashHandler::maximumMappedFileLines,
                CrashRecord::maximumImagesRead);
    const auto print = [&](const char* name, const Figure& figure) {
        std::printf("%-10s %8.1f ms  %6.2fx reference  %9llu bytes read  %zu debug images\n", name,
                    figure.seconds * 1000, figure.seconds / referenceFigure.seconds,
                    static_cast<unsigned long long>(figure.bytes), figure.images);
    };
    print("reference", referenceFigure);
    print("hostile", hostileFigure);
    print("worst", worstFigure);
    std::printf("goal: worst well under 1000 ms: %s\n", worstFigure.seconds < 1.0 ? "met" : "NOT MET");
    return 0;
}
