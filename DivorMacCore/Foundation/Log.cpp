#include "DivorMacCore/Foundation/Log.h"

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

#include "DivorMacCore/Foundation/BidirectionalControls.h"
#include "DivorMacCore/Foundation/OutputWriter.h"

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

// Never destroyed: the writer thread may be waiting on a reader while the
// process ends, and a line may be logged from a static destructor.
OutputWriter& standardOutput() {
    static OutputWriter* const writer = new OutputWriter(STDOUT_FILENO, queuedBytes);
    return *writer;
}

// The end's wait, and the process it was asked in: a child forked from the
// program has no writer thread to wait for.
std::atomic<std::int64_t> exitStall{0};
std::atomic<pid_t> drainingProcess{0};

void drainBeforeExit() {
    if (::getpid() != drainingProcess.load()) return;
    standardOutput().drain(std::chrono::milliseconds(exitStall.load()));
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

void result(std::string_view text) { standardOutput().result(text); }

bool drain(std::chrono::milliseconds stall, std::chrono::steady_clock::time_point deadline) {
    return standardOutput().drain(stall, deadline);
}

void drainAtExit(std::chrono::milliseconds stall) {
    standardOutput();
    exitStall.store(stall.count());
    static std::once_flag registered;
    std::call_once(registered, [] {
        drainingProcess.store(::getpid());
        std::atexit(drainBeforeExit);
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
