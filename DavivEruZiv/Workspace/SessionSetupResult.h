#pragma once
// What the preparation form hands on when Start is pressed: the card, its
// assigned values and the participant's answers side by side, the
// confirmation, and when and in which zone it was given. The task
// coordinator keeps it as the session's answers and turns it into the
// session's task record. A plain value; any thread.
#include <chrono>
#include <optional>
#include <string>

#include "DivorMacCore/Protocol/SessionCard.h"
#include "DivorMacCore/Protocol/SessionTaskRecord.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

struct SessionSetupResult {
    using TimePoint = std::chrono::system_clock::time_point;

    SessionCard card;
    // The card's own map, also for fields the card does not ask about.
    LabelValues target;
    // Non-blank answers: option values, custom texts as typed, the trimmed note.
    LabelValues actual;
    bool acknowledged = false;
    TimePoint confirmedAt;
    std::string timeZoneIdentifier;

    // The task record of these answers; its calendar date is that of the
    // start time when given, else of the confirmation, in the result's zone
    // (the machine's zone when that names no known zone).
    SessionTaskRecord record(const SessionTaskSnapshot& snapshot,
                             std::optional<TimePoint> sessionStartedAt = std::nullopt) const;
};
