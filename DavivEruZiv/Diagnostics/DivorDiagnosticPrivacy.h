#pragma once
// Nothing leaves the machine as the application or the error-report client
// made it: every event is rebuilt from an allow-list, each value tested
// against a fixed pattern or list and otherwise replaced by a neutral value or
// left out, and only the application's own two kinds of breadcrumb survive.
// Whatever the list does not name (user identity, e-mail, names, paths, extra
// and request data, server name, free-text messages, other tags and
// contexts) never reaches the new object, and no pattern admits a space
// (but the fixed "HTTP <status> / server_rejected"), an "@", a slash or a
// query. A single word cannot be told from a name by its shape: the fields
// that take one (function, exception type, file name, machine facts) keep a
// word, never a phrase, address or token.
//
// Without state: the error-report client calls these on its own threads,
// several at once; they read only their argument and constant data.
// Patterns match whole values, so a value with a trailing line feed fails.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "DavivEruZiv/Diagnostics/ErrorReportEvent.h"

namespace DivorDiagnosticPrivacy {

inline constexpr std::string_view fingerprintPrefix = "divor-handled-v1";
inline constexpr std::string_view exceptionValue = "Native exception; inspect the stack trace";
inline constexpr std::string_view lifecycleCategory = "divor.lifecycle";
inline constexpr std::string_view operationCategory = "divor.operation";

// A new event holding only what the allow-list names; never drops an event.
ErrorReportEvent scrub(const ErrorReportEvent& event);

// Only "divor.lifecycle" and "divor.operation" breadcrumbs, rebuilt with at
// most a known "phase" and a known "stage"; none for every other kind.
std::optional<ErrorReportBreadcrumb> scrubBreadcrumb(const ErrorReportBreadcrumb& breadcrumb);

// The camera keys whose values pass: "requested", "supported" (1 to 32
// formats, at most 2,048 characters), "format_count", "formats_truncated",
// "system_domain" ("generic" or "system", the names of the error categories
// the capture engine reports) and "system_code" (only beside a kept domain).
std::map<std::string, std::string> safeCamera(const std::map<std::string, std::string>& camera);

// The category unchanged when it is one the diagnostics may report, else none.
std::optional<std::string> safeCategory(const std::optional<std::string>& category);

// Frames rebuilt with addresses, flags, line and column, the function only
// when it is an identifier (or identifiers joined by "::"), and of file,
// package and module only the last path component without query or
// fragment, when it reads as a file name; no registers.
std::optional<ErrorReportStackTrace> scrubStack(const std::optional<ErrorReportStackTrace>& stack);

// The case names of the eleven lifecycle phases ("launching", ...,
// "quitting"); built once, on first use.
const std::set<std::string>& phases();

}  // namespace DivorDiagnosticPrivacy
