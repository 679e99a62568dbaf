#pragma once
// Text measured as people see it: user-perceived characters are extended
// grapheme clusters (a letter with its combining marks, a composed emoji and
// one Chinese ideograph each count once). UTF-8 in and out; invalid bytes
// count as one character each. Pure; any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace UserPerceivedText {

std::size_t characterCount(std::string_view utf8);

// The first `count` user-perceived characters, or the whole text when it is shorter.
std::string prefix(std::string_view utf8, std::size_t count);

// Removes white space and line breaks from both ends: the separators Zs, Zl
// and Zp, U+0009 to U+000D and U+0085.
std::string trimmingWhitespaceAndNewlines(std::string_view utf8);

}  // namespace UserPerceivedText
