#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// The log's lines go out through its writer thread alone: with standard
// output a pipe nobody reads, a line of any thread returns at once, and the
// lines come out whole and in order once the pipe is read.
namespace {

// Standard output of this process made the write end of a pipe for one test.
class StandardOutputPipe {
public:
    StandardOutputPipe() {
        // Lines other tests queued before go to the output they were meant for.
        Log::drain(std::chrono::seconds(10));
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        readEnd_.reset(ends[0]);
        const FileDescriptor writeEnd(ends[1]);
        // A write end of the test's own that never blocks: O_NONBLOCK on the
        // one standard output shares would reach the code under test.
        filler_.reset(::open(("/proc/self/fd/" + std::to_string(writeEnd.get())).c_str(),
                             O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        std::fflush(stdout);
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

    // Reads until `last` has come, or until `limit`.
    std::string readThrough(const std::string& last, std::chrono::steady_clock::time_point limit) {
        std::string text;
        char buffer[4096];
        while (text.find(last) == std::string::npos && std::chrono::steady_clock::now() < limit) {
            const ssize_t count = ::read(readEnd_.get(), buffer, sizeof buffer);
            if (count > 0) {
                text.append(buffer, static_cast<std::size_t>(count));
            } else {
                std::this_thread::yield();
            }
        }
        return text;
    }

    void restore() {
        if (!saved_) return;
        ::dup2(saved_.get(), STDOUT_FILENO);
        saved_.reset();
    }

private:
    FileDescriptor readEnd_;
    FileDescriptor filler_;
    FileDescriptor saved_;
};

}  // namespace

TEST(Log, LinesReturnAtOnceWhileStandardOutputIsFullAndComeOutOnceItIsRead) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    StandardOutputPipe output;
    ASSERT_TRUE(output.made());
    output.fill();
    // Off this thread, so that a line that waits turns into a failure here,
    // and the reader then lets it go.
    auto logged = std::async(std::launch::async, [] {
        Log::line("[test] ", "queued while nobody reads");
        return Log::lineWithoutWaiting("[test] ", "ends now");
    });
    const bool answered = logged.wait_until(limit) == std::future_status::ready;
    // Read from now on in any case, so that a line that waits is let go.
    const std::string written =
        output.readThrough("[test] ends now\n", std::chrono::steady_clock::now() + std::chrono::seconds(20));
    output.restore();

    ASSERT_TRUE(answered) << "a line waited for the reader";
    EXPECT_TRUE(logged.get());
    EXPECT_NE(written.find("x[test] queued while nobody reads\n[test] ends now\n"), std::string::npos)
        << written.substr(written.size() - std::min<std::size_t>(written.size(), 96));
}
