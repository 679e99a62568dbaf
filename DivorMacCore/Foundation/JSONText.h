#pragma once
// The one JSON encoding of the system: keys sorted by their bytes, "/" never
// escaped, non-ASCII written as UTF-8, integers exact. A non-finite number is an
// encoding error, never null.
#include <nlohmann/json.hpp>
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

// Parses bytes; absent when they are not one JSON document, a number is out of
// range, or arrays and objects nest deeper than maximumDepth. Never recurses,
// and takes time in proportion to the bytes, whatever the input.
std::optional<nlohmann::json> parse(std::string_view bytes);

// True for well-formed UTF-8, the only text a JSON string can carry.
bool isUTF8(std::string_view text);

// A finite number, or an empty optional for anything else (including a
// boolean, which nlohmann would otherwise convert).
std::optional<double> number(const nlohmann::json& value);

}  // namespace JSONText
