/*
 * Reads typed values out of parsed JSON and throws WireDecodingError naming the key when one does
 * not fit. The functions build on each other: member finds a value, requiredMember insists on it,
 * and the converters such as string and int64 check its type before copying it out. The required
 * and optional readers join one lookup with one converter. They differ only for a missing or null
 * member, as a value of the wrong type throws in both.
 */
#include "DivorMacCore/Foundation/WireJSON.h"

#include <cmath>
#include <limits>

namespace WireJSON {

namespace {

// Returns the error instead of throwing it, so that the throw stands at the call and ends that
// path visibly.
WireDecodingError wrongType(std::string_view key, std::string_view expected) {
    return WireDecodingError("\"" + std::string(key) + "\" is not " + std::string(expected));
}

}  // namespace

// Hands back the reference it was given, so a check can be used within an expression; the caller
// must keep the value alive.
const nlohmann::json& object(const nlohmann::json& value, std::string_view what) {
    if (!value.is_object()) throw WireDecodingError(std::string(what) + " is not a JSON object");
    return value;
}

// An absent key, an explicit null and a value that is no object all give a null pointer. Otherwise
// the pointer leads into objectValue and lasts only as long as that member does.
const nlohmann::json* member(const nlohmann::json& objectValue, std::string_view key) {
    if (!objectValue.is_object()) return nullptr;
    const auto found = objectValue.find(key);
    if (found == objectValue.end() || found->is_null()) return nullptr;
    return &*found;
}

// A member that is present but null is reported as missing too.
const nlohmann::json& requiredMember(const nlohmann::json& objectValue, std::string_view key) {
    if (const auto* value = member(objectValue, key)) return *value;
    throw WireDecodingError("missing \"" + std::string(key) + "\"");
}

std::string string(const nlohmann::json& value, std::string_view key) {
    if (!value.is_string()) throw wrongType(key, "a string");
    return value.get<std::string>();
}

bool boolean(const nlohmann::json& value, std::string_view key) {
    if (!value.is_boolean()) throw wrongType(key, "a boolean");
    return value.get<bool>();
}

std::int64_t int64(const nlohmann::json& value, std::string_view key) {
    // The library counts unsigned numbers as integers as well, so they are kept out here and get
    // their range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        // 9223372036854775807 passes; one more does not fit and falls through to the throw at the
        // end.
        if (unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(unsignedValue);
        }
    } else if (value.is_number_float()) {
        const double number = value.get<double>();
        // Whole numbers written as floats are accepted: 5.0 gives 5, 5.5 is refused. The lower
        // bound is the smallest int64 itself, so it is included; the upper is one past the
        // largest, so it is not. Testing before the cast matters, as casting a double out of range
        // is undefined.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0) {
            return static_cast<std::int64_t>(number);
        }
    }
    throw wrongType(key, "a 64-bit integer");
}

std::uint64_t uint64(const nlohmann::json& value, std::string_view key) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // A number stored as signed can still be non-negative, for example when the JSON value was
    // built from an int rather than parsed.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The upper bound is 2 to the 64th, one past the largest value, and therefore excluded.
        if (std::isfinite(number) && std::trunc(number) == number && number >= 0 && number < 18446744073709551616.0) {
            return static_cast<std::uint64_t>(number);
        }
    }
    throw wrongType(key, "an unsigned 64-bit integer");
}

std::vector<std::string> strings(const nlohmann::json& value, std::string_view key) {
    if (!value.is_array()) throw wrongType(key, "an array of strings");
    std::vector<std::string> result;
    result.reserve(value.size());
    // One element that is not a string, null included, refuses the whole array; the error names
    // the array's key, not the position.
    for (const auto& element : value) result.push_back(string(element, key));
    return result;
}

std::map<std::string, std::string> stringMap(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) throw wrongType(key, "an object of strings");
    std::map<std::string, std::string> result;
    // As with arrays, the error carries the key of the whole object and not the name of the entry
    // that failed.
    for (const auto& [name, element] : value.items()) result.emplace(name, string(element, key));
    return result;
}

// The key serves twice: to find the member, and to name it should the type be wrong.
std::string requiredString(const nlohmann::json& o, std::string_view key) { return string(requiredMember(o, key), key); }

std::optional<std::string> optionalString(const nlohmann::json& o, std::string_view key) {
    const auto* value = member(o, key);
    if (value == nullptr) return std::nullopt;
    return string(*value, key);
}

bool requiredBool(const nlohmann::json& o, std::string_view key) { return boolean(requiredMember(o, key), key); }

std::int64_t requiredInt64(const nlohmann::json& o, std::string_view key) { return int64(requiredMember(o, key), key); }

std::optional<std::int64_t> optionalInt64(const nlohmann::json& o, std::string_view key) {
    const auto* value = member(o, key);
    // Only absence or null gives nullopt; 5.5 under this key still throws from int64.
    if (value == nullptr) return std::nullopt;
    return int64(*value, key);
}

std::uint64_t requiredUInt64(const nlohmann::json& o, std::string_view key) {
    return uint64(requiredMember(o, key), key);
}

std::vector<std::string> requiredStrings(const nlohmann::json& o, std::string_view key) {
    return strings(requiredMember(o, key), key);
}

std::optional<std::vector<std::string>> optionalStrings(const nlohmann::json& o, std::string_view key) {
    const auto* value = member(o, key);
    // An empty array is not absence: it comes back as an empty vector, so callers can tell the two
    // apart.
    if (value == nullptr) return std::nullopt;
    return strings(*value, key);
}

std::map<std::string, std::string> requiredStringMap(const nlohmann::json& o, std::string_view key) {
    // An empty object gives an empty map, whereas a missing or null member throws.
    return stringMap(requiredMember(o, key), key);
}

}  // namespace WireJSON
