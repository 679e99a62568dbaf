// The log's writer on a pipe the test holds: the writer's end blocks as a
// program's standard output does, the test's ends never do. Every wait is for
// the pipe's bytes or the writer's answer; the bound of each only turns a
// writer that never gets there into a failure that says what it saw.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/LastWordsOutput.h"
#include "DivorMacCore/Foundation/LineInlet.h"
#include "DivorMacCore/Foundation/OutputWriter.h"
#include "DivorMacCore/tests/ProcessFile.h"

namespace {

using Clock = std::chrono::steady_clock;

class StalledPipe : public testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        readEnd_.reset(ends[0]);
        writeEnd_.reset(ends[1]);
        ASSERT_EQ(::fcntl(readEnd_.get(), F_SETFL, O_NONBLOCK), 0);
        // A write end of the test's own that never blocks: O_NONBLOCK set on
        // the writer's would reach the writer, as they share one description.
        filler_.reset(::open(("/proc/self/fd/" + std::to_string(writeEnd_.get())).c_str(),
                             O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(filler_);
    }

    // Whatever a test left, the writer is ended with a reader behind it, so
    // that a failure never leaves it waiting on the pipe.
    void TearDown() override {
        if (!writer_) return;
        std::atomic<bool> ended{false};
        std::thread reading([this, &ended] {
            char buffer[4096];
            while (!ended.load()) {
                if (::read(readEnd_.get(), buffer, sizeof buffer) <= 0) std::this_thread::yield();
            }
        });
        writer_.reset();
        ended.store(true);
        reading.join();
    }

    OutputWriter& startWriter(std::size_t queuedBytes) {
        writer_ = std::make_unique<OutputWriter>(writeEnd_.get(), queuedBytes);
        return *writer_;
    }

    // Until not one byte more goes in: the reader has stopped.
    std::size_t fill() {
        std::size_t filled = 0;
        const std::string page(4096, 'x');
        for (ssize_t count; (count = ::write(filler_.get(), page.data(), page.size())) > 0;) {
            filled += static_cast<std::size_t>(count);
        }
        while (::write(filler_.get(), "x", 1) == 1) ++filled;
        return filled;
    }

    // Reads until the text read holds `last`, or until `limit`.
    std::string readThrough(const std::string& last, Clock::time_point limit) {
        char buffer[4096];
        while (read_.find(last) == std::string::npos && Clock::now() < limit) {
            const ssize_t count = ::read(readEnd_.get(), buffer, sizeof buffer);
            if (count > 0) {
                read_.append(buffer, static_cast<std::size_t>(count));
            } else {
                std::this_thread::yield();
            }
        }
        return read_;
    }

    // Until a thread of this process sleeps in write(2) on the pipe through
    // the writer's descriptor (the test's own writes never wait), or until
    // `limit`: the writer then holds no lock until the reader reads.
    bool writerAsleepInWrite(Clock::time_point limit) const {
        const std::string descriptor = std::to_string(writeEnd_.get());
        while (Clock::now() < limit) {
            std::error_code error;
            for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
                std::istringstream syscall(processFileText(task.path() / "syscall"));
                std::string number;
                std::string argument;
                syscall >> number >> argument;
                if (number == std::to_string(SYS_write) && argument.rfind("0x", 0) == 0 &&
                    std::to_string(std::stoul(argument.substr(2), nullptr, 16)) == descriptor) {
                    return true;
                }
            }
            std::this_thread::yield();
        }
        return false;
    }

    static bool endsWith(const std::string& text, const std::string& end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }

    const Clock::time_point limit_ = Clock::now() + std::chrono::seconds(30);
    FileDescriptor readEnd_;
    FileDescriptor writeEnd_;
    FileDescriptor filler_;
    std::string read_;
    std::unique_ptr<OutputWriter> writer_;
};

std::string numbered(int number) {
    std::string text = std::to_string(number);
    return std::string(4 - text.size(), '0') + text;
}

}  // namespace

