/*
 * Turns a receipt into clipboard text and into JSON, and reads it back. Both outputs take the
 * stage's raw text from the same table, while the time is ISO 8601 in the text but a number in
 * JSON. Decoding fills a default receipt field by field, and an exception at a bad member means
 * the caller never sees a half-filled one.
 */
#include "DavivEruZiv/Diagnostics/DiagnosticReceipt.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "DavivEruZiv/Copy/Copy.h"
#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/WireJSON.h"

namespace {

using json = nlohmann::json;

// Reads a member that must be a number of seconds since 2001 and fit the system clock.
DiagnosticReceipt::Date requiredDate(const json& object, std::string_view key) {
    const std::optional<double> seconds = JSONText::number(WireJSON::requiredMember(object, key));
    if (!seconds) throw WireDecodingError("\"" + std::string(key) + "\" is not a number");
    // A date outside what the clock can hold is as unreadable as a text. The
    // seconds count from 2001, the clock from 1970.
    constexpr double clockSeconds = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(DiagnosticReceipt::Date::duration::max()).count() - 1);
    const double since1970 = *seconds + static_cast<double>(DateText::referenceDateUnixSeconds);
    // The finite test must stay: NaN compares false with everything, so the range test alone would
    // let it through to the clock conversion.
    if (!std::isfinite(since1970) || std::fabs(since1970) > clockSeconds) {
        throw WireDecodingError("\"" + std::string(key) + "\" is out of range");
    }
    return DateText::fromSecondsSinceReferenceDate(*seconds);
}

}  // namespace

std::string DiagnosticReceipt::copyText() const {
    std::string text = "Davozu Vuzu Vevar " + version + " (" + build + ")\n";
    text += "Event ID: " + eventID + "\n";
    text += "Stage: " + std::string(rawValue(stage)) + "\n";
    text += "Category: " + category + "\n";
    text += "Time: " + DateText::iso8601(timestamp) + "\n";
    if (camera) {
        for (const auto& [key, value] : *camera) text += key + ": " + value + "\n";
    }
    // The note speaks of a delivery, which only a kept report can have.
    if (!reportKept) {
        // Each line so far ended in a line feed, so removing one character leaves the text without
        // a trailing one.
        text.pop_back();
        return text;
    }
    text += Copy::pick("诊断已在本机记录，送达状态以开发者后台为准。",
                       "Recorded locally; delivery must be verified in the developer dashboard.");
    return text;
}

json DiagnosticReceipt::toJSON() const {
    json object = json::object();
    object["eventID"] = eventID;
    object["stage"] = stage;
    object["category"] = category;
    object["version"] = version;
    object["build"] = build;
    object["timestamp"] = DateText::secondsSinceReferenceDate(timestamp);
    // An empty map is still written, as an empty object; only an absent one leaves the key out.
    if (camera) object["camera"] = *camera;
    return object;
}

DiagnosticReceipt DiagnosticReceipt::fromJSON(const json& value) {
    const json& object = WireJSON::object(value, "diagnostic receipt");
    DiagnosticReceipt receipt;
    receipt.eventID = WireJSON::requiredString(object, "eventID");
    // Goes through the stage's own from_json, so an unknown name throws instead of leaving the
    // default stage.
    receipt.stage = WireJSON::requiredMember(object, "stage").get<DiagnosticStage>();
    receipt.category = WireJSON::requiredString(object, "category");
    receipt.version = WireJSON::requiredString(object, "version");
    receipt.build = WireJSON::requiredString(object, "build");
    receipt.timestamp = requiredDate(object, "timestamp");
    if (const json* camera = WireJSON::member(object, "camera")) receipt.camera = WireJSON::stringMap(*camera, "camera");
    return receipt;
}
