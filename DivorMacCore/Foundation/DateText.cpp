/*
 * Converts between time points, ISO 8601 text and seconds counted from a reference date. The
 * parser checks the fixed layout by position before it reads a number, then takes an optional
 * fraction and a mandatory zone, and returns nullopt unless the whole text is used up.
 */
#include "DivorMacCore/Foundation/DateText.h"

#include <date/date.h>
#include <cmath>
#include <sstream>

namespace DateText {

std::string iso8601(Clock::time_point time) {
    // Flooring drops the fraction toward the earlier second, before 1970 too, so parsing the
    // result does not restore it.
    return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(time));
}

std::optional<Clock::time_point> parseISO8601(std::string_view text) {
    const auto digitsAt = [&](std::size_t at, std::size_t count) {
        if (at + count > text.size()) return false;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
        }
        return true;
    };
    // The minimum of 20 is the 19 characters up to the seconds plus at least a zone letter;
    // checking it early keeps the fixed indexes in range.
    if (!digitsAt(0, 4) || text.size() < 20 || text[4] != '-' || !digitsAt(5, 2) || text[7] != '-' ||
        !digitsAt(8, 2) || text[10] != 'T' || !digitsAt(11, 2) || text[13] != ':' || !digitsAt(14, 2) ||
        text[16] != ':' || !digitsAt(17, 2)) {
        return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t count) {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const date::year_month_day day{date::year{number(0, 4)}, date::month{static_cast<unsigned>(number(5, 2))},
                                   date::day{static_cast<unsigned>(number(8, 2))}};
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // A date such as 30 February fails ok(). Second 60 is let through for leap seconds, and the
    // sum below carries it into the next minute.
    if (!day.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

    std::size_t at = 19;
    std::chrono::nanoseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        // The first digit counts 100,000,000 ns and each later one a tenth of that: ".25" gives
        // 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are
        // consumed but add nothing.
        std::int64_t scale = 100000000;
        std::int64_t nanos = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
        fraction = std::chrono::nanoseconds{nanos};
    }
    std::chrono::minutes offset{0};
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-') && digitsAt(at + 1, 2) &&
               at + 3 < text.size() && text[at + 3] == ':' && digitsAt(at + 4, 2)) {
        const int sign = text[at] == '-' ? -1 : 1;
        // For "-05:30" this is -(5 * 60 + 30) = -330 minutes.
        offset = std::chrono::minutes{sign * (number(at + 1, 2) * 60 + number(at + 4, 2))};
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    const auto local = date::sys_days{day} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                       std::chrono::seconds{second};
    // Subtracting the offset turns local time into UTC: 12:00 at +02:00 becomes 10:00.
    return std::chrono::time_point_cast<Clock::duration>(local - offset + fraction);
}

double secondsSinceReferenceDate(Clock::time_point time) {
    const auto sinceEpoch = std::chrono::duration<double>(time.time_since_epoch()).count();
    return sinceEpoch - static_cast<double>(referenceDateUnixSeconds);
}

Clock::time_point fromSecondsSinceReferenceDate(double seconds) {
    const double sinceEpoch = seconds + static_cast<double>(referenceDateUnixSeconds);
    return Clock::time_point{std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sinceEpoch))};
}

}  // namespace DateText