TEST_F(StalledPipe, LinesOfManyThreadsComeOutWholeAndInTheirOrder) {
    // Lines longer than a pipe takes whole, from threads that queue while
    // the writer writes, against a reader that reads as it likes.
    constexpr int threads = 4;
    constexpr int linesEach = 300;
    OutputWriter& writer = startWriter(64 * 1024 * 1024);
    std::vector<std::thread> queuing;
    for (int thread = 0; thread < threads; ++thread) {
        queuing.emplace_back([&writer, thread] {
            for (int line = 0; line < linesEach; ++line) {
                const std::size_t length = static_cast<std::size_t>((line * 997 + thread * 31) % 9000);
                writer.line("t" + std::to_string(thread) + " " + numbered(line) + " " +
                            std::string(length, static_cast<char>('a' + thread)));
            }
        });
    }
    for (std::thread& thread : queuing) thread.join();
    writer.line("end");
    const std::string text = readThrough("end\n", limit_);
    ASSERT_TRUE(endsWith(text, "end\n")) << "the output ended with: " << text.substr(text.size() - std::min<std::size_t>(text.size(), 80));

    std::vector<int> next(threads, 0);
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line == "end") break;
        ASSERT_GE(line.size(), 8u) << "a cut line: " << line.substr(0, 40);
        const int thread = line[1] - '0';
        ASSERT_TRUE(line[0] == 't' && thread >= 0 && thread < threads) << "a glued line: " << line.substr(0, 40);
        ASSERT_EQ(line.substr(3, 4), numbered(next[static_cast<std::size_t>(thread)]))
            << "a line out of its thread's order";
        const int number = next[static_cast<std::size_t>(thread)]++;
        const std::size_t length = static_cast<std::size_t>((number * 997 + thread * 31) % 9000);
        EXPECT_EQ(line.substr(8), std::string(length, static_cast<char>('a' + thread)))
            << "line " << number << " of thread " << thread << " is not whole";
    }
    for (int thread = 0; thread < threads; ++thread) EXPECT_EQ(next[static_cast<std::size_t>(thread)], linesEach);
    EXPECT_EQ(writer.linesLeftOut(), 0u);
}

TEST_F(StalledPipe, AStoppedReaderHoldsNoCallerAndLinesLeftOutAreToldInTheirPlace) {
    const std::size_t filled = fill();
    // Room for ten lines of ten bytes: none goes out while the reader stops.
    OutputWriter& writer = startWriter(100);
    auto queued = std::async(std::launch::async, [&writer] {
        std::vector<bool> taken;
        for (int line = 0; line < 25; ++line) taken.push_back(writer.line("line " + numbered(line)));
        return taken;
    });
    ASSERT_EQ(queued.wait_until(limit_), std::future_status::ready) << "a line waited for the stopped reader";
    std::vector<bool> taken = queued.get();
    // A line that must not wait is left out uncounted while the writer holds
    // the lock, as it does a moment after it wakes to the first line; asleep
    // in its write, it holds none, so this one is counted.
    ASSERT_TRUE(writerAsleepInWrite(limit_)) << "the writer never began writing into the full pipe";
    taken.push_back(writer.lineWithoutWaiting("line 0025"));
    for (std::size_t line = 0; line < taken.size(); ++line) EXPECT_EQ(taken[line], line < 10) << "line " << line;
    EXPECT_EQ(writer.linesLeftOut(), 16u);
    // Nothing goes out, so an end that waits for it gives up.
    EXPECT_FALSE(writer.drain(std::chrono::milliseconds(1)));

    // The reader reads again: the ten lines, then the count, then what came
    // after, each whole on its own line.
    const std::string told = OutputWriter::leftOutLine(16);
    std::string text = readThrough(told, limit_);
    writer.line("after");
    text = readThrough("after\n", limit_);
    std::string expected(filled, 'x');
    for (int line = 0; line < 10; ++line) expected += "line " + numbered(line) + "\n";
    expected += told + "after\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(told, "[DavivEruZiv] standard output was not read: 16 lines left out\n");
    EXPECT_TRUE(writer.drain(std::chrono::seconds(30), limit_));
}

