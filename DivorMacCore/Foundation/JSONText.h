#pragma once
// The one JSON encoding of the system: keys sorted by their bytes, "/" never
// escaped, non-ASCII written as UTF-8, integers exact. A non-finite number is an
// encoding error, never null.
#include <nlohmann/json.hpp>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct JSONEncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace JSONText {

// Compact: no white space at all.
std::string compact(const nlohmann::json& value);

// Indented by two spaces, one member per line.
std::string pretty(const nlohmann::json& value);

// Documents nested deeper than this are not read: copying, comparing and
// writing a value recurse once per level, so nesting that comes from outside
// would otherwise overflow the stack.
inline constexpr int maximumDepth = 128;

// Documents of more values than this are not read. A value takes up to about a
// hundred bytes in memory however short its text ("{}," is three), so the
// count, not the size, bounds what a document costs to hold: at most about
// fifty megabytes. An upload record at its 8 MiB bound holds fewer: each of
// its values takes well over sixteen bytes of its text (pretty-printed, as
// the program writes it, such a record holds about 205,000).
inline constexpr std::size_t maximumValues = 512 * 1024;

// Nor documents with a number longer than this: converting one takes time
// with its length, and no number the system writes or receives has more
// than a few dozen characters.
inline constexpr std::size_t maximumNumberCharacters = 1024;

// Parses bytes; absent when they are not one JSON document, a number is out of
// range, arrays and objects nest deeper than maximumDepth, or the document
// passes maximumValues or maximumNumberCharacters. Never recurses, and takes
// time in proportion to the bytes, whatever the input.
std::optional<nlohmann::json> parse(std::string_view bytes);

// True for well-formed UTF-8, the only text a JSON string can carry.
bool isUTF8(std::string_view text);

// A finite number, or an empty optional for anything else (including a
// boolean, which nlohmann would otherwise convert).
std::optional<double> number(const nlohmann::json& value);

}  // namespace JSONText
