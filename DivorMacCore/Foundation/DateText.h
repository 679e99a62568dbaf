#pragma once
// Wall-clock times as the system writes them: ISO 8601 internet date-times in
// UTC without fractional seconds ("2026-12-14T05:34:15Z"), and seconds since
// 2001-01-01T00:00:00Z where a record stores a time as a number.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace DateText {

using Clock = std::chrono::system_clock;

std::string iso8601(Clock::time_point time);

// Accepts "YYYY-MM-DDTHH:MM:SS" with optional fractional seconds and a zone of
// "Z" or "+HH:MM"/"-HH:MM"; anything else is absent.
std::optional<Clock::time_point> parseISO8601(std::string_view text);

inline constexpr std::int64_t referenceDateUnixSeconds = 978307200;  // 2001-01-01T00:00:00Z

double secondsSinceReferenceDate(Clock::time_point time);
Clock::time_point fromSecondsSinceReferenceDate(double seconds);

}  // namespace DateText