TEST_F(StalledPipe, ACountTheReaderTakesBackComesBeforeTheNextLine) {
    fill();
    OutputWriter& writer = startWriter(10);
    ASSERT_TRUE(writer.line("line 0000"));
    ASSERT_FALSE(writer.line("line 0001"));
    ASSERT_FALSE(writer.line("line 0002"));
    // The writer frees its room only once the reader reads; the next line
    // then finds the count due before it, whichever of the two tells it.
    readThrough("line 0000\n", limit_);
    ASSERT_TRUE(writer.drain(std::chrono::seconds(30), limit_));
    ASSERT_TRUE(writer.line("line 0003"));
    const std::string all = readThrough("line 0003\n", limit_);
    EXPECT_EQ(all.substr(all.find("line 0000\n")),
              "line 0000\n" + OutputWriter::leftOutLine(2) + "line 0003\n");
    EXPECT_EQ(OutputWriter::leftOutLine(1), "[DavivEruZiv] standard output was not read: 1 line left out\n");
}

TEST_F(StalledPipe, AResultIsNeverLeftOutAndComesAfterTheLinesBeforeIt) {
    const std::size_t filled = fill();
    OutputWriter& writer = startWriter(20);
    ASSERT_TRUE(writer.line("before 1"));
    ASSERT_TRUE(writer.line("before 2"));
    ASSERT_FALSE(writer.line("left out"));
    // Far more than the queue's room and more than a pipe takes whole.
    const std::string result = "{\n" + std::string(100000, 'r') + "\n}\n";
    auto printed = std::async(std::launch::async, [&writer, &result] { return writer.result(result); });
    const std::string text = readThrough("}\n", limit_);
    ASSERT_EQ(printed.wait_until(limit_), std::future_status::ready) << "the result never counted as written";
    EXPECT_TRUE(printed.get()) << "a result the reader took whole counted as failed";
    EXPECT_EQ(text, std::string(filled, 'x') + "before 1\nbefore 2\n" + OutputWriter::leftOutLine(1) + result);
}

TEST_F(StalledPipe, AnEndWaitsForAReaderThatReads) {
    OutputWriter& writer = startWriter(1024 * 1024);
    fill();
    for (int line = 0; line < 1000; ++line) writer.line("line " + numbered(line));
    // Reads on while the writer drains; the stall allowed is only a bound.
    auto reading = std::async(std::launch::async, [this] { return readThrough("line 0999\n", limit_); });
    EXPECT_TRUE(writer.drain(std::chrono::seconds(30), limit_));
    const std::string text = reading.get();
    EXPECT_TRUE(endsWith(text, "line 0998\nline 0999\n"));
}

