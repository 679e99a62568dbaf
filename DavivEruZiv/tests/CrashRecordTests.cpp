// Reading back what the crash handler wrote, and the crash event the next
// start makes of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <span>
#include <thread>

#include "BytesReadByProcess.h"
#include "CraftedElf.h"

#include "DavivEruZiv/Diagnostics/CrashHandler.h"
#include "DavivEruZiv/Diagnostics/CrashRecord.h"
#include "DavivEruZiv/Diagnostics/ErrorReportClient.h"
#include "DavivEruZiv/Diagnostics/ProcessImages.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

// Thirty-two hex digits, written into each record's event_id line. The tests compare the resulting
// event's ID with it, and the EventIDNotHex case swaps it for a string with path characters.
const std::string crashEventID = "00112233445566778899aabbccddeeff";

// Eight of these ten lines name a file; the heap and stack lines do not. The eight make three
// images: the program's three lines join into one, the locale archive is one, and libc's two lines
// join into one. The font does not count because its mapping starts at file offset 0x4000, nor
// does the plugin, which is marked deleted. Other tests rely on the numbers 8 and 3, so a line
// added or removed here changes them too.
const std::string maps =
    "55d0c0000000-55d0c0010000 r--p 00000000 fe:01 131 /opt/divor/bin/DavivEruZiv\n"
    "55d0c0010000-55d0c0050000 r-xp 00010000 fe:01 131 /opt/divor/bin/DavivEruZiv\n"
    "55d0c0050000-55d0c0060000 rw-p 00050000 fe:01 131 /opt/divor/bin/DavivEruZiv\n"
    "55d0c1000000-55d0c1200000 rw-p 00000000 00:00 0 [heap]\n"
    "7f0000000000-7f0000100000 r--p 00000000 fe:01 200 /usr/lib/locale/locale-archive\n"
    "7f1000000000-7f1000020000 r--p 00000000 fe:01 300 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "7f1000020000-7f1000180000 r-xp 00020000 fe:01 300 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "7f2000000000-7f2000001000 r--p 00004000 fe:01 400 /usr/share/fonts/some font.ttf\n"
    "7f3000000000-7f3000001000 r-xp 00000000 fe:01 500 /tmp/plugin.so (deleted)\n"
    "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n";

// The handler's own frame, the crashing one, and its caller.
const std::string threeFrames = "frame 0x55d0c0020000\nframe 0x55d0c0012345\nframe 0x7f1000020100\n";

// Puts the sections in the order the parser takes them: format line, head, frames, maps, then the
// closing end line. The head must end in a newline, or its last key would run into the first
// frame.
std::string recordText(const std::string& head, const std::string& frames = threeFrames) {
    return "divor-crash-record 1\n" + head + frames + "maps\n" + maps + "end\n";
}

// The same address each time is enough, because the tests using this look only at how many frames
// there are.
std::string manyFrames(int count) {
    std::string frames;
    for (int i = 0; i < count; ++i) frames += "frame 0x55d0c0012345\n";
    return frames;
}

// The record with `count` lines of mapped files in all: those of `maps` and
// as many more, each a file of its own.
std::string recordMappingFiles(const std::string& head, int count) {
    // Counting starts at 8 because `maps` already holds eight lines that name a file. A count of
    // 10 thus adds two lines, numbered 8 and 9; a count of 8 or less adds none.
    std::string more;
    for (int i = 8; i < count; ++i) {
        char range[40];
        // Each file gets its own page, so no two ranges overlap: i = 8 gives
        // 7f4000008000-7f4000009000. The ranges lie above the program and libc, which is what puts
        // those two ahead of the added files in address order.
        const unsigned long long start = 0x7f4000000000ULL + static_cast<unsigned long long>(i) * 0x1000;
        std::snprintf(range, sizeof range, "%llx-%llx", start, start + 0x1000);
        more += std::string(range) + " r--p 00000000 fe:01 9 /usr/share/mapped/" + std::to_string(i) + "\n";
    }
    // The added lines come after the stack line, although their addresses are lower. The text is
    // therefore not sorted by address.
    return "divor-crash-record 1\n" + head + threeFrames + "maps\n" + maps + more + "end\n";
}

// The code_sha key has nothing after its space, which is how a build without a code SHA looks. The
// time is whole seconds followed by nanoseconds. Phase and stage are positions counted from zero
// in the lists of names given when the event is made. The instruction equals the second of the
// three frames, the crashing one.
const std::string goodHead = "event_id " + crashEventID +
                             "\nrelease com.tandrel.DavozuVuzuVevar@1.4.0+57\ndist 57\ncode_sha \n"
                             "signal 11\ncode 1\naddress 0x0\ninstruction 0x55d0c0012345\nthread 4242\nmain_thread 1\n"
                             "time 1800000000 250000000\nphase 6\nstage 7\n";

TEST(CrashRecord, ReadsWhatTheHandlerWrites) {
    const CrashRecord record = CrashRecord::parse(recordText(goodHead));
    EXPECT_EQ(record.eventID, crashEventID);
    EXPECT_EQ(record.release, "com.tandrel.DavozuVuzuVevar@1.4.0+57");
    EXPECT_EQ(record.dist, "57");
    EXPECT_EQ(record.codeSHA, "");
    EXPECT_EQ(record.signal, SIGSEGV);
    EXPECT_EQ(record.code, 1);
    EXPECT_EQ(record.faultAddress, 0u);
    EXPECT_EQ(record.threadID, 4242);
    EXPECT_TRUE(record.mainThread);
    // 1800000000 seconds and 250000000 nanoseconds make 1800000000250 milliseconds, so the
    // fraction must survive the parse.
    EXPECT_EQ(record.time, ErrorReportTime(std::chrono::milliseconds(1'800'000'000'250)));
    EXPECT_EQ(record.phase, 6);
    EXPECT_EQ(record.stage, 7);
    EXPECT_EQ(record.instructionAddress, 0x55d0c0012345u);
    EXPECT_EQ(record.frames, (std::vector<std::uint64_t>{0x55d0c0020000, 0x55d0c0012345, 0x7f1000020100}));
    EXPECT_EQ(record.maps, maps);
}

