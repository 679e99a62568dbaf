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

}  // namespace

namespace JSONText {

std::string compact(const nlohmann::json& value) { return dump(value, -1); }

std::string pretty(const nlohmann::json& value) { return dump(value, 2); }

std::optional<nlohmann::json> parse(std::string_view bytes) {
    using Event = nlohmann::json::parse_event_t;
    // nlohmann's parser keeps its own stack on the heap; the callback sees each
    // container open with the number of containers around it. Once one is too
    // deep nothing more is kept, and the rest is only scanned.
    bool tooDeep = false;
    const nlohmann::json::parser_callback_t bound = [&tooDeep](int depth, Event event, nlohmann::json&) {
        if ((event == Event::object_start || event == Event::array_start) && depth >= maximumDepth) tooDeep = true;
        return !tooDeep;
    };
    nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), bound, false);
    if (tooDeep || value.is_discarded()) return std::nullopt;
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