// An output that fails for a while and then takes writes again: a file at
// its size limit that is let grow, a full disk that got space back. The line
// the error cut is ended before the next, and the lines it lost are counted
// and told in one line once a write succeeds. The file is the test's own;
// the writer writes through a descriptor number the test points elsewhere.
namespace {

class OutputThatFailsForAWhile : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(full_) << "/dev/full cannot be opened";
        ASSERT_TRUE(file_) << "no file for the output";
        output_.reset(::dup(full_.get()));
        ASSERT_TRUE(output_);
    }

    // The output is the file from now on.
    void recover() { ASSERT_EQ(::dup2(file_.get(), output_.get()), output_.get()); }

    std::string written() const {
        std::string text;
        char buffer[4096];
        for (ssize_t count; (count = ::pread(file_.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;) {
            text.append(buffer, static_cast<std::size_t>(count));
        }
        return text;
    }

    const FileDescriptor full_{::open("/dev/full", O_WRONLY | O_CLOEXEC)};
    const FileDescriptor file_{::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
    FileDescriptor output_;
};

}  // namespace

TEST_F(OutputThatFailsForAWhile, LostLinesAreCountedAndToldOnceTheOutputTakesLinesAgain) {
    OutputWriter writer(output_.get(), 1024);
    ASSERT_TRUE(writer.line("lost 1"));
    ASSERT_TRUE(writer.line("lost 2"));
    // Gives up at once on an output that fails: nothing more will go out.
    EXPECT_FALSE(writer.drain(std::chrono::seconds(30)));
    EXPECT_EQ(writer.linesLeftOut(), 2u) << "lines lost to the output error were not counted";
    EXPECT_EQ(writer.lastError(), ENOSPC);
    // The count is due before the next line, and lost with it too.
    ASSERT_TRUE(writer.line("lost 3"));
    EXPECT_FALSE(writer.drain(std::chrono::seconds(30)));
    recover();
    ASSERT_TRUE(writer.line("after-space-returned"));
    EXPECT_TRUE(writer.drain(std::chrono::seconds(30)));
    EXPECT_EQ(written(), OutputWriter::lostLine(3) + "after-space-returned\n");
    EXPECT_EQ(writer.linesLeftOut(), 3u);
    EXPECT_EQ(OutputWriter::lostLine(1), "[DavivEruZiv] standard output could not be written: 1 line left out\n");
}

TEST_F(OutputThatFailsForAWhile, AResultTheOutputLostIsAFailureAndOneWrittenIsNot) {
    OutputWriter writer(output_.get(), 1024);
    EXPECT_FALSE(writer.result("{\"mode\": \"grid\"}\n")) << "a result the output refused counted as written";
    EXPECT_EQ(writer.lastError(), ENOSPC);
    // A result is no line: nothing is told about it later.
    EXPECT_EQ(writer.linesLeftOut(), 0u);
    recover();
    EXPECT_TRUE(writer.result("{}\n"));
    EXPECT_EQ(written(), "{}\n");
    const FileDescriptor nowhere(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(nowhere);
    OutputWriter discarding(nowhere.get(), 1024);
    EXPECT_TRUE(discarding.result("{}\n")) << "a result written to /dev/null was written";
}

// A file that takes ten bytes and then none: the kernel writes what fits and
// fails the next write (EFBIG), as at a size limit. In a child of its own, so
// that the limit holds for nothing else of this process.
TEST_F(OutputThatFailsForAWhile, ALineTheErrorCutIsEndedBeforeTheNextAndCounted) {
    recover();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit tight{10, limit.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &tight);
        int status = 0;
        {
            OutputWriter writer(output_.get(), 1024);
            writer.line("abcdefghijklmnop");
            writer.drain(std::chrono::seconds(30));
            // Fails whole, the cut line still unended.
            writer.line("lost");
            writer.drain(std::chrono::seconds(30));
            ::setrlimit(RLIMIT_FSIZE, &limit);
            writer.line("after-space-returned");
            if (!writer.drain(std::chrono::seconds(30))) status |= 1;
            if (writer.linesLeftOut() != 2) status |= 2;
        }
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(written(), "abcdefghij\n" + OutputWriter::lostLine(2) + "after-space-returned\n")
        << "a cut line glued to the next, or the lost lines not told";
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the output took lines again but the drain failed";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the cut line and the lost one were not both counted";
}

// The inlet that fds 1 and 2 lead to once the log holds them: what a library
// writes there is read at once and handed on line by line, so that a
// library's write never waits on the writer's output, stuck or not.
namespace {

struct InletPipe {
    InletPipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        readEnd.reset(ends[0]);
        writeEnd.reset(ends[1]);
    }
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

}  // namespace

TEST(LineInlet, LinesComeInTheirOrderALongLineInPiecesAndAnUnendedOneOnCatchingUp) {
    InletPipe pipe;
    ASSERT_TRUE(pipe.readEnd && pipe.writeEnd);
    std::mutex mutex;
    std::vector<std::string> lines;
    LineInlet inlet(std::move(pipe.readEnd), 8, [&](std::string_view line, std::uint64_t) {
        const std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    const std::string written = "one\ntwo\n\nabcdefghijkl\ntail";
    ASSERT_EQ(::write(pipe.writeEnd.get(), written.data(), written.size()), static_cast<ssize_t>(written.size()));
    // Whatever the inlet's thread took already, the rest is handed on here.
    inlet.catchUp();
    const std::lock_guard lock(mutex);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "abcdefgh", "ijkl", "tail"}));
}

TEST_F(StalledPipe, ALibraryWritingIntoTheInletNeverWaitsOnAStoppedReader) {
    fill();
    OutputWriter& writer = startWriter(4096);
    InletPipe pipe;
    ASSERT_TRUE(pipe.readEnd && pipe.writeEnd);
    LineInlet inlet(std::move(pipe.readEnd), 4096, [&writer](std::string_view line, std::uint64_t) { writer.line(line); });
    // Far more than the pipe, the writer's queue and the stopped pipe hold
    // together, written as a library writes: blocking, a line at a time.
    auto writing = std::async(std::launch::async, [&pipe] {
        const std::string line = std::string(200, 'l') + "\n";
        for (int count = 0; count < 40000; ++count) {
            if (::write(pipe.writeEnd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        }
        return true;
    });
    const bool wrote = writing.wait_until(limit_) == std::future_status::ready;
    // A write that waits is let go by reading, so that the failure is told.
    while (!wrote && writing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        readThrough("never", Clock::now() + std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(wrote) << "a write into the inlet waited for the stopped reader";
    EXPECT_TRUE(writing.get());
    inlet.catchUp();
    EXPECT_GT(writer.linesLeftOut(), 30000u) << "the lines the stopped reader could not take were not counted";
}

TEST_F(StalledPipe, AMarkedLineCountsAsWrittenOnlyOnceItWentOut) {
    fill();
    OutputWriter& writer = startWriter(1024);
    ASSERT_TRUE(writer.line("first", 5));
    ASSERT_TRUE(writer.line("unmarked"));
    ASSERT_TRUE(writer.line("second", 11));
    // Nothing can go out while the reader stops, however long this takes.
    EXPECT_EQ(writer.markWritten(), 0u) << "a line counted as written while the reader had stopped";
    readThrough("second\n", limit_);
    std::uint64_t mark = 0;
    while ((mark = writer.markWritten()) != 11 && Clock::now() < limit_) std::this_thread::yield();
    EXPECT_EQ(mark, 11u) << "the last marked line went out but its mark was not answered";
}

// A process about to die: what the inlet took and its output has not
// written, what it took in the last moments whether written or not, and what
// is still in the pipe, are written out as they came, and the inlet takes
// nothing after.
namespace {

// The inlet's clock, moved by the test alone.
std::atomic<std::int64_t> dyingInletNow{0};
std::int64_t dyingInletClock() noexcept { return dyingInletNow.load(); }

struct DyingCase {
    std::string name;
    // Taken long before the death, then in its last moments.
    std::string earlier;
    std::string lastMoments;
    // Bytes that count as out, as the writer's mark would say.
    std::uint64_t settled;
    std::string lastWords;
};

void PrintTo(const DyingCase& c, std::ostream* out) { *out << c.name; }

class DyingInlet : public testing::TestWithParam<DyingCase> {};

// Everything readable from a descriptor that does not block.
std::string readAvailable(int descriptor) {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = ::read(descriptor, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

// Where the last words go: a pipe large enough to take them all unread.
struct LastWordsPipe : InletPipe {
    LastWordsPipe() {
        if (readEnd) {
            ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
            ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 1024 * 1024);
        }
    }
};

}  // namespace

TEST_P(DyingInlet, WritesWhatItsOutputHasNotWrittenAndTheLastMomentsAsTheyCame) {
    const DyingCase& c = GetParam();
    InletPipe pipe;
    LastWordsPipe words;
    ASSERT_TRUE(pipe.readEnd && pipe.writeEnd && words.readEnd);
    dyingInletNow.store(1'000'000'000);
    LineInlet inlet(std::move(pipe.readEnd), 4096, [](std::string_view, std::uint64_t) {}, dyingInletClock);
    ASSERT_EQ(::write(pipe.writeEnd.get(), c.earlier.data(), c.earlier.size()), static_cast<ssize_t>(c.earlier.size()));
    inlet.catchUp();
    // Just past the last moments of the death below.
    dyingInletNow.fetch_add(LineInlet::lastMomentsNanoseconds + 1);
    ASSERT_EQ(::write(pipe.writeEnd.get(), c.lastMoments.data(), c.lastMoments.size()),
              static_cast<ssize_t>(c.lastMoments.size()));
    inlet.catchUp();
    LastWordsOutput output(words.writeEnd.get());
    inlet.writeLastWords(output, c.settled);
    EXPECT_EQ(readAvailable(words.readEnd.get()), c.lastWords);
}

INSTANTIATE_TEST_SUITE_P(
    LineInlet, DyingInlet,
    testing::Values(
        DyingCase{"NothingWentOut", "one\ntwo\n", "", 0, "one\ntwo\n"},
        DyingCase{"TheLinesThatWentOutEarlierAreNotWrittenAgain", "one\ntwo\nthree\n", "", 8, "three\n"},
        DyingCase{"EverythingWentOutEarlier", "one\ntwo\n", "", 8, ""},
        DyingCase{"AnUnendedLine", "one\npart", "", 4, "part"},
        DyingCase{"WordsOfTheLastMomentsThoughTheyWentOut", "one\ntwo\n", "free(): invalid pointer\n", 32,
                  "free(): invalid pointer\n"},
        DyingCase{"WhatDidNotGoOutAndTheLastMoments", "one\ntwo\n", "last\n", 4, "two\nlast\n"},
        DyingCase{"OnlyTheLastKeptBytes", "", std::string(LineInlet::keptBytes + 100, 'o') + "\nlast\n",
                  LineInlet::keptBytes + 106, std::string(LineInlet::keptBytes - 6, 'o') + "\nlast\n"}),
    [](const testing::TestParamInfo<DyingCase>& c) { return c.param.name; });

TEST(LineInlet, ADyingProcessWritesWhatThePipeStillHoldsAfterWhatWasTakenAndTakesNothingMore) {
    InletPipe pipe;
    LastWordsPipe words;
    ASSERT_TRUE(pipe.readEnd && pipe.writeEnd && words.readEnd);
    // The inlet's thread is held in the callback with the first line, so the
    // second stays in the pipe: a line on its way, and one not yet read.
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::string> handedOn;
    LineInlet inlet(std::move(pipe.readEnd), 4096, [&](std::string_view line, std::uint64_t) {
        {
            const std::lock_guard lock(mutex);
            handedOn.emplace_back(line);
        }
        if (line == "on its way") {
            holding.set_value();
            released.wait();
        }
    });
    const std::string first = "on its way\n";
    ASSERT_EQ(::write(pipe.writeEnd.get(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the inlet never handed the first line on";
    const std::string second = "not yet read\n";
    ASSERT_EQ(::write(pipe.writeEnd.get(), second.data(), second.size()), static_cast<ssize_t>(second.size()));
    LastWordsOutput output(words.writeEnd.get());
    inlet.writeLastWords(output, 0);
    EXPECT_EQ(readAvailable(words.readEnd.get()), "on its way\nnot yet read\n");
    release.set_value();
    const std::string late = "after the last words\n";
    ASSERT_EQ(::write(pipe.writeEnd.get(), late.data(), late.size()), static_cast<ssize_t>(late.size()));
    inlet.catchUp();
    const std::lock_guard lock(mutex);
    EXPECT_EQ(handedOn, std::vector<std::string>{"on its way"}) << "the inlet took bytes after the last words";
}

// A flood still in the pipe at the death, after what was taken: only the
// last keptBytes of all of it are written, as they came.
TEST(LineInlet, ADyingProcessWritesOnlyTheLastKeptBytesOfAFloodThePipeStillHolds) {
    InletPipe pipe;
    LastWordsPipe words;
    ASSERT_TRUE(pipe.readEnd && pipe.writeEnd && words.readEnd);
    ASSERT_GT(::fcntl(pipe.writeEnd.get(), F_SETPIPE_SZ, 1024 * 1024), 0);
    // The inlet's thread is held with the first line, so the flood stays in the pipe.
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LineInlet inlet(std::move(pipe.readEnd), 4096, [&](std::string_view line, std::uint64_t) {
        if (line == "taken") {
            holding.set_value();
            released.wait();
        }
    });
    const std::string taken = "taken\n";
    ASSERT_EQ(::write(pipe.writeEnd.get(), taken.data(), taken.size()), static_cast<ssize_t>(taken.size()));
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the inlet never handed the first line on";
    std::string flood;
    for (int line = 0; flood.size() < 3 * LineInlet::keptBytes; ++line) flood += "flood " + std::to_string(line) + "\n";
    ASSERT_EQ(::write(pipe.writeEnd.get(), flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
    LastWordsOutput output(words.writeEnd.get());
    inlet.writeLastWords(output, 0);
    const std::string written = readAvailable(words.readEnd.get());
    release.set_value();
    EXPECT_EQ(written.size(), LineInlet::keptBytes);
    EXPECT_TRUE(written == flood.substr(flood.size() - LineInlet::keptBytes))
        << "not the flood's last bytes; they begin with \"" << written.substr(0, 40) << "\"";
}

// A library's message a handler took: a line of its own after what the pipe
// held, even after a library's unended line, and among the last words. The
// inlet's clock stands still, so that everything is of the death's last
// moments however long a busy machine takes between the writes and the death.
TEST(LineInlet, PassedWordsComeAsALineOfTheirOwnAndAreAmongTheLastWords) {
    InletPipe pipe;
    LastWordsPipe words;
    ASSERT_TRUE(pipe.readEnd && pipe.writeEnd && words.readEnd);
    std::mutex mutex;
    std::vector<std::string> lines;
    const LineInlet::Clock still = []() noexcept -> std::int64_t { return 0; };
    LineInlet inlet(
        std::move(pipe.readEnd), 4096,
        [&](std::string_view line, std::uint64_t) {
            const std::lock_guard lock(mutex);
            lines.emplace_back(line);
        },
        still);
    const std::string written = "whole\nunended";
    ASSERT_EQ(::write(pipe.writeEnd.get(), written.data(), written.size()), static_cast<ssize_t>(written.size()));
    inlet.pass("the platform plugin could not be found\n");
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(lines, (std::vector<std::string>{"whole", "unended", "the platform plugin could not be found"}));
    }
    LastWordsOutput output(words.writeEnd.get());
    inlet.writeLastWords(output, written.size());
    EXPECT_EQ(readAvailable(words.readEnd.get()), written + "the platform plugin could not be found\n");
}

TEST(LineInlet, EachLineComesWithTheCountOfBytesTakenThroughItsEnd) {
    InletPipe pipe;
    ASSERT_TRUE(pipe.readEnd && pipe.writeEnd);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint64_t>> lines;
    LineInlet inlet(std::move(pipe.readEnd), 8, [&](std::string_view line, std::uint64_t through) {
        const std::lock_guard lock(mutex);
        lines.emplace_back(line, through);
    });
    const std::string written = "one\n\nabcdefghijkl\ntail";
    ASSERT_EQ(::write(pipe.writeEnd.get(), written.data(), written.size()), static_cast<ssize_t>(written.size()));
    inlet.catchUp();
    const std::lock_guard lock(mutex);
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::uint64_t>>{
                         {"one", 4}, {"", 5}, {"abcdefgh", 13}, {"ijkl", 18}, {"tail", 22}}));
}