// The record is made by the test that reads it: one case holds 8 MiB.
struct DamagedCase {
    std::string name;
    std::function<std::string()> text;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// its messages, not the raw bytes of the struct.
void PrintTo(const DamagedCase& c, std::ostream* out) { *out << c.name; }

// Changes only the first occurrence. `from` must occur in the text: otherwise find gives npos and
// std::string::replace throws std::out_of_range, which fails a test that expects CrashRecordError.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

class DamagedCrashRecord : public testing::TestWithParam<DamagedCase> {};

// The text is made inside EXPECT_THROW, so an exception of another type raised while building it
// fails the case as well.
TEST_P(DamagedCrashRecord, IsRefused) { EXPECT_THROW(CrashRecord::parse(GetParam().text()), CrashRecordError); }

// Each case spoils one thing in a record that otherwise parses. CutShort ends inside the
// main_thread line. CutInTheMaps loses the four characters of the end line and the newline before
// it. The oversized record still finishes with an end line, so a check of its tail alone would
// accept it. A signed 64-bit count of nanoseconds reaches about 9223372036 seconds past 1970, so
// 9300000000 does not fit. Nanoseconds may go up to 999999999, one less than the value tried here.
INSTANTIATE_TEST_SUITE_P(
    CrashRecord, DamagedCrashRecord,
    testing::ValuesIn(std::vector<DamagedCase>{
        {"Empty", [] { return ""; }},
        {"CutShort", [] { return recordText(goodHead).substr(0, 200); }},
        {"CutInTheMaps", [] { return recordText(goodHead).substr(0, recordText(goodHead).size() - 5); }},
        {"OtherFormat",
         [] { return replaced(recordText(goodHead), "divor-crash-record 1", "divor-crash-record 2"); }},
        {"NoSignal", [] { return replaced(recordText(goodHead), "signal 11\n", ""); }},
        {"SignalNotANumber", [] { return replaced(recordText(goodHead), "signal 11", "signal eleven"); }},
        {"EventIDNotHex", [] { return replaced(recordText(goodHead), crashEventID, "../../home/ana/x"); }},
        {"FrameNotAnAddress", [] { return recordText(goodHead, "frame 55d0\n"); }},
        {"KeyTwice", [] { return recordText(goodHead + "phase 2\n"); }},
        {"MainThreadNotAFlag", [] { return replaced(recordText(goodHead), "main_thread 1", "main_thread yes"); }},
        {"NoMaps", [] { return "divor-crash-record 1\n" + goodHead + "end\n"; }},
        {"MoreFramesThanTheHandlerWrites",
         [] { return recordText(goodHead, manyFrames(CrashHandler::maximumFrames + 1)); }},
        {"MoreMappedFilesThanTheHandlerWrites",
         [] { return recordMappingFiles(goodHead, CrashHandler::maximumMappedFileLines + 1); }},
        {"LargerThanAnyTheHandlerWrites",
         [] { return recordText(goodHead) + std::string(CrashRecord::maximumBytes, '#') + "\nend\n"; }},
        {"TimeBeyondWhatTheClockHolds",
         [] { return replaced(recordText(goodHead), "time 1800000000 ", "time 9300000000 "); }},
        {"TimeFarBeyondSixtyFourBits",
         [] { return replaced(recordText(goodHead), "time 1800000000 ", "time 99999999999999999999 "); }},
        {"TimeBeforeNineteenSeventy", [] { return replaced(recordText(goodHead), "time 1800000000 ", "time -1 "); }},
        {"NanosecondsOfAWholeSecond", [] { return replaced(recordText(goodHead), " 250000000\n", " 1000000000\n"); }},
    }),
    [](const testing::TestParamInfo<DamagedCase>& c) { return c.param.name; });

// The accepting side of the limit: exactly the maximum parses, while one frame more is refused by
// the damaged case above.
TEST(CrashRecord, ReadsAsManyFramesAsTheHandlerWrites) {
    const CrashRecord record = CrashRecord::parse(recordText(goodHead, manyFrames(CrashHandler::maximumFrames)));
    EXPECT_EQ(record.frames.size(), static_cast<std::size_t>(CrashHandler::maximumFrames));
}

TEST(CrashRecord, ReadsAsManyMappedFilesAsTheHandlerWrites) {
    const CrashRecord record = CrashRecord::parse(recordMappingFiles(goodHead, CrashHandler::maximumMappedFileLines));
    // The eight file lines of `maps` give three images and each added line gives one of its own,
    // so a record of 10 file lines would give 10 - 8 + 3 = 5.
    EXPECT_EQ(ProcessImages::fromMaps(record.maps).size(),
              static_cast<std::size_t>(CrashHandler::maximumMappedFileLines - 8 + 3));
}

TEST(CrashRecord, ReadsTheLatestTimeTheClockHolds) {
    // With its 250000000 nanoseconds this is 9223372035.25 seconds, just under the roughly
    // 9223372036.85 that signed 64-bit nanoseconds can hold. A conversion that overflowed on the
    // way would give another count.
    const CrashRecord record = CrashRecord::parse(replaced(recordText(goodHead), "time 1800000000 ", "time 9223372035 "));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(record.time.time_since_epoch()).count(), 9223372035);
}

