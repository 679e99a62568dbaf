#pragma once
// The record of one recorded card session, as the campaign keeps it and the
// task schedule reads it. Its dates are held to whole microseconds so that a
// record saved as seconds since 2001-01-01 and read back equals the original.
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "DivorMacCore/Protocol/SessionCard.h"

struct CardCompletion {
    using Date = std::chrono::system_clock::time_point;

    CardCompletion(std::string sessionCode, std::int64_t attempt, std::string collectionID, Date startedAt,
                   Date endedAt, std::string timeZoneIdentifier, std::string calendarDate,
                   std::map<std::string, std::string> target, std::map<std::string, std::string> actual);

    std::string sessionCode;
    std::int64_t attempt;
    std::string collectionID;
    Date startedAt;
    Date endedAt;  // what every schedule rule but the advisory measures from
    std::string timeZoneIdentifier;
    std::string calendarDate;  // "yyyy-MM-dd" in that zone
    std::map<std::string, std::string> target;
    std::map<std::string, std::string> actual;

    std::optional<SessionCode> code() const;

    // Every key is written and required; dates are numbers of seconds since
    // 2001-01-01T00:00:00Z. Throws WireDecodingError on a missing key or a
    // value of the wrong type.
    nlohmann::json toJSON() const;
    static CardCompletion fromJSON(const nlohmann::json& object);

    static double secondsSinceReferenceDate(Date date);
    static Date fromSecondsSinceReferenceDate(double seconds);

    bool operator==(const CardCompletion&) const = default;
};
