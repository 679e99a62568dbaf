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

// Parses bytes; absent when they are not one JSON document.
std::optional<nlohmann::json> parse(std::string_view bytes);

// A finite number, or an empty optional for anything else (including a
// boolean, which nlohmann would otherwise convert).
std::optional<double> number(const nlohmann::json& value);

}  // namespace JSONText
