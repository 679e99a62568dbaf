#include "DivorMacCore/Foundation/Log.h"

#include <unicode/utf8.h>

#include <algorithm>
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

}  // namespace

namespace Log {

void line(std::string_view prefix, std::string_view message) {
    static std::mutex mutex;
    std::string text;
    text.reserve(prefix.size() + message.size() + 1);
    text.append(prefix).append(message).push_back('\n');
    const std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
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
