#pragma once
// Input as an attacker or a broken server would send it.
#include <cstddef>
#include <string>

namespace HostileInput {

// About 200 KB of nested brackets: far deeper than a recursive reader's stack
// can follow.
inline constexpr std::size_t deepNesting = 100000;

// Arrays nested `depth` deep: "[[[...]]]".
inline std::string nestedArrays(std::size_t depth = deepNesting) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Objects nested `depth` deep: {"a":{"a":...{}...}}.
inline std::string nestedObjects(std::size_t depth = deepNesting) {
    std::string text;
    text.reserve(depth * 6 + 2);
    for (std::size_t level = 0; level < depth; ++level) text += "{\"a\":";
    text += "{}";
    text.append(depth, '}');
    return text;
}

// `element` repeated in one array, padded with spaces to exactly `bytes`:
// a document as large as a bound allows, in the shape of one's choosing.
inline std::string arrayOf(const std::string& element, std::size_t bytes) {
    std::string text = "[" + element;
    text.reserve(bytes);
    while (text.size() + element.size() + 2 <= bytes) {
        text += ',';
        text += element;
    }
    text += "]";
    text.append(bytes - text.size(), ' ');
    return text;
}

// The compact, nonempty JSON object `document` with one more member `key`
// holding the JSON text `value`.
inline std::string withMember(const std::string& document, const std::string& key, const std::string& value) {
    return document.substr(0, document.size() - 1) + ",\"" + key + "\":" + value + "}";
}

}  // namespace HostileInput
