// The installed program started after a crash whose record names hostile
// files: the participant window and the crash notice come up, and the
// record's images cost the start no more than a header's worth of reading
// each. The notice is waited for through the X server (xdotool's --sync) and
// the reading is counted by the kernel; nothing here waits on time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "CraftedElf.h"
#include "DavivEruZiv/Copy/CopyDiagnostics.h"
#include "DavivEruZiv/Diagnostics/CrashHandler.h"
#include "DavivEruZiv/Diagnostics/CrashRecord.h"
#include "DavivEruZiv/Diagnostics/ProcessImages.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "LanguageScope.h"
#include "ProgramUntilWindow.h"

namespace {

namespace fs = std::filesystem;

// What the program may read on its way to the notice whatever the record
// says (settings, Qt's plugin metadata; fonts are mapped, not read). Half a
// megabyte was measured; the rest is headroom for other systems.
constexpr std::uint64_t startReadingAllowance = 64ULL * 1024 * 1024;

// A crash record as the handler writes it, whose maps name `image` under as
// many names as a record holds, each a file of its own to the reader.
std::string recordNaming(const fs::path& image, const fs::path& namesFolder) {
    std::string maps;
    for (int i = 0; i < CrashHandler::maximumMappedFileLines; ++i) {
        const fs::path name = namesFolder / ("lib" + std::to_string(i) + ".so");
        fs::create_hard_link(image, name);
        char range[40];
        const unsigned long long start = 0x7f4000000000ULL + static_cast<unsigned long long>(i) * 0x1000;
        std::snprintf(range, sizeof range, "%llx-%llx", start, start + 0x1000);
        maps += std::string(range) + " r--p 00000000 fe:01 9 " + name.string() + "\n";
    }
    return "divor-crash-record 1\nevent_id 00112233445566778899aabbccddeeff\n"
           "release com.tandrel.DavozuVuzuVevar@1.4.0+57\ndist 57\ncode_sha \n"
           "signal 11\ncode 1\naddress 0x0\ninstruction 0x7f4000000100\nthread 4242\nmain_thread 1\n"
           "time 1800000000 250000000\nphase 4\nstage -1\nframe 0x7f4000000100\nmaps\n" +
           maps + "end\n";
}

TEST(ProgramAfterACrash, ShowsTheNoticeHavingReadAHeadersWorthOfEachImageTheRecordNames) {
    const LanguageScope english(AppLanguage::english);
    XvfbServer xvfb;
    requireInstalledProgram("xdotool");
    const TestFolder prefix;
    const fs::path program = prefix.path / "bin" / "DavivEruZiv";
    fs::create_directories(program.parent_path());
    fs::copy_file(DIVOR_PROGRAM, program);
    fs::permissions(program, fs::perms::owner_all);

    const fs::path image = prefix.path / "hostile.so";
    const CraftedElf::Bytes bytes = CraftedElf::everyHeaderANote().bytes();
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fs::create_directories(prefix.path / "names");
    const fs::path outbox = prefix.path / "data" / "DavivEruZiv" / "error-reports";
    fs::create_directories(outbox);
    fs::permissions(prefix.path / "data", fs::perms::owner_all);
    fs::permissions(prefix.path / "data" / "DavivEruZiv", fs::perms::owner_all);
    fs::permissions(outbox, fs::perms::owner_all);
    const std::string record = recordNaming(image, prefix.path / "names");
    {
        std::ofstream out(outbox / CrashHandler::recordName);
        out << record;
    }
    ::chmod((outbox / CrashHandler::recordName).c_str(), 0600);
    const WindowedRun started =
        runUntilWindow(prefix.path, xvfb.displayName(), Copy::Diagnostics::crashNoticeTitle(), {}, program.string());
    const CapturedRun& run = started.run;
    const bool noticeShown = started.windowShown;
    const std::optional<std::uint64_t>& bytesRead = started.bytesRead;

    ASSERT_TRUE(noticeShown) << run.output;
    EXPECT_EQ(run.errorOutput, "");
    EXPECT_FALSE(fs::exists(outbox / CrashHandler::recordName));
    ASSERT_TRUE(bytesRead);
    // Everything the program read on its way to the notice, fonts and
    // settings included, stays far below what a reader that trusts the
    // header takes from one such image (4 GiB).
    EXPECT_LT(*bytesRead, record.size() + CrashRecord::maximumImagesRead * ProcessImages::maximumImageBytes +
                              startReadingAllowance)
        << "bytes read";
}

}  // namespace
