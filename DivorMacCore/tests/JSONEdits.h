#pragma once
// A JSON object with one member set or removed, for tests that bend a valid
// record into an invalid one. Shared rather than copied into each test file:
// the test programs compile as unity units, where the copies would meet.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace JSONEdits {

inline nlohmann::json with(nlohmann::json value, const std::string& key, nlohmann::json member) {
    value[key] = std::move(member);
    return value;
}

inline nlohmann::json without(nlohmann::json value, const std::string& key) {
    value.erase(key);
    return value;
}

}  // namespace JSONEdits
