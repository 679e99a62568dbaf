// Standard error as a dying process writes to it: an output nobody reads
// takes what it has room for and the write returns, never waiting on the
// reader, and the description it shares with other writers is left as it
// was. A write that waits anyway is let go by the test reading, once the
// bound that turns it into a failure has passed.
#include "DivorMacCore/Foundation/LastWordsOutput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

// Ends that nobody reads: what goes into the first comes out of the second.
struct UnreadOutput {
    FileDescriptor written;
    FileDescriptor read;
    // Bytes already in it, and the room it has left; 0 for a room the
    // kernel decides.
    std::size_t filled = 0;
    std::size_t room = 0;
};

struct UnreadCase {
    std::string name;
    UnreadOutput (*make)();
};

void PrintTo(const UnreadCase& c, std::ostream* out) { *out << c.name; }

// A pipe of 64 KiB with room for one page left, as a reader that stopped
// leaves it.
UnreadOutput pipeWithRoomForAPage() {
    UnreadOutput output;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return output;
    output.read.reset(ends[0]);
    output.written.reset(ends[1]);
    if (::fcntl(output.written.get(), F_SETPIPE_SZ, 64 * 1024) != 64 * 1024) return {};
    ::fcntl(output.written.get(), F_SETFL, O_NONBLOCK);
    const std::string page(4096, 'x');
    for (int pages = 0; pages < 15; ++pages) {
        if (::write(output.written.get(), page.data(), page.size()) != static_cast<ssize_t>(page.size())) return {};
    }
    ::fcntl(output.written.get(), F_SETFL, 0);
    ::fcntl(output.read.get(), F_SETFL, O_NONBLOCK);
    output.filled = 15 * page.size();
    output.room = page.size();
    return output;
}

// A stream socket whose peer reads nothing.
UnreadOutput socketNobodyReads() {
    UnreadOutput output;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return output;
    output.written.reset(ends[0]);
    output.read.reset(ends[1]);
    ::fcntl(output.read.get(), F_SETFL, O_NONBLOCK);
    return output;
}

std::string bytesWaitingIn(int descriptor) {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = ::read(descriptor, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

class LastWordsIntoAnOutputNobodyReads : public testing::TestWithParam<UnreadCase> {};

TEST_P(LastWordsIntoAnOutputNobodyReads, TakeWhatItHasRoomForAndReturn) {
    const UnreadOutput unread = GetParam().make();
    ASSERT_TRUE(unread.written && unread.read);
    const int flagsBefore = ::fcntl(unread.written.get(), F_GETFL);
    std::string words;
    for (int line = 0; words.size() < 4 * 1024 * 1024; ++line) words += "word " + std::to_string(line) + "\n";
    LastWordsOutput output(unread.written.get());
    auto writing = std::async(std::launch::async, [&output, &words] {
        output.write(words.data(), words.size());
        // Refused once, refused for good: this one writes nothing.
        output.write(words.data(), words.size());
    });
    const bool returned = writing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::string taken;
    while (writing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        taken += bytesWaitingIn(unread.read.get());
    }
    ASSERT_TRUE(returned) << "the write waited 10 s on a reader that reads nothing";
    taken += bytesWaitingIn(unread.read.get());
    ASSERT_GE(taken.size(), unread.filled);
    taken.erase(0, unread.filled);
    EXPECT_FALSE(taken.empty()) << "nothing was taken";
    if (unread.room > 0) {
        EXPECT_EQ(taken.size(), unread.room) << "the room there was not filled";
    }
    EXPECT_TRUE(words.starts_with(taken)) << "what was taken (" << taken.size() << " bytes) is not the words' beginning";
    EXPECT_EQ(::fcntl(unread.written.get(), F_GETFL), flagsBefore)
        << "the description shared with other writers was changed";
}

INSTANTIATE_TEST_SUITE_P(LastWordsOutput, LastWordsIntoAnOutputNobodyReads,
                         testing::Values(UnreadCase{"APipeWithRoomForAPage", pipeWithRoomForAPage},
                                         UnreadCase{"ASocket", socketNobodyReads}),
                         [](const testing::TestParamInfo<UnreadCase>& c) { return c.param.name; });

// A file takes everything.
TEST(LastWordsOutput, AFileTakesAllTheWords) {
    const TestFolder folder;
    const std::string path = (folder.path / "error").string();
    const FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    const std::string words(200 * 1024, 'w');
    LastWordsOutput output(file.get());
    output.write(words.data(), words.size());
    ::lseek(file.get(), 0, SEEK_SET);
    EXPECT_EQ(bytesWaitingIn(file.get()), words);
}

}  // namespace
