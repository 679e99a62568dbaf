#include "DivorMacCore/Foundation/Log.h"

#include <fcntl.h>
#include <poll.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "DivorMacCore/Foundation/BidirectionalControls.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/LastWordsOutput.h"
#include "DivorMacCore/Foundation/LineInlet.h"
#include "DivorMacCore/Foundation/OutputWriter.h"
#include "DivorMacCore/Foundation/SanitizerReports.h"

namespace {

void appendEscape(std::string& text, const char* format, unsigned value) {
    char escape[16];
    std::snprintf(escape, sizeof escape, format, value);
    text += escape;
}

bool isEscapedCharacter(UChar32 c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           BidirectionalControls::isControl(static_cast<char32_t>(c));
}

// More than a burst of lines a reader that keeps up ever leaves waiting,
// on top of what the pipe holds.
constexpr std::size_t queuedBytes = 256 * 1024;

// A library's line longer than this goes on in pieces.
constexpr std::size_t longestLibraryLine = 4096;

// What fds 1 and 2 lead to while the log holds them: a pipe this large, read
// by the inlet as soon as bytes are there, so that a writer never waits on it
// even while the inlet is busy for a moment.
constexpr int heldPipeBytes = 1024 * 1024;

// A failed result's line waits this long at most for standard error to take it.
constexpr int errorLineWaitMilliseconds = 1000;

// Where the log's lines and a failed result's line go: standard output and
// error, or the copies of them taken once fds 1 and 2 lead to the log. A
// standard output the process started without (given /dev/null since, so
// that no file takes its number) stays closed to the log's lines and a
// command's result: writes to it fail as a closed descriptor's do.
struct Outputs {
    int output = STDOUT_FILENO;
    int error = STDERR_FILENO;
    bool outputClosed = false;
};

Outputs& outputs() {
    static Outputs held;
    return held;
}

// Whether the writer was made: it writes to the output it found then.
std::atomic<bool> writerMade{false};

// Never destroyed: the writer thread may be waiting on a reader while the
// process ends, and a line may be logged from a static destructor.
OutputWriter& standardOutput() {
    static OutputWriter* const writer = [] {
        writerMade.store(true);
        return new OutputWriter(outputs().outputClosed ? -1 : outputs().output, queuedBytes);
    }();
    return *writer;
}

// What libraries write to fds 1 and 2 once the log holds them; none before.
std::atomic<LineInlet*> heldDescriptors{nullptr};

// What a dying process reads: lock-free atomics only. The process that holds
// the descriptors (a child forked from it has no inlet thread, and the pipe's
// bytes are the parent's), the writer whose marks say what went out, and the
// real standard error.
std::atomic<pid_t> holdingProcess{0};
std::atomic<const OutputWriter*> lastWordsWriter{nullptr};
std::atomic<LastWordsOutput*> lastWordsError{nullptr};
std::atomic<bool> lastWordsWritten{false};
static_assert(std::atomic<const OutputWriter*>::is_always_lock_free &&
              std::atomic<LastWordsOutput*>::is_always_lock_free);

void catchUpLibraries() {
    if (LineInlet* const inlet = heldDescriptors.load()) inlet->catchUp();
}

// The end's wait, and the process it was asked in: a child forked from the
// program has no writer thread to wait for. Whether the program chose the
// end that comes.
std::atomic<std::int64_t> exitStall{0};
std::atomic<pid_t> drainingProcess{0};
std::atomic<bool> endChosen{false};

// From the end's drain on, what is written to fds 1 and 2 (a library's
// destructor, a sanitizer's leak report) goes straight where it was meant:
// the inlet thread would not outlive the process long enough to read it.
// Standard output only when it took the lines, standard error only when it
// takes bytes now: a reader that stopped must not hold a library's last
// write, and so the end, for ever.
void giveBackStandardDescriptors(bool outputTakes) {
    if (heldDescriptors.load() == nullptr) return;
    const Outputs& held = outputs();
    if (outputTakes) ::dup2(held.output, STDOUT_FILENO);
    pollfd writable{held.error, POLLOUT, 0};
    if (::poll(&writable, 1, 0) == 1 && (writable.revents & POLLOUT) != 0) ::dup2(held.error, STDERR_FILENO);
}

void drainBeforeExit(int status, void*) {
    if (::getpid() != drainingProcess.load()) return;
    const std::chrono::milliseconds stall(exitStall.load());
    catchUpLibraries();
    const bool drained = standardOutput().drain(stall);
    // An end the program did not choose says its cause where a death does.
    if (status != 0 && !endChosen.load()) Log::writeLastWords();
    giveBackStandardDescriptors(drained);
    // What came into the pipe while the descriptors were given back.
    if (drained) {
        catchUpLibraries();
        standardOutput().drain(stall);
    }
}

void writeLastWordsBeforeDeath() { Log::writeLastWords(); }

// One line, straight to `descriptor`, once it takes one without waiting
// longer than the bound: a pipe that polls writable takes a short line whole.
void writeBounded(int descriptor, const std::string& text) {
    pollfd writable{descriptor, POLLOUT, 0};
    int ready = 0;
    while ((ready = ::poll(&writable, 1, errorLineWaitMilliseconds)) < 0 && errno == EINTR) {
    }
    if (ready != 1 || (writable.revents & POLLOUT) == 0) return;
    while (::write(descriptor, text.data(), text.size()) < 0 && errno == EINTR) {
    }
}

std::string lineText(std::string_view prefix, std::string_view message) {
    std::string text;
    text.reserve(prefix.size() + message.size());
    text.append(prefix).append(message);
    return text;
}

}  // namespace