TEST(CrashRecord, BecomesACrashEvent) {
    const CrashRecord record = CrashRecord::parse(recordText(goodHead));
    std::vector<std::string> asked;
    // The build-ID lookup is passed in as a function, so the test decides which paths have one
    // without needing those files on the machine. Phase 6 picks "capturing" and stage 7 picks
    // "recording", both counted from zero.
    const ErrorReportEvent event = record.event(CrashRecord::EventSettings{
        .environment = "production",
        .phaseNames = {"launching", "identifying", "consenting", "claiming", "workspaceIdle", "preparing", "capturing"},
        .stageNames = {"a", "b", "c", "d", "e", "f", "g", "recording"},
        .buildID = [&asked](const fs::path& path) -> std::optional<std::vector<unsigned char>> {
            // Noted before any answer is given, so the list also shows paths that turn out to have
            // no build-ID.
            asked.push_back(path.string());
            if (path == "/opt/divor/bin/DavivEruZiv") return std::vector<unsigned char>{0xb5, 0x38, 0x1a, 0x45, 0x7c};
            if (path == "/usr/lib/x86_64-linux-gnu/libc.so.6") return std::vector<unsigned char>(20, 0x11);
            // The locale archive ends here: it is asked for, gets no build-ID, and so is absent
            // from the event's debug images.
            return std::nullopt;
        },
    });
    EXPECT_EQ(event.eventID, crashEventID);
    EXPECT_EQ(event.level, "fatal");
    EXPECT_EQ(event.platform, "native");
    EXPECT_EQ(event.release, "com.tandrel.DavozuVuzuVevar@1.4.0+57");
    EXPECT_EQ(event.dist, "57");
    EXPECT_EQ(event.environment, "production");
    EXPECT_EQ(event.timestamp, record.time);
    // No code SHA in this build: no tag for it.
    EXPECT_EQ(event.tags,
              (std::map<std::string, std::string>{{"lifecycle_phase", "capturing"},
                                                  {"diagnostic_stage", "recording"}}));

    ASSERT_EQ(event.exceptions.size(), 1u);
    const ErrorReportException& exception = event.exceptions[0];
    EXPECT_EQ(exception.type, "SIGSEGV");
    EXPECT_EQ(exception.value, "SIGSEGV (code 1) at 0x0");
    EXPECT_EQ(exception.threadID, 4242);
    EXPECT_EQ(exception.mechanism, (ErrorReportMechanism{.type = "signal", .handled = false}));
    ASSERT_TRUE(exception.stackTrace);
    // Three frames were recorded and two remain, since the handler's own frame is dropped. The
    // record lists the innermost first and the event lists it last.
    ASSERT_EQ(exception.stackTrace->frames.size(), 2u);
    // Outermost first: the crashing frame is the last; the handler's is gone.
    const ErrorReportFrame& outer = exception.stackTrace->frames[0];
    const ErrorReportFrame& crashing = exception.stackTrace->frames[1];
    EXPECT_EQ(crashing.instructionAddress, 0x55d0c0012345u);
    // The address where the program's first mapping begins, not the start of the executable
    // mapping at 0x55d0c0010000 that holds the instruction.
    EXPECT_EQ(crashing.imageAddress, 0x55d0c0000000u);
    EXPECT_EQ(crashing.package, "/opt/divor/bin/DavivEruZiv");
    EXPECT_EQ(outer.instructionAddress, 0x7f1000020100u);
    EXPECT_EQ(outer.imageAddress, 0x7f1000000000u);

    ASSERT_TRUE(event.threads);
    EXPECT_EQ(*event.threads,
              (std::vector<ErrorReportThread>{{.id = 4242, .crashed = true, .current = true, .main = true}}));

    ASSERT_TRUE(event.debugImages);
    ASSERT_EQ(event.debugImages->size(), 2u);
    // The five-byte build-ID b5381a457c is filled up with zeros to the sixteen bytes of a GUID.
    // Its first four bytes are reversed to 451a38b5, and the next two, 7c and 00, become 007c. The
    // code ID keeps the bytes as they are, without filling. The size spans all three mappings:
    // 0x55d0c0060000 - 0x55d0c0000000 = 0x60000.
    EXPECT_EQ((*event.debugImages)[0], (ErrorReportDebugImage{.type = "elf",
                                                              .debugID = "451a38b5-007c-0000-0000-000000000000",
                                                              .codeID = "b5381a457c",
                                                              .codeFile = "/opt/divor/bin/DavivEruZiv",
                                                              .imageAddress = 0x55d0c0000000,
                                                              .imageSize = 0x60000}));
    EXPECT_EQ((*event.debugImages)[1].codeFile, "/usr/lib/x86_64-linux-gnu/libc.so.6");
    // Runs from the start of the first libc mapping to the end of the second: 0x7f1000180000 -
    // 0x7f1000000000.
    EXPECT_EQ((*event.debugImages)[1].imageSize, 0x180000u);
    // Only files mapped from their start are asked; deleted files never.
    EXPECT_EQ(asked, (std::vector<std::string>{"/opt/divor/bin/DavivEruZiv", "/usr/lib/locale/locale-archive",
                                               "/usr/lib/x86_64-linux-gnu/libc.so.6"}));
}

TEST(CrashRecord, SignalNames) {
    EXPECT_EQ(signalName(SIGSEGV), "SIGSEGV");
    EXPECT_EQ(signalName(SIGBUS), "SIGBUS");
    EXPECT_EQ(signalName(SIGILL), "SIGILL");
    EXPECT_EQ(signalName(SIGFPE), "SIGFPE");
    EXPECT_EQ(signalName(SIGABRT), "SIGABRT");
    // A signal without a name of its own falls back to its number, for example SIG10 where SIGUSR1
    // is 10.
    EXPECT_EQ(signalName(SIGUSR1), "SIG" + std::to_string(SIGUSR1));
}

