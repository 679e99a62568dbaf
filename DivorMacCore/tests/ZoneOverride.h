#pragma once
// Sets the process's TZ for the lifetime of the object and restores it after.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class ZoneOverride {
public:
    // Null unsets the variable.
    explicit ZoneOverride(const char* zone) {
        if (const char* current = std::getenv("TZ")) saved = current;
        zone ? ::setenv("TZ", zone, 1) : ::unsetenv("TZ");
        ::tzset();
    }
    ~ZoneOverride() {
        saved ? ::setenv("TZ", saved->c_str(), 1) : ::unsetenv("TZ");
        ::tzset();
    }
    ZoneOverride(const ZoneOverride&) = delete;
    ZoneOverride& operator=(const ZoneOverride&) = delete;

private:
    std::optional<std::string> saved;
};