namespace Log {

void line(std::string_view prefix, std::string_view message) { standardOutput().line(lineText(prefix, message)); }

bool lineWithoutWaiting(std::string_view prefix, std::string_view message) {
    return standardOutput().lineWithoutWaiting(lineText(prefix, message));
}

bool result(std::string_view text) {
    OutputWriter& writer = standardOutput();
    if (writer.result(text)) return true;
    const int error = writer.lastError();
    writeBounded(outputs().error, std::string(appPrefix) + "the result could not be written to standard output" +
                                      (error != 0 ? ": " + std::system_category().message(error) : std::string()) +
                                      "\n");
    return false;
}

bool drain(std::chrono::milliseconds stall, std::chrono::steady_clock::time_point deadline) {
    catchUpLibraries();
    return standardOutput().drain(stall, deadline);
}

bool holdStandardDescriptors(bool outputClosedAtStart) {
    static std::once_flag held;
    bool taken = false;
    std::call_once(held, [&taken, outputClosedAtStart] {
        // A writer already on fd 1 would read its own lines back for ever.
        if (writerMade.load()) return;
        outputs().outputClosed = outputClosedAtStart;
        FileDescriptor output(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        FileDescriptor error(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        int ends[2];
        if (!output || !error || ::pipe2(ends, O_CLOEXEC) != 0) return;
        FileDescriptor readEnd(ends[0]);
        const FileDescriptor writeEnd(ends[1]);
        // The default size when this is refused: the inlet still reads at once.
        ::fcntl(writeEnd.get(), F_SETPIPE_SZ, heldPipeBytes);
        outputs().output = output.release();
        outputs().error = error.release();
        // The writer, the inlet and the last words are ready before fd 2
        // leads to the pipe: a death at any moment after finds them.
        OutputWriter& writer = standardOutput();
        lastWordsWriter.store(&writer);
        // Never destroyed: a death may come at any moment until the end.
        lastWordsError.store(new LastWordsOutput(outputs().error));
        holdingProcess.store(::getpid());
        heldDescriptors.store(new LineInlet(std::move(readEnd), longestLibraryLine,
                                            [&writer](std::string_view line, std::uint64_t through) {
                                                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                                                if (!line.empty()) {
                                                    writer.line(lineText(appPrefix, escaped(line)), through);
                                                }
                                            }));
        SanitizerReports::sendTo(outputs().error, writeLastWordsBeforeDeath);
        // Before the descriptors change: what stdio holds goes where it was meant.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(writeEnd.get(), STDOUT_FILENO);
        ::dup2(writeEnd.get(), STDERR_FILENO);
        taken = true;
    });
    return taken;
}

void writeLastWords() noexcept {
    LineInlet* const inlet = heldDescriptors.load();
    if (inlet == nullptr || ::getpid() != holdingProcess.load() || lastWordsWritten.exchange(true)) return;
    const OutputWriter* const writer = lastWordsWriter.load();
    LastWordsOutput* const error = lastWordsError.load();
    if (error != nullptr) inlet->writeLastWords(*error, writer != nullptr ? writer->markWritten() : 0);
}

void libraryMessage(std::string_view message) {
    LineInlet* const inlet = heldDescriptors.load();
    if (inlet != nullptr && ::getpid() == holdingProcess.load()) {
        std::string words(message);
        if (words.empty() || words.back() != '\n') words.push_back('\n');
        inlet->pass(words);
        return;
    }
    std::size_t start = 0;
    while (start <= message.size()) {
        auto end = message.find('\n', start);
        if (end == std::string_view::npos) end = message.size();
        std::string_view line = message.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) app(escaped(line));
        start = end + 1;
    }
}

void endAsChosen() { endChosen.store(true); }

void drainAtExit(std::chrono::milliseconds stall) {
    standardOutput();
    exitStall.store(stall.count());
    static std::once_flag registered;
    std::call_once(registered, [] {
        drainingProcess.store(::getpid());
        ::on_exit(drainBeforeExit, nullptr);
    });
}

void app(std::string_view message) { line(appPrefix, message); }

// ICU's UTF-8 macros are written in C.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
std::string escaped(std::string_view outside) {
    std::string text;
    text.reserve(outside.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(outside.data());
    // Far longer than any log line; the rest of a larger text is left out.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(outside.size(), INT32_MAX));
    std::int32_t offset = 0;
    while (offset < length) {
        const std::uint8_t byte = bytes[offset];
        if (byte < 0x80) {
            switch (byte) {
                case '\n': text += "\\n"; break;
                case '\r': text += "\\r"; break;
                case '\t': text += "\\t"; break;
                case '\\': text += "\\\\"; break;
                default:
                    if (byte < 0x20 || byte == 0x7F) {
                        appendEscape(text, "\\x%02x", byte);
                    } else {
                        text.push_back(static_cast<char>(byte));
                    }
            }
            ++offset;
            continue;
        }
        std::int32_t next = offset;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0) {
            for (std::int32_t invalid = offset; invalid < next; ++invalid) {
                appendEscape(text, "\\x%02x", bytes[invalid]);
            }
        } else if (isEscapedCharacter(c)) {
            appendEscape(text, "\\u%04x", static_cast<unsigned>(c));
        } else {
            text.append(outside.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(next - offset)));
        }
        offset = next;
    }
    return text;
}
#pragma GCC diagnostic pop

}  // namespace Log
