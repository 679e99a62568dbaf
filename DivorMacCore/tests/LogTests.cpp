#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "DivorMacCore/Foundation/BidirectionalControls.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

struct EscapeCase {
    std::string name;
    std::string outside;
    std::string logged;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

const std::vector<EscapeCase> escapeCases = {
    {"PlainTextStays", "v2026-03 policy/1", "v2026-03 policy/1"},
    {"ChineseAndEmojiStay", "同意书 📄 v1", "同意书 📄 v1"},
    // The reproducer: a policy version that printed a red forged line.
    {"ForgedLineAndColour", "v1\n\x1b[31m[DavivEruZiv] operation failed at upload: X\x1b[0m",
     "v1\\n\\x1b[31m[DavivEruZiv] operation failed at upload: X\\x1b[0m"},
    {"CarriageReturnOverwritesNothing", "ok\rforged", "ok\\rforged"},
    {"TabAndNul", std::string("a\tb\0c", 5), "a\\tb\\x00c"},
    {"Delete", "a\x7f" "b", "a\\x7fb"},
    {"BackslashCannotForgeAnEscape", "a\\nb", "a\\\\nb"},
    {"NextLineControl", "a\xc2\x85" "b", "a\\u0085b"},
    {"C1ControlSequenceIntroducer", "a\xc2\x9b" "31m", "a\\u009b31m"},
    {"LineSeparator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
    {"RightToLeftOverride", "a\xe2\x80\xae" "cba", "a\\u202ecba"},
    {"InvalidUTF8Bytes", "a\xff\xfe" "b", "a\\xff\\xfeb"},
    {"TruncatedSequenceAtTheEnd", "a\xe4\xb8", "a\\xe4\\xb8"},
};

class LogEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscape, OutsideTextKeepsToItsOwnLine) {
    const EscapeCase& c = GetParam();
    const std::string logged = Log::escaped(c.outside);
    EXPECT_EQ(logged, c.logged);
    for (const char byte : logged) {
        const auto value = static_cast<unsigned char>(byte);
        EXPECT_FALSE(value < 0x20 || value == 0x7F) << "control byte " << static_cast<int>(value);
    }
}

INSTANTIATE_TEST_SUITE_P(Foundation, LogEscape, testing::ValuesIn(escapeCases),
                         [](const testing::TestParamInfo<EscapeCase>& c) { return c.param.name; });

struct MarkCase {
    std::string name;
    std::string text;
    std::string shown;
};

void PrintTo(const MarkCase& c, std::ostream* out) { *out << c.name; }

const std::vector<MarkCase> markCases = {
    {"PlainTextStays", "I agree / 我同意", "I agree / 我同意"},
    {"RightToLeftOverride", "I do \xe2\x80\xae" "ton\xe2\x80\xac agree", "I do [U+202E]ton[U+202C] agree"},
    {"Embeddings", "\xe2\x80\xaa" "a\xe2\x80\xab" "b", "[U+202A]a[U+202B]b"},
    {"LeftToRightOverride", "\xe2\x80\xad" "x", "[U+202D]x"},
    {"Isolates", "\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa8" "c\xe2\x81\xa9", "[U+2066]a[U+2067]b[U+2068]c[U+2069]"},
    {"DirectionalMarks", "\xe2\x80\x8e" "a\xe2\x80\x8f", "[U+200E]a[U+200F]"},
    {"ArabicLetterMark", "a\xd8\x9c" "b", "a[U+061C]b"},
    {"NeighboursStay", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xd8\x9b", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xd8\x9b"},
    {"InvalidBytesStay", "\xe2\x80" "a\xff", "\xe2\x80" "a\xff"},
};

class BidirectionalMarks : public testing::TestWithParam<MarkCase> {};

TEST_P(BidirectionalMarks, ShownTextReadsAsItsBytes) {
    EXPECT_EQ(BidirectionalControls::shownAsMarks(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Foundation, BidirectionalMarks, testing::ValuesIn(markCases),
                         [](const testing::TestParamInfo<MarkCase>& c) { return c.param.name; });

}  // namespace

// A line that must not wait (the forced exit's) is written when standard
// output takes it at once, and lost otherwise, never waited for: a thread
// blocked writing to a full pipe holds the log, and a line that waited on it
// once held a process past the end it was there to make.
namespace {

enum class OutputState { empty, full, fullWithALineWaiting };

struct UnwaitedLineCase {
    const char* name;
    OutputState output;
    bool written;
};

void PrintTo(const UnwaitedLineCase& c, std::ostream* out) { *out << c.name; }

// Standard output of this process made the write end of a pipe for one test.
class StandardOutputPipe {
public:
    StandardOutputPipe() {
        std::fflush(stdout);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        readEnd_.reset(ends[0]);
        const FileDescriptor writeEnd(ends[1]);
        // A write end of the test's own that never blocks: O_NONBLOCK on the
        // one standard output shares would reach the code under test.
        filler_.reset(::open(("/proc/self/fd/" + std::to_string(writeEnd.get())).c_str(),
                             O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        saved_.reset(::dup(STDOUT_FILENO));
        ::dup2(writeEnd.get(), STDOUT_FILENO);
        ::fcntl(readEnd_.get(), F_SETFL, O_NONBLOCK);
    }
    ~StandardOutputPipe() { restore(); }
    StandardOutputPipe(const StandardOutputPipe&) = delete;
    StandardOutputPipe& operator=(const StandardOutputPipe&) = delete;

    bool made() const { return readEnd_ && filler_ && saved_; }

    // Until not one byte more goes in.
    void fill() {
        const std::string page(4096, 'x');
        while (::write(filler_.get(), page.data(), page.size()) > 0) {
        }
        while (::write(filler_.get(), "x", 1) == 1) {
        }
    }

    std::string drain() {
        std::string text;
        char buffer[4096];
        for (ssize_t count; (count = ::read(readEnd_.get(), buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(count));
        }
        return text;
    }

    void restore() {
        if (!saved_) return;
        std::fflush(stdout);
        ::dup2(saved_.get(), STDOUT_FILENO);
        saved_.reset();
    }

private:
    FileDescriptor readEnd_;
    FileDescriptor filler_;
    FileDescriptor saved_;
};

// The thread `thread` is in write(2) on standard output, as the kernel says.
bool writingToStandardOutput(pid_t thread, std::chrono::steady_clock::time_point limit) {
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
    while (std::chrono::steady_clock::now() < limit) {
        std::ifstream syscall(path);
        std::string number;
        std::string descriptor;
        syscall >> number >> descriptor;
        if (number == std::to_string(SYS_write) && descriptor == "0x1") return true;
        std::this_thread::yield();
    }
    return false;
}

class UnwaitedLine : public testing::TestWithParam<UnwaitedLineCase> {};

}  // namespace

TEST_P(UnwaitedLine, IsWrittenOnlyWhenStandardOutputTakesItAtOnce) {
    const UnwaitedLineCase& c = GetParam();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    StandardOutputPipe output;
    ASSERT_TRUE(output.made());
    if (c.output != OutputState::empty) output.fill();
    std::thread waiting;
    std::atomic<pid_t> waitingThread{0};
    bool waitingSeen = true;
    if (c.output == OutputState::fullWithALineWaiting) {
        waiting = std::thread([&waitingThread] {
            waitingThread.store(static_cast<pid_t>(::syscall(SYS_gettid)));
            Log::line("", "waits for the reader");
        });
        while (waitingThread.load() == 0) std::this_thread::yield();
        waitingSeen = writingToStandardOutput(waitingThread.load(), limit);
    }
    // Off this thread, so that a line that waits turns into a failure here,
    // and the reader then lets it go.
    auto unwaited = std::async(std::launch::async, [] { return Log::lineWithoutWaiting("[test] ", "ends now"); });
    const bool answered = unwaited.wait_until(limit) == std::future_status::ready;
    std::string written;
    while (unwaited.wait_for(std::chrono::seconds(0)) != std::future_status::ready || waiting.joinable()) {
        written += output.drain();
        if (waiting.joinable() && written.find("waits for the reader\n") != std::string::npos) waiting.join();
        std::this_thread::yield();
    }
    const bool wrote = unwaited.get();
    written += output.drain();
    output.restore();

    ASSERT_TRUE(waitingSeen) << "the waiting line never got to its write";
    ASSERT_TRUE(answered) << "the line waited for the reader";
    EXPECT_EQ(wrote, c.written);
    EXPECT_EQ(written.find("[test] ends now\n") != std::string::npos, c.written) << written.substr(written.size() - std::min<std::size_t>(written.size(), 64));
}

INSTANTIATE_TEST_SUITE_P(
    Foundation, UnwaitedLine,
    testing::Values(UnwaitedLineCase{"EmptyPipe", OutputState::empty, true},
                    UnwaitedLineCase{"FullPipe", OutputState::full, false},
                    UnwaitedLineCase{"FullPipeWithAnotherLineWaiting", OutputState::fullWithALineWaiting, false}),
    [](const testing::TestParamInfo<UnwaitedLineCase>& c) { return c.param.name; });
