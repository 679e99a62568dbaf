#pragma once
// Reading server answers and stored records leniently but exactly: keys match
// with their letter case, unknown keys are ignored, a required key that is
// missing or null or of the wrong JSON type fails the whole decoding, an
// optional key that is missing or null is absent.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct WireDecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A stored record whose bytes were read whole and do not decode as what it
// should hold, or that is no plain file its reader takes: it fails alike at
// every read, whereas a FileReadError or a lack of memory may pass.
struct UndecodableRecordError : WireDecodingError {
    using WireDecodingError::WireDecodingError;
};

namespace WireJSON {

// The value must be a JSON object.
const nlohmann::json& object(const nlohmann::json& value, std::string_view what);

// The member, or nullptr when it is missing or null.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
const nlohmann::json& requiredMember(const nlohmann::json& object, std::string_view key);

std::string string(const nlohmann::json& value, std::string_view key);
bool boolean(const nlohmann::json& value, std::string_view key);
// A JSON integer number (a float only when it holds an exact integer).
std::int64_t int64(const nlohmann::json& value, std::string_view key);
std::uint64_t uint64(const nlohmann::json& value, std::string_view key);
std::vector<std::string> strings(const nlohmann::json& value, std::string_view key);
std::map<std::string, std::string> stringMap(const nlohmann::json& value, std::string_view key);

std::string requiredString(const nlohmann::json& object, std::string_view key);
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key);
bool requiredBool(const nlohmann::json& object, std::string_view key);
std::int64_t requiredInt64(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const nlohmann::json& object, std::string_view key);
std::uint64_t requiredUInt64(const nlohmann::json& object, std::string_view key);
std::vector<std::string> requiredStrings(const nlohmann::json& object, std::string_view key);
std::optional<std::vector<std::string>> optionalStrings(const nlohmann::json& object, std::string_view key);
std::map<std::string, std::string> requiredStringMap(const nlohmann::json& object, std::string_view key);

// Decodes every element of a required array with `decodeElement`.
template <typename T, typename Decode>
std::vector<T> requiredArray(const nlohmann::json& object, std::string_view key, Decode decodeElement) {
    const nlohmann::json& array = requiredMember(object, key);
    if (!array.is_array()) throw WireDecodingError("\"" + std::string(key) + "\" is not an array");
    std::vector<T> result;
    result.reserve(array.size());
    for (const auto& element : array) result.push_back(decodeElement(element));
    return result;
}

}  // namespace WireJSON
