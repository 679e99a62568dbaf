#pragma once
// What support staff need from a failure the participant sees: a short,
// stable category (a snake_case code or an HTTP status) and the message with
// a diagnostic line of stage and category appended. A category never holds a
// server's text, an address or an identifier; only an HTTP status number
// passes. GUI thread: the label follows the interface language of the moment
// the message is composed.
#include <exception>
#include <string>

#include "DavivEruZiv/Diagnostics/IdentityFailureStage.h"

namespace ParticipantFailurePresentation {

// "network", "HTTP 503 / server_rejected", "consent_incomplete", ...;
// "local_state_error" for anything unknown, a missing error included.
std::string category(const std::exception& error);
std::string category(const std::exception_ptr& error);

// `text`, a blank line, then "Diagnostic: [<stage> / <category>]" (in
// Chinese "诊断类别：[...]").
std::string message(const std::string& text, const std::exception& error, IdentityFailureStage stage);
std::string message(const std::string& text, const std::exception_ptr& error, IdentityFailureStage stage);

}  // namespace ParticipantFailurePresentation
