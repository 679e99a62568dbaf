#pragma once
// IANA time zones from the system's tz database.
#include <string_view>

namespace date {
class time_zone;
}

namespace TimeZones {

// The machine's zone; UTC on a machine without a configured one.
const date::time_zone* local();

// The named zone; the machine's zone when the name is unknown.
const date::time_zone* namedOrLocal(std::string_view identifier);

}  // namespace TimeZones
