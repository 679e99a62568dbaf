#include "DivorMacCore/Foundation/JSONText.h"

#include <unicode/utf8.h>

#include <cmath>
#include <cstdint>

namespace {

void requireFinite(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::number_float:
        if (!std::isfinite(value.get<double>())) {
            throw JSONEncodingError("cannot encode a non-finite number as JSON");
        }
        break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
        for (const auto& element : value) requireFinite(element);
        break;
    default:
        break;
    }
}

std::string dump(const nlohmann::json& value, int indent) {
    requireFinite(value);
    try {
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        throw JSONEncodingError(std::string("cannot encode JSON: ") + error.what());
    }
}

bool isNumberCharacter(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// One pass over the bytes that looks only outside strings: how deep arrays
// and objects nest, how many values there can be (every value but the first
// of its array or object follows a comma), and how long the longest run of
// number characters is. Every prefix the parser accepts nests as deep and
// holds no more values than counted here, so the parser never goes past a
// bound this allowed, and the pass costs what the bytes cost.
bool staysWithinBounds(std::string_view bytes) {
    int depth = 0;
    std::size_t values = 1;
    std::size_t numberRun = 0;
    bool inString = false;
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        const char c = bytes[index];
        if (inString) {
            if (c == '\\') {
                ++index;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (isNumberCharacter(c)) {
            if (++numberRun > JSONText::maximumNumberCharacters) return false;
            continue;
        }
        numberRun = 0;
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > JSONText::maximumDepth) return false;
            if (++values > JSONText::maximumValues) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ',') {
            if (++values > JSONText::maximumValues) return false;
        }
    }
    return true;
}

}  // namespace

namespace JSONText {

std::string compact(const nlohmann::json& value) { return dump(value, -1); }

std::string pretty(const nlohmann::json& value) { return dump(value, 2); }

std::optional<nlohmann::json> parse(std::string_view bytes) {
    if (!staysWithinBounds(bytes)) return std::nullopt;
    // nlohmann's parser keeps its own stack on the heap; only what it hands
    // on needs the depth bound. It runs without a callback: with one, it
    // searches the whole enclosing container for a discarded member after
    // every object it closes, so a long array of objects took time with the
    // square of its length whatever the callback answered.
    nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool isUTF8(std::string_view text) {
    // ICU counts in 32-bit offsets; no text of 2 GiB is anything this system takes.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
        U8_NEXT(bytes, offset, length, c);
#pragma GCC diagnostic pop
        if (c < 0) return false;
    }
    return true;
}

std::optional<double> number(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

}  // namespace JSONText
