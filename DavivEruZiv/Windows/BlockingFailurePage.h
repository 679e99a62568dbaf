#pragma once
// The last, blocking message before the application fails closed. Main
// thread only.
#include <optional>
#include <string>

namespace BlockingFailurePage {

// Runs a critical alert with `message` and a single way out, "Quit"; with a
// diagnostic receipt's copy text, shows it too and offers to copy it, as
// often as the participant likes. Returns once "Quit" is chosen, with its
// button or with the Quit command's shortcut (Ctrl+Q); ending the process is
// the caller's part.
void showBlockingFailure(const std::string& message, const std::optional<std::string>& diagnosticCopyText);

}  // namespace BlockingFailurePage
