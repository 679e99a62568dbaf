#pragma once
// Plain log lines on standard output; the only log of the system.
#include <string_view>

namespace Log {

inline constexpr std::string_view appPrefix = "[DavivEruZiv] ";

// Writes `prefix` + `message` + a newline as one write, so lines from several
// threads never interleave.
void line(std::string_view prefix, std::string_view message);

// "[DavivEruZiv] " + message.
void app(std::string_view message);

}  // namespace Log
