/*
 * Turns a confirmed session into a record and writes it as JSON. The constructor settles the zone
 * name, the calendar date and the non-blank answers once, and jsonObject then formats those stored
 * values. Labels and their sources are built from the same maps, so both objects have the same
 * keys.
 */
#include "DivorMacCore/Protocol/SessionTaskRecord.h"

#include <date/tz.h>

#include "DivorMacCore/Foundation/TimeZones.h"

namespace {

using json = nlohmann::json;

// Flooring to whole seconds makes the formatted time carry no fraction, and it rounds toward the
// earlier second even for times before 1970.
date::zoned_time<std::chrono::seconds> inZone(SessionTaskRecord::TimePoint time, std::string_view identifier) {
    return {TimeZones::namedOrLocal(identifier), std::chrono::floor<std::chrono::seconds>(time)};
}

json labelObject(const LabelValues& values) {
    json object = json::object();
    for (const auto& [field, value] : values) {
        object[rawValue(field)] = value;
    }
    return object;
}

json sourceObject(const LabelValues& values, LabelSource source) {
    json object = json::object();
    for (const auto& entry : values) {
        object[rawValue(entry.first)] = rawValue(source);
    }
    return object;
}

}  // namespace

// Members are initialized in declaration order, and calendarDate reads the timeZoneIdentifier
// member, so that member must be declared first. Without a reference time the date comes from
// confirmedAt.
SessionTaskRecord::SessionTaskRecord(SessionTaskSnapshot snapshot_, std::string_view timeZoneIdentifier_,
                                     TimePoint confirmedAt_, std::optional<TimePoint> calendarDateReference,
                                     LabelValues target_, bool targetAcknowledged_, const LabelValues& actual_,
                                     Outcome outcome_)
    : snapshot(std::move(snapshot_)),
      timeZoneIdentifier(TimeZones::namedOrLocal(timeZoneIdentifier_)->name()),
      calendarDate(calendarDateOf(calendarDateReference.value_or(confirmedAt_), timeZoneIdentifier)),
      target(std::move(target_)),
      targetAcknowledged(targetAcknowledged_),
      confirmedAt(confirmedAt_),
      outcome(outcome_) {
    // Blank answers are dropped, so they appear neither under actual nor under its sources.
    for (const auto& [field, value] : actual_) {
        if (!isBlankLabelValue(value)) {
            actual.emplace(field, value);
        }
    }
}

// The date depends on the zone: 20:00 UTC on 1 March is already 2 March in Asia/Shanghai.
std::string SessionTaskRecord::calendarDateOf(TimePoint time, std::string_view timeZoneIdentifier_) {
    return date::format("%F", inZone(time, timeZoneIdentifier_));
}

json SessionTaskRecord::jsonObject() const {
    std::string confirmed = date::format("%FT%T%Ez", inZone(confirmedAt, timeZoneIdentifier));
    // A zero offset is written as Z, also for a zone that is only at UTC for part of the year,
    // such as London in winter.
    if (confirmed.ends_with("+00:00")) {
        confirmed.replace(confirmed.size() - 6, 6, "Z");
    }
    json object = json::object();
    object["plan_version"] = snapshot.planVersion;
    object["session_code"] = snapshot.sessionCode;
    object["participant_no"] = snapshot.participantNo;
    object["rotation_slot"] = snapshot.rotationSlot;
    object["batch"] = snapshot.batch;
    object["attempt"] = snapshot.attempt;
    object["campaign"] = snapshot.campaign;
    object["timezone"] = timeZoneIdentifier;
    // This may differ from the day in confirmed_at when a separate reference time was given.
    object["calendar_date"] = calendarDate;
    object["target"] = labelObject(target);
    object["target_acknowledged"] = targetAcknowledged;
    object["actual"] = labelObject(actual);
    object["field_source"] = json{{"target", sourceObject(target, LabelSource::assigned)},
                                  {"actual", sourceObject(actual, LabelSource::selfReported)}};
    object["confirmed_at"] = confirmed;
    object["outcome"] = rawValue(outcome);
    return object;
}

std::string rawValue(SessionTaskRecord::Outcome outcome) {
    switch (outcome) {
        case SessionTaskRecord::Outcome::completed: return "completed";
        case SessionTaskRecord::Outcome::cancelled: return "cancelled";
        case SessionTaskRecord::Outcome::failed: return "failed";
    }
    // Reached only by a value that is none of the enumerators.
    return {};
}

std::optional<SessionTaskRecord::Outcome> sessionTaskOutcomeFromRawValue(std::string_view raw) {
    for (const auto outcome : {SessionTaskRecord::Outcome::completed, SessionTaskRecord::Outcome::cancelled,
                               SessionTaskRecord::Outcome::failed}) {
        if (rawValue(outcome) == raw) {
            return outcome;
        }
    }
    return std::nullopt;
}
