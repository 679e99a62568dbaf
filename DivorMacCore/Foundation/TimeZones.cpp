#include "DivorMacCore/Foundation/TimeZones.h"

#include <cstdlib>
#include <date/tz.h>
#include <exception>
#include <string_view>

namespace TimeZones {

namespace {

// The zone the TZ variable names, as localtime() reads it: an IANA name,
// optionally behind a colon. Anything else (unset, empty, a POSIX rule or a
// file path) is left to the system's setting.
const date::time_zone* zoneOfTZVariable() {
    const char* value = std::getenv("TZ");
    if (value == nullptr) return nullptr;
    std::string_view name(value);
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.empty()) return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

const date::time_zone* local() {
    // date's current_zone() reads only /etc/localtime; the C library's local
    // time honours TZ first, and both must agree on what "today" is.
    if (const date::time_zone* named = zoneOfTZVariable()) return named;
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        return date::locate_zone("UTC");
    }
}

const date::time_zone* namedOrLocal(std::string_view identifier) {
    try {
        return date::locate_zone(identifier);
    } catch (const std::exception&) {
        return local();
    }
}

}  // namespace TimeZones