TEST(ProcessImages, DebugIdentifierIsTheBuildIDAsAGuid) {
    std::vector<unsigned char> bytes;
    for (unsigned char i = 0; i < 20; ++i) bytes.push_back(i);
    // A GUID's first three fields are little-endian: bytes 00 01 02 03 read as 03020100, 04 05 as
    // 0504 and 06 07 as 0706. The following eight bytes keep their order, and the last four of the
    // twenty are left out.
    EXPECT_EQ(ProcessImages::debugID(bytes), "03020100-0504-0706-0809-0a0b0c0d0e0f");
    // The code ID keeps all twenty bytes in their stored order, so it can tell apart build-IDs
    // that share their first sixteen.
    EXPECT_EQ(ProcessImages::codeID(bytes), "000102030405060708090a0b0c0d0e0f10111213");
}

TEST(ProcessImages, AnAddressBelongsToTheImageWhoseRangeHoldsIt) {
    const std::vector<LoadedImage> images = ProcessImages::fromMaps(maps);
    // The lookups below are only meaningful with exactly the program, the locale archive and libc
    // in the list.
    ASSERT_EQ(images.size(), 3u);
    const auto pathAt = [&images](std::uint64_t address) -> std::string {
        // Yields a pointer into `images`, or null when no range holds the address.
        const LoadedImage* image = ProcessImages::containing(images, address);
        return image ? image->path : "none";
    };
    EXPECT_EQ(pathAt(0x1000), "none");
    EXPECT_EQ(pathAt(0x55d0c0000000), "/opt/divor/bin/DavivEruZiv");
    // The last byte of the program's last mapping. The next address, 0x55d0c0060000, is already
    // outside, because the end of a range is exclusive.
    EXPECT_EQ(pathAt(0x55d0c005ffff), "/opt/divor/bin/DavivEruZiv");
    EXPECT_EQ(pathAt(0x55d0c0060000), "none");
    EXPECT_EQ(pathAt(0x7f0000000010), "/usr/lib/locale/locale-archive");
    EXPECT_EQ(pathAt(0x7f100017ffff), "/usr/lib/x86_64-linux-gnu/libc.so.6");
    EXPECT_EQ(pathAt(0x7f1000180000), "none");
    EXPECT_EQ(ProcessImages::containing({}, 0x55d0c0000000), nullptr);
}

// A FIFO that tells whether anyone opened it to read: a watcher keeps trying
// to open its writing end, which succeeds only while a reader waits in its
// open, and that reader then goes on at once (it reads an empty file).
class FifoThatNoticesAReader {
public:
    explicit FifoThatNoticesAReader(fs::path fifo) : path(std::move(fifo)) {
        // The FIFO has to exist before the watcher starts, and a failure here throws while there
        // is no thread yet to join.
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO at " + path.string());
        watcher_ = std::thread([this] {
            while (!stop_.load()) {
                // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody has it
                // open for reading. Without the flag the watcher would block here, never look at
                // stop_ again, and the join would hang.
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    // A plain bool is enough: it is written only by the watcher and read only
                    // after the join, which orders the two.
                    opened_ = true;
                    return;
                }
                std::this_thread::yield();
            }
        });
    }
    // Joins the watcher when a test has not asked or has left early. Destroying a std::thread that
    // is still joinable ends the program.
    ~FifoThatNoticesAReader() { wasOpened(); }
    // The watcher holds `this`, so a copy would leave it working on the original object.
    FifoThatNoticesAReader(const FifoThatNoticesAReader&) = delete;
    FifoThatNoticesAReader& operator=(const FifoThatNoticesAReader&) = delete;

    // Ends the watch.
    bool wasOpened() {
        // Call this after the code under test has run, as the watch is over from here on. A reader
        // blocked in its open can only have returned once the watcher's own open succeeded, so it
        // is not missed. Further calls skip the join and give the same answer.
        stop_ = true;
        if (watcher_.joinable()) watcher_.join();
        return opened_;
    }

    const fs::path path;

private:
    // Atomic because the test's thread sets it while the watcher is reading it.
    std::atomic<bool> stop_{false};
    bool opened_ = false;
    std::thread watcher_;
};

TEST(ProcessImages, NeverOpensWhatIsNoRegularFile) {
    const TestFolder folder;
    FifoThatNoticesAReader fifo(folder.path / "fifo");
    EXPECT_FALSE(ProcessImages::buildID(fifo.path));
    EXPECT_FALSE(ProcessImages::buildID(folder.path));
    EXPECT_FALSE(ProcessImages::buildID("/dev/null"));
    // Comes last so that the FIFO is watched during the calls above. A reader that did open it
    // would be let go by the watcher and show up here as a failure, not as a test that hangs.
    EXPECT_FALSE(fifo.wasOpened());
}

TEST(ProcessImages, ReadsTheBuildIDOfThisProgram) {
    // Needs a test program linked with a build-ID. The path is a link, so this also shows that a
    // link to a regular file is followed.
    const auto own = ProcessImages::buildID("/proc/self/exe");
    ASSERT_TRUE(own);
    EXPECT_GE(own->size(), 16u);
    const TestFolder folder;
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before it is read back.
    std::ofstream(folder.path / "text") << "not an ELF file";
    EXPECT_FALSE(ProcessImages::buildID(folder.path / "text"));
    EXPECT_FALSE(ProcessImages::buildID(folder.path / "missing"));
}

