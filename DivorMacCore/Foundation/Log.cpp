#include "DivorMacCore/Foundation/Log.h"

#include <poll.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "DivorMacCore/Foundation/BidirectionalControls.h"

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

// Held by whoever writes a line, so that lines never interleave.
std::mutex& writing() {
    static std::mutex mutex;
    return mutex;
}

std::string lineText(std::string_view prefix, std::string_view message) {
    std::string text;
    text.reserve(prefix.size() + message.size() + 1);
    text.append(prefix).append(message).push_back('\n');
    return text;
}

}  // namespace

namespace Log {

void line(std::string_view prefix, std::string_view message) {
    const std::string text = lineText(prefix, message);
    const std::lock_guard lock(writing());
    // Whatever went through the C library's buffer is older than this line.
    std::fflush(stdout);
    std::string_view left = text;
    while (!left.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, left.data(), left.size());
        if (written < 0 && errno == EINTR) continue;
        // A reader that went away (EPIPE), a full disk: the rest of the line
        // is lost and the program goes on.
        if (written <= 0) return;
        left.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool lineWithoutWaiting(std::string_view prefix, std::string_view message) {
    const std::string text = lineText(prefix, message);
    const std::unique_lock lock(writing(), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // Up to PIPE_BUF bytes go into a pipe whole or not at all, and a pipe
    // that polls writable has room for that much: the write cannot block.
    if (text.size() > PIPE_BUF) return false;
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&output, 1, 0) != 1 || (output.revents & POLLOUT) == 0) return false;
    return ::write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size());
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
