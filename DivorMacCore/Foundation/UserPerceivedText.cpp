/*
 * Counts, cuts and trims UTF-8 text with ICU. Counting and cutting both rest on boundaries, which
 * lists the byte offset where each user-perceived character ends, so a cut never falls inside one.
 * Trimming works on single code points instead, moving inwards from both ends without
 * segmentation.
 */
#include "DivorMacCore/Foundation/UserPerceivedText.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "DivorMacCore/Foundation/ICUOwners.h"

namespace {

// Byte offsets of every grapheme boundary after the start, in order.
std::vector<std::size_t> boundaries(std::string_view utf8) {
    std::vector<std::size_t> result;
    if (utf8.empty()) return result;
    UErrorCode status = U_ZERO_ERROR;
    UTextPtr text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status));
    BreakIteratorPtr iterator(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    // ICU calls do nothing once the status holds a failure, so a single check after this covers
    // all three steps.
    if (U_SUCCESS(status)) ubrk_setUText(iterator.get(), text.get(), &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("text segmentation failed: ") + u_errorName(status));
    // The iterator starts at 0 and next moves past it, so the list ends with the text's length and
    // has one entry per character. An "e" with a combining acute (3 bytes) followed by "a" gives 3
    // and 4.
    for (std::int32_t boundary = ubrk_next(iterator.get()); boundary != UBRK_DONE; boundary = ubrk_next(iterator.get())) {
        result.push_back(static_cast<std::size_t>(boundary));
    }
    return result;
}

bool isWhitespaceOrNewline(UChar32 c) {
    // These are control characters to Unicode, not separators, so the categories below would miss
    // them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto category = u_charType(c);
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

namespace UserPerceivedText {

std::size_t characterCount(std::string_view utf8) { return boundaries(utf8).size(); }

std::string prefix(std::string_view utf8, std::size_t count) {
    if (count == 0) return {};
    const auto ends = boundaries(utf8);
    if (ends.size() <= count) return std::string(utf8);
    // Entry count - 1 is where the last wanted character ends: in the example above, a count of 1
    // keeps 3 bytes.
    return std::string(utf8.substr(0, ends[count - 1]));
}

// ICU's UTF-8 macros are written in C.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
std::string trimmingWhitespaceAndNewlines(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // An ill-formed sequence gives a negative c and stops the trimming, so invalid bytes are
        // kept.
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        start = next;
    }
    std::int32_t end = length;
    // Going back no further than start: text of white space alone has start at its end already,
    // and the result is empty.
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        end = previous;
    }
    return std::string(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}
#pragma GCC diagnostic pop

}  // namespace UserPerceivedText