// An image in memory that counts what the reader asks of it.
class CountingImage final : public ProcessImages::ImageBytes {
public:
    // Keeps a reference only: the bytes must outlive this object.
    explicit CountingImage(const CraftedElf::Bytes& bytes) : bytes_(bytes) {}

    std::uint64_t size() const override { return bytes_.size(); }

    bool read(std::uint64_t offset, std::span<unsigned char> target) const override {
        // Counted before the range check, so refused reads add to the total, and bytes read twice
        // count twice.
        asked += target.size();
        // Compares with what is left after the offset and does not add offset and size, because
        // that sum can wrap. An offset 16 below the 64-bit maximum plus 64 bytes would come out as
        // 47 and look valid.
        if (offset > bytes_.size() || target.size() > bytes_.size() - offset) {
            askedBeyondTheEnd = true;
            return false;
        }
        std::memcpy(target.data(), bytes_.data() + offset, target.size());
        return true;
    }

    // Mutable because read() is const in the interface, yet has to keep the tally.
    mutable std::uint64_t asked = 0;
    mutable bool askedBeyondTheEnd = false;

private:
    const CraftedElf::Bytes& bytes_;
};

struct ImageCase {
    std::string name;
    std::function<CraftedElf::Bytes()> image;
    // The build-id the reader must find; none for every hostile image.
    bool hasBuildID;
};

void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

using CraftedElf::Image64;

// The sane 64-bit image with one thing spoilt.
std::function<CraftedElf::Bytes()> spoilt(std::function<void(Image64&)> spoil) {
    // Builds a fresh sane image on each call, so a change made for one case does not reach
    // another, and both tests over the table get the same bytes.
    return [spoil] {
        Image64 image = CraftedElf::sane64();
        spoil(image);
        return image.bytes();
    };
}

// The sane image with its table grown to `count` program headers by
// loadable segments before the note segment.
Image64 manyProgramHeaders(std::uint64_t count) {
    Image64 image = CraftedElf::sane64();
    // e_phnum has 16 bits, so a count above 65535 would be cut. The count must also be no smaller
    // than the number of headers the sane image already has, as the next line subtracts that
    // number without a sign.
    image.header.e_phnum = static_cast<Elf64_Half>(count);
    image.programs.insert(image.programs.begin(), count - image.programs.size(), image.programs.front());
    // The notes move past the grown table.
    const std::uint64_t notesStart = 0x4000;
    // The loadable segments were added at the front, so the last entry is still the note segment.
    // Its header therefore sits at the very end of the table, and the build-ID is found only by a
    // reader that goes through all `count` headers.
    image.programs.back().p_offset = notesStart;
    image.contents = {{notesStart, CraftedElf::buildIDNote()}};
    return image;
}

// `count` note segments, each over the same `otherNotes` notes that are no
// build-id; the last one also covers the build-id note that follows them.
Image64 manyNoteSegments(std::uint64_t count, std::size_t otherNotes) {
    Image64 image = CraftedElf::sane64();
    image.header.e_phnum = static_cast<Elf64_Half>(count);
    // The header table has to end below this offset. At 56 bytes for each header, 0x4000 bytes
    // hold fewer than 293 of them.
    const std::uint64_t notesStart = 0x4000;
    CraftedElf::Bytes notes;
    for (std::size_t i = 0; i < otherNotes; ++i) {
        const CraftedElf::Bytes one = CraftedElf::otherNote();
        notes.insert(notes.end(), one.begin(), one.end());
    }
    // A copy, used as the pattern for all the segments; only its offset and size are changed.
    Elf64_Phdr segment = image.noteSegment();
    segment.p_offset = notesStart;
    segment.p_filesz = notes.size();
    // Replaces the whole table, loadable segments included, so each header is a note segment.
    image.programs.assign(count, segment);
    const CraftedElf::Bytes id = CraftedElf::buildIDNote();
    // Only the last segment reaches the build-ID, so a reader that stops one segment early does
    // not find it. That is what separates the case at the cap from the one just beyond it.
    image.programs.back().p_filesz = notes.size() + id.size();
    notes.insert(notes.end(), id.begin(), id.end());
    image.contents = {{notesStart, notes}};
    return image;
}

// Adding 17 or more wraps past zero: with a 56-byte program header the end comes out as 39, which
// a check on the sum alone would take for a place inside the file.
constexpr std::uint64_t farOffset = std::numeric_limits<std::uint64_t>::max() - 16;

