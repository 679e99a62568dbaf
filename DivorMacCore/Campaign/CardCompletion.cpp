/*
 * Builds card completions and converts them to and from JSON. The constructor rounds both times to
 * whole microseconds, toJSON writes them as a double of seconds since the reference date, and
 * fromJSON rounds that number back before it calls the same constructor. The defaulted operator==
 * compares the times exactly, so the rounding has to stay the same on both ways.
 */
#include "DivorMacCore/Campaign/CardCompletion.h"

#include <cmath>

#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/WireJSON.h"

namespace {

using json = nlohmann::json;
using std::chrono::microseconds;

// The distance between the Unix epoch and the reference date, added or subtracted to change from
// one to the other.
constexpr std::int64_t referenceMicroseconds = DateText::referenceDateUnixSeconds * 1'000'000;

// The system clock may tick in nanoseconds; digits below a microsecond would be lost in storage
// and make the reloaded record unequal.
CardCompletion::Date wholeMicroseconds(CardCompletion::Date date) {
    return std::chrono::round<microseconds>(date);
}

CardCompletion::Date requiredDate(const json& object, std::string_view key) {
    const std::optional<double> seconds = JSONText::number(WireJSON::requiredMember(object, key));
    if (!seconds) throw WireDecodingError("\"" + std::string(key) + "\" is not a number");
    // A date outside what the clock can hold is as unreadable as a text.
    if (std::fabs(*seconds) > 9.0e9) throw WireDecodingError("\"" + std::string(key) + "\" is out of range");
    return CardCompletion::fromSecondsSinceReferenceDate(*seconds);
}

}  // namespace

CardCompletion::CardCompletion(std::string sessionCode_, std::int64_t attempt_, std::string collectionID_,
                               Date startedAt_, Date endedAt_, std::string timeZoneIdentifier_,
                               std::string calendarDate_, std::map<std::string, std::string> target_,
                               std::map<std::string, std::string> actual_)
    : sessionCode(std::move(sessionCode_)),
      attempt(attempt_),
      collectionID(std::move(collectionID_)),
      startedAt(wholeMicroseconds(startedAt_)),
      endedAt(wholeMicroseconds(endedAt_)),
      timeZoneIdentifier(std::move(timeZoneIdentifier_)),
      calendarDate(std::move(calendarDate_)),
      target(std::move(target_)),
      actual(std::move(actual_)) {}

// fromJSON takes any text as the session code, so a record whose code is unknown still loads and
// shows up here as none.
std::optional<SessionCode> CardCompletion::code() const { return sessionCodeFromRawValue(sessionCode); }

double CardCompletion::secondsSinceReferenceDate(Date date) {
    // The subtraction is done in integers, which leaves the division as the one inexact step:
    // 1'500'000 microseconds after the reference date gives 1.5.
    const auto sinceEpoch = std::chrono::round<microseconds>(date.time_since_epoch()).count();
    return static_cast<double>(sinceEpoch - referenceMicroseconds) / 1e6;
}

CardCompletion::Date CardCompletion::fromSecondsSinceReferenceDate(double seconds) {
    // Rounds instead of truncating, because the product can land just under the whole number and
    // would lose a microsecond. `seconds * 1e6` must fit 64 bits, which the limit in requiredDate
    // ensures for stored dates.
    const auto sinceReference = static_cast<std::int64_t>(std::llround(seconds * 1e6));
    return Date{microseconds{sinceReference + referenceMicroseconds}};
}

json CardCompletion::toJSON() const {
    json object = json::object();
    object["sessionCode"] = sessionCode;
    object["attempt"] = attempt;
    object["collectionID"] = collectionID;
    object["startedAt"] = secondsSinceReferenceDate(startedAt);
    object["endedAt"] = secondsSinceReferenceDate(endedAt);
    object["timeZoneIdentifier"] = timeZoneIdentifier;
    object["calendarDate"] = calendarDate;
    object["target"] = target;
    object["actual"] = actual;
    return object;
}

CardCompletion CardCompletion::fromJSON(const json& value) {
    const json& object = WireJSON::object(value, "card completion");
    return CardCompletion(WireJSON::requiredString(object, "sessionCode"), WireJSON::requiredInt64(object, "attempt"),
                          WireJSON::requiredString(object, "collectionID"), requiredDate(object, "startedAt"),
                          requiredDate(object, "endedAt"), WireJSON::requiredString(object, "timeZoneIdentifier"),
                          WireJSON::requiredString(object, "calendarDate"),
                          WireJSON::requiredStringMap(object, "target"), WireJSON::requiredStringMap(object, "actual"));
}
