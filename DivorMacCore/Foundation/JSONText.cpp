#include "DivorMacCore/Foundation/JSONText.h"

#include <cmath>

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

}  // namespace

namespace JSONText {

std::string compact(const nlohmann::json& value) { return dump(value, -1); }

std::string pretty(const nlohmann::json& value) { return dump(value, 2); }

std::optional<nlohmann::json> parse(std::string_view bytes) {
    nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<double> number(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

}  // namespace JSONText
