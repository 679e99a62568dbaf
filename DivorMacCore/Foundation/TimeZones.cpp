#include "DivorMacCore/Foundation/TimeZones.h"

#include <date/tz.h>
#include <exception>

namespace TimeZones {

const date::time_zone* local() {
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