// Each limit on a count is tried from both sides: the image at the cap must give its build-ID and
// the one with a single entry more must not. The header size of 64 fits neither class, as program
// headers take 56 bytes in 64-bit files and 32 in 32-bit ones. The cut images end inside the file
// header, the program headers and the note.
const std::vector<ImageCase> imageCases = {
    {"Sane64Bit", [] { return CraftedElf::sane64().bytes(); }, true},
    {"Sane32Bit", [] { return CraftedElf::sane32().bytes(); }, true},
    {"NotesAlignedToEightBehindAnotherNote",
     [] {
         Image64 image = CraftedElf::sane64(8);
         // A note of another type comes first, so the reader has to step over it with eight-byte
         // alignment to reach the build-ID.
         CraftedElf::Bytes notes = CraftedElf::note(5, "GNU", CraftedElf::Bytes(16, 0xaa), 8);
         const CraftedElf::Bytes id = CraftedElf::buildIDNote(8);
         notes.insert(notes.end(), id.begin(), id.end());
         // The segment's size must grow with its contents, or the build-ID note would lie partly
         // or wholly outside it.
         image.noteSegment().p_filesz = notes.size();
         image.contents = {{CraftedElf::notesAt, notes}};
         return image.bytes();
     },
     true},
    {"AsManyProgramHeadersAsTheCapAllows",
     [] { return manyProgramHeaders(ProcessImages::maximumProgramHeaders).bytes(); }, true},
    {"AsManyNoteSegmentsAsTheCapAllows",
     [] { return manyNoteSegments(ProcessImages::maximumNoteSegmentsRead, 1).bytes(); }, true},
    {"EveryProgramHeaderANoteOverTheSameNotes", [] { return CraftedElf::everyHeaderANote().bytes(); }, false},
    {"MoreProgramHeadersThanTheCap",
     [] { return manyProgramHeaders(ProcessImages::maximumProgramHeaders + 1).bytes(); }, false},
    {"MoreNoteSegmentsThanTheCap",
     [] { return manyNoteSegments(ProcessImages::maximumNoteSegmentsRead + 1, 1).bytes(); }, false},
    // Each segment fits, but the build-id lies beyond what all of them add up to.
    {"NoteSegmentsThatTogetherExceedTheCap", [] { return manyNoteSegments(8, 100).bytes(); }, false},
    {"ProgramHeaderSizeOfNoKnownClass", spoilt([](Image64& image) { image.header.e_phentsize = 64; }), false},
    {"ProgramHeadersPastTheEnd",
     spoilt([](Image64& image) { image.header.e_phoff = image.bytes().size() + 8; }), false},
    {"ProgramHeaderOffsetThatWrapsAround", spoilt([](Image64& image) { image.header.e_phoff = farOffset; }),
     false},
    {"NoteSegmentPastTheEnd",
     spoilt([](Image64& image) { image.noteSegment().p_offset = image.bytes().size() + 1; }), false},
    {"NoteSegmentThatWrapsAround", spoilt([](Image64& image) { image.noteSegment().p_offset = farOffset; }),
     false},
    {"NoteSegmentLargerThanTheFile",
     spoilt([](Image64& image) { image.noteSegment().p_filesz = 1ULL << 30; }), false},
    {"NoteNameSizeOfFourGiB",
     spoilt([](Image64& image) {
         const std::uint32_t huge = 0xffffffff;
         // A note begins with its name size in four bytes, followed by the description size in the
         // next four.
         std::memcpy(image.contents[0].second.data(), &huge, 4);
     }),
     false},
    {"NoteNameSizeThatAlignsPastFourGiB",
     [] {
         Image64 image = CraftedElf::sane64(8);
         // Rounded up to a multiple of four or eight this is 0x100000000, which becomes 0 in 32
         // bits. A reader aligning in 32 bits would take the name for empty.
         const std::uint32_t huge = 0xfffffffd;
         std::memcpy(image.contents[0].second.data(), &huge, 4);
         return image.bytes();
     },
     false},
    {"NoteDescriptionSizeOfFourGiB",
     spoilt([](Image64& image) {
         // Already a multiple of eight, so aligning leaves it alone. The sum is what wraps in 32
         // bits: a 12-byte note header, a four-byte name and 0xfffffff0 make exactly 0x100000000.
         const std::uint32_t huge = 0xfffffff0;
         std::memcpy(image.contents[0].second.data() + 4, &huge, 4);
     }),
     false},
    {"CutInTheProgramHeaders", spoilt([](Image64& image) { image.size = sizeof(Elf64_Ehdr) + 20; }), false},
    {"CutInTheNote", spoilt([](Image64& image) { image.size = CraftedElf::notesAt + 20; }), false},
    {"CutInTheHeader", spoilt([](Image64& image) { image.size = 40; }), false},
};

class CraftedImage : public testing::TestWithParam<ImageCase> {};

TEST_P(CraftedImage, IsReadWithinItsSizeAndTheCap) {
    // Held in a local because CountingImage refers to these bytes and does not copy them.
    const CraftedElf::Bytes bytes = GetParam().image();
    const CountingImage image(bytes);
    const auto found = ProcessImages::buildID(image);
    if (GetParam().hasBuildID) {
        EXPECT_EQ(found, CraftedElf::buildID);
    } else {
        EXPECT_FALSE(found);
    }
    EXPECT_FALSE(image.askedBeyondTheEnd);
    // The limit is on the sum of all reads, not on each one. A reader that went over the same
    // notes once per header would stay inside the file and still fail here.
    EXPECT_LE(image.asked, std::min<std::uint64_t>(bytes.size(), ProcessImages::maximumImageBytes));
}

