#pragma once
// What the participant confirmed for one session: the frozen task, the
// session's zone and calendar date, the assigned and reported label values and
// how the session ended. It goes under "task" into the session's
// configuration, and the upload side reads it back from there.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "DivorMacCore/Protocol/SessionCard.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

struct SessionTaskRecord {
    enum class Outcome { completed, cancelled, failed };
    using TimePoint = std::chrono::system_clock::time_point;

    // A zone name that is not a known zone stands for the machine's own
    // zone, and the record keeps that zone's name. The calendar date comes
    // from the reference when one is given, else from `confirmedAt`; blank
    // reported values are dropped, the rest kept untrimmed.
    SessionTaskRecord(SessionTaskSnapshot snapshot, std::string_view timeZoneIdentifier, TimePoint confirmedAt,
                      std::optional<TimePoint> calendarDateReference, LabelValues target, bool targetAcknowledged,
                      const LabelValues& actual, Outcome outcome);

    SessionTaskSnapshot snapshot;
    std::string timeZoneIdentifier;
    std::string calendarDate;  // "yyyy-MM-dd" in the session's zone
    LabelValues target;
    bool targetAcknowledged;
    LabelValues actual;
    TimePoint confirmedAt;
    Outcome outcome;  // the one member that changes once the recording ends

    static std::string calendarDateOf(TimePoint time, std::string_view timeZoneIdentifier);

    nlohmann::json jsonObject() const;

    bool operator==(const SessionTaskRecord&) const = default;
};

std::string rawValue(SessionTaskRecord::Outcome outcome);
std::optional<SessionTaskRecord::Outcome> sessionTaskOutcomeFromRawValue(std::string_view raw);
