#pragma once
// The characters that reorder the text around them when it is displayed
// (embeddings, overrides, isolates and the directional marks). Text from a
// server or a file that holds them can read in one order on screen and in
// another in the bytes that were hashed, accepted or logged. Pure; any thread.
#include <string>
#include <string_view>

namespace BidirectionalControls {

// U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069.
bool isControl(char32_t character);

// The text with each of them replaced by a visible mark, "[U+202E]" for
// U+202E, so that it reads as its bytes do; every other byte, invalid UTF-8
// included, stays as it was.
std::string shownAsMarks(std::string_view utf8);

}  // namespace BidirectionalControls