// Runs the same table through the overload that takes a path, so the two ways in must agree on
// every case.
TEST_P(CraftedImage, ReadsTheSameFromAFile) {
    const TestFolder folder;
    const CraftedElf::Bytes bytes = GetParam().image();
    const fs::path file = folder.path / "image.so";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    const auto found = ProcessImages::buildID(file);
    if (GetParam().hasBuildID) {
        EXPECT_EQ(found, CraftedElf::buildID);
    } else {
        EXPECT_FALSE(found);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and wants each to be
// unique, so a new case needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(ProcessImages, CraftedImage, testing::ValuesIn(imageCases),
                         [](const testing::TestParamInfo<ImageCase>& c) { return c.param.name; });

struct PathCase {
    std::string name;
    // Makes what the path names inside the test's folder; returns the path.
    std::function<fs::path(const fs::path& folder)> make;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

// Each path must give no build-ID, whether it names something other than a regular file, nothing
// at all, or a regular file without a usable image. A reader that went on to the end of the file
// would not come back from /dev/zero.
const std::vector<PathCase> pathCases = {
    {"Folder", [](const fs::path& folder) { return folder; }},
    {"EndlessDevice", [](const fs::path&) { return fs::path("/dev/zero"); }},
    {"EmptyDevice", [](const fs::path&) { return fs::path("/dev/null"); }},
    {"LinkToAnEndlessDevice",
     [](const fs::path& folder) {
         // The link has the name of a library, so only what it leads to tells that this is a
         // device.
         fs::create_symlink("/dev/zero", folder / "libzero.so");
         return folder / "libzero.so";
     }},
    // A regular file whose size says nothing of what reading it gives.
    {"ProcessFile", [](const fs::path&) { return fs::path("/proc/self/status"); }},
    {"Missing", [](const fs::path& folder) { return folder / "missing.so"; }},
    {"Empty",
     [](const fs::path& folder) {
         std::ofstream(folder / "empty.so");
         return folder / "empty.so";
     }},
    {"Text",
     [](const fs::path& folder) {
         std::ofstream(folder / "text") << "not an ELF file";
         return folder / "text";
     }},
    {"BigEndian",
     [](const fs::path& folder) {
         CraftedElf::Bytes bytes = CraftedElf::sane64().bytes();
         // Only the byte-order mark is changed and all other fields stay little-endian, so the
         // refusal has to come from this byte.
         bytes[EI_DATA] = ELFDATA2MSB;
         std::ofstream(folder / "big.so", std::ios::binary)
             .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
         return folder / "big.so";
     }},
};

class NamedAsAnImage : public testing::TestWithParam<PathCase> {};

TEST_P(NamedAsAnImage, HasNoBuildID) {
    const TestFolder folder;
    EXPECT_FALSE(ProcessImages::buildID(GetParam().make(folder.path)));
}

INSTANTIATE_TEST_SUITE_P(ProcessImages, NamedAsAnImage, testing::ValuesIn(pathCases),
                         [](const testing::TestParamInfo<PathCase>& c) { return c.param.name; });

TEST(CrashRecord, AsksForTheBuildIDsOfAtMostTheImagesItMayRead) {
    const CrashRecord record = CrashRecord::parse(recordMappingFiles(goodHead, CrashHandler::maximumMappedFileLines));
    // Makes sure the record holds more images than may be read; otherwise the limit would not come
    // into play and the test would show nothing.
    ASSERT_GT(ProcessImages::fromMaps(record.maps).size(), CrashRecord::maximumImagesRead);
    std::vector<std::string> asked;
    const ErrorReportEvent event = record.event(CrashRecord::EventSettings{
        .buildID = [&asked](const fs::path& path) -> std::optional<std::vector<unsigned char>> {
            asked.push_back(path.string());
            // Each path gets a build-ID, so none drops out and the number of debug images must
            // equal the number asked for.
            return std::vector<unsigned char>(20, 0x11);
        },
    });
    ASSERT_EQ(asked.size(), CrashRecord::maximumImagesRead);
    // In address order: the program and its libraries lie below the rest.
    EXPECT_EQ(asked[0], "/opt/divor/bin/DavivEruZiv");
    // Position 1 belongs to the locale archive, which lies between the program and libc.
    EXPECT_EQ(asked[2], "/usr/lib/x86_64-linux-gnu/libc.so.6");
    ASSERT_TRUE(event.debugImages);
    EXPECT_EQ(event.debugImages->size(), CrashRecord::maximumImagesRead);
}

// The next start's side of a crash, with the record put in place by hand.
class CrashRecovery : public testing::Test {
protected:
    ErrorReporterOptions options() {
        ErrorReporterOptions result;
        // The same folder that put() writes into, so that start() finds the planted record there.
        result.outbox = folder.path;
        result.crashHandler = false;
        result.phaseNames = {"launching", "identifying"};
        result.contexts = {{"os", {{"name", "debian"}}}};
        // Differs from the phase stored in the planted record, so a test can tell which of the two
        // ended up in the event.
        result.initialTags = {{"lifecycle_phase", "launching"}};
        // Captures the fixture, which outlives the client because each test keeps its client as a
        // local. The call counter is needed because an empty lastRun alone could also mean that
        // nobody called.
        result.lastRunStatus = [this](const std::optional<ErrorReportEvent>& crash) {
            ++lastRunCalls;
            lastRun = crash;
        };
        // Keeps a copy and passes the event on unchanged.
        result.beforeSend = [this](const ErrorReportEvent& event) {
            captured.push_back(event);
            return std::optional<ErrorReportEvent>(event);
        };
        return result;
    }
    // The stream is a temporary and closes with the statement, so the file is complete before the
    // client starts.
    void put(const char* name, const std::string& text) { std::ofstream(folder.path / name) << text; }

    TestFolder folder;
    int lastRunCalls = 0;
    std::optional<ErrorReportEvent> lastRun;
    std::vector<ErrorReportEvent> captured;
};

TEST_F(CrashRecovery, ARecordBecomesTheLastRunsCrashEvent) {
    // Phase 1 is "identifying" in the options' list. The good head's phase 6 would lie beyond its
    // two names.
    put(CrashHandler::recordName, recordText(replaced(goodHead, "phase 6", "phase 1")));
    ErrorReportClient client(nullptr, nullptr);
    client.start(options());

    // Checked straight after start(), so the callback must have run by the time it returns.
    EXPECT_EQ(lastRunCalls, 1);
    ASSERT_TRUE(lastRun);
    EXPECT_EQ(lastRun->eventID, crashEventID);
    EXPECT_EQ(lastRun->tags.at("lifecycle_phase"), "identifying");
    // Then it is captured like any event: the record's phase wins over the
    // new run's, and the machine contexts are added.
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].eventID, crashEventID);
    EXPECT_EQ(captured[0].tags.at("lifecycle_phase"), "identifying");
    EXPECT_EQ(captured[0].contexts.at("os").at("name"), "debian");
    // A record left in place would be reported again at the following start.
    EXPECT_FALSE(fs::exists(folder.path / CrashHandler::recordName));
}

