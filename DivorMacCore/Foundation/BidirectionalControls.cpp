/*
 * Walks UTF-8 text once, decoding at each offset, and writes a visible mark for each direction
 * control it finds. The decoder reports length 0 for whatever it does not accept, and the walk
 * then copies one byte and moves on, so malformed input cannot stop it.
 */
#include "DivorMacCore/Foundation/BidirectionalControls.h"

#include <cstdint>
#include <cstdio>

namespace {

// Every one of them is three bytes long in UTF-8, except U+061C (two).
struct Decoded {
    char32_t character = 0;
    std::size_t length = 0;
};

// The well-formed two- or three-byte sequence at `offset`, or length 0.
Decoded decodeShort(std::string_view text, std::size_t offset) {
    const auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(text[offset + index]); };
    const auto continuation = [&](std::size_t index) {
        // The bounds check comes first, so a sequence cut off by the end of the text is not read
        // past it.
        return offset + index < text.size() && (byte(index) & 0xC0) == 0x80;
    };
    const std::uint8_t lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF && continuation(1)) {
        return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
    }
    if (lead >= 0xE0 && lead <= 0xEF && continuation(1) && continuation(2)) {
        const auto value = static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
        // A smaller value is an overlong form: E0 80 8E would give 0x0E.
        if (value >= 0x800) return {value, 3};
    }
    return {};
}

}  // namespace

namespace BidirectionalControls {

bool isControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string shownAsMarks(std::string_view utf8) {
    std::string shown;
    shown.reserve(utf8.size());
    std::size_t offset = 0;
    while (offset < utf8.size()) {
        const Decoded decoded = decodeShort(utf8, offset);
        if (decoded.length > 0 && isControl(decoded.character)) {
            char mark[16];
            std::snprintf(mark, sizeof mark, "[U+%04X]", static_cast<unsigned>(decoded.character));
            shown += mark;
            offset += decoded.length;
            continue;
        }
        // Four-byte characters also pass through here byte by byte; their continuation bytes
        // cannot be taken for a lead.
        shown.push_back(utf8[offset]);
        ++offset;
    }
    return shown;
}

}  // namespace BidirectionalControls
