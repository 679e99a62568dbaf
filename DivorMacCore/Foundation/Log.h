#pragma once
// Plain log lines on standard output; the only log of the system.
#include <string>
#include <string_view>

namespace Log {

inline constexpr std::string_view appPrefix = "[DavivEruZiv] ";

// Writes `prefix` + `message` + a newline, so that lines from several threads
// never interleave. It waits while standard output is full (a reader that
// stopped reading); when nobody reads it any more (EPIPE, with SIGPIPE
// handled as TerminationSignals does) the line is lost and the caller goes on.
void line(std::string_view prefix, std::string_view message);

// As line, for a moment that must not wait: the line is written only when no
// other line is being written and standard output takes it at once, and is
// otherwise lost. Returns whether it was written.
bool lineWithoutWaiting(std::string_view prefix, std::string_view message);

// "[DavivEruZiv] " + message.
void app(std::string_view message);

// Text from outside (a server's answer, a file, a device, an error that may
// quote either) as it goes into a log line: a line break or a terminal escape
// in it would start a forged line or recolour the terminal. Control
// characters become escapes (\n, \r, \t, \x1b, \x7f; \u0085 for C1 controls,
// \u2028 and \u2029, the bidirectional controls as \u202e), bytes that are
// not UTF-8 become \xff, and a backslash becomes \\ so that no escape can be
// forged either. Everything else stays as it was.
std::string escaped(std::string_view outside);

}  // namespace Log