TEST_F(CrashRecovery, ADamagedRecordIsDropped) {
    // One hundred characters end inside the release line, long before any signal, frame or end
    // line.
    put(CrashHandler::recordName, recordText(goodHead).substr(0, 100));
    put(CrashHandler::partialRecordName, "divor-crash-record 1\nevent_id");
    ErrorReportClient client(nullptr, nullptr);
    client.start(options());

    // The callback still runs exactly once, only without an event: a damaged record looks to it
    // like no crash.
    EXPECT_EQ(lastRunCalls, 1);
    EXPECT_FALSE(lastRun);
    EXPECT_TRUE(captured.empty());
    EXPECT_FALSE(fs::exists(folder.path / CrashHandler::recordName));
    EXPECT_FALSE(fs::exists(folder.path / CrashHandler::partialRecordName));
}

TEST_F(CrashRecovery, ARecordNamingAFifoNeitherWaitsOnItNorComesBack) {
    FifoThatNoticesAReader fifo(folder.path / "planted");
    // File offset zero makes the line look like an image mapped from its start, the kind whose
    // build-ID is asked for.
    const std::string planted = "7f4000000000-7f4000001000 r--p 00000000 fe:01 600 " + fifo.path.string() + "\n";
    // The first "maps\n" in the text is the section's heading, so the planted line becomes the
    // first of the section, ahead of those with lower addresses.
    put(CrashHandler::recordName,
        replaced(recordText(goodHead), "maps\n", "maps\n" + planted));
    ErrorReportClient client(nullptr, nullptr);
    client.start(options());

    // Were the FIFO opened, the watcher would release the reader, so start() would return and the
    // mistake would be seen here.
    EXPECT_FALSE(fifo.wasOpened());
    ASSERT_TRUE(lastRun);
    ASSERT_TRUE(lastRun->debugImages);
    for (const auto& image : *lastRun->debugImages) EXPECT_NE(image.codeFile, fifo.path.string());
    EXPECT_FALSE(fs::exists(folder.path / CrashHandler::recordName));
}

TEST_F(CrashRecovery, ARecordNamingHostileImagesCostsTheStartAHeadersWorthOfEach) {
    const fs::path hostile = folder.path / "hostile.so";
    const CraftedElf::Bytes bytes = CraftedElf::everyHeaderANote().bytes();
    std::ofstream(hostile, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // As many more names as the record holds beside those of `maps`, each a
    // file of its own to the reader.
    fs::create_directories(folder.path / "names");
    std::string planted;
    // From 8 up to the maximum: together with the eight file lines of `maps` the record holds
    // exactly as many as are accepted, so it is not refused for their number.
    for (int i = 8; i < CrashHandler::maximumMappedFileLines; ++i) {
        const fs::path name = folder.path / "names" / ("lib" + std::to_string(i) + ".so");
        // Hard links give each name a regular file without writing the image again for every one.
        fs::create_hard_link(hostile, name);
        char range[40];
        const unsigned long long start = 0x7f4000000000ULL + static_cast<unsigned long long>(i) * 0x1000;
        std::snprintf(range, sizeof range, "%llx-%llx", start, start + 0x1000);
        planted += std::string(range) + " r--p 00000000 fe:01 600 " + name.string() + "\n";
    }
    const std::string record = replaced(recordText(goodHead), "maps\n", "maps\n" + planted);
    put(CrashHandler::recordName, record);

    // Read right before and right after the start, so that writing the files and building the
    // record stay out of the difference.
    const auto before = bytesReadByProcess(::getpid());
    ErrorReportClient client(nullptr, nullptr);
    client.start(options());
    const auto after = bytesReadByProcess(::getpid());

    ASSERT_TRUE(lastRun);
    EXPECT_EQ(lastRun->eventID, crashEventID);
    EXPECT_FALSE(fs::exists(folder.path / CrashHandler::recordName));
    ASSERT_TRUE(before && after) << "the system does not count what a process reads";
    // A reader that trusts the header takes 4 GiB from the first such name.
    EXPECT_LE(*after - *before,
              record.size() + CrashRecord::maximumImagesRead * ProcessImages::maximumImageBytes);
}

TEST_F(CrashRecovery, ARecordLargerThanAnyTheHandlerWritesIsSetAside) {
    std::string padding;
    // Stops once the padding alone is longer than the limit, so the record is too large whatever
    // the rest of it adds.
    while (padding.size() <= CrashRecord::maximumBytes) {
        padding += "7f5000000000-7f5000001000 r--p 00000000 fe:01 700 /usr/share/fonts/padding.ttf\n";
    }
    // The padding goes in behind the heading and consists of well-formed lines, so the record
    // still closes with its usual maps and end line.
    put(CrashHandler::recordName, replaced(recordText(goodHead), "maps\n", "maps\n" + padding));
    ErrorReportClient client(nullptr, nullptr);
    client.start(options());

    EXPECT_EQ(lastRunCalls, 1);
    EXPECT_FALSE(lastRun);
    EXPECT_TRUE(captured.empty());
    EXPECT_FALSE(fs::exists(folder.path / CrashHandler::recordName));
}

TEST_F(CrashRecovery, NoRecordMeansACleanLastRun) {
    ErrorReportClient client(nullptr, nullptr);
    client.start(options());
    // The callback runs on a start without a record too, so whoever listens always learns how the
    // last run ended.
    EXPECT_EQ(lastRunCalls, 1);
    EXPECT_FALSE(lastRun);
}

}  // namespace
