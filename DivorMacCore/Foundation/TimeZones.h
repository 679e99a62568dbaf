#pragma once
// IANA time zones from the system's tz database.
#include <string_view>

namespace date {
class time_zone;
}

namespace TimeZones {

// The machine's zone as the C library's local time sees it: the zone the TZ
// variable names when it names one, else the system's setting, else UTC.
const date::time_zone* local();

// The named zone; the machine's zone when the name is unknown.
const date::time_zone* namedOrLocal(std::string_view identifier);

}  // namespace TimeZones
