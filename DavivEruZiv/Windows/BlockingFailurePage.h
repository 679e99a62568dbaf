#pragma once
// The last, blocking message before the application fails closed. Main
// thread only.
#include <optional>
#include <string>
#include <vector>

namespace BlockingFailurePage {

// Runs a critical alert with `message` and a single way out, "Quit"; with a
// diagnostic receipt's copy text, shows it too and offers to copy it, as
// often as the participant likes. Returns once "Quit" is chosen, with its
// button or with the Quit command's shortcut (Ctrl+Q); ending the process is
// the caller's part. No passage of `keptWhole` in the message (a file name,
// a command to type) is broken across lines where the page can help it.
void showBlockingFailure(const std::string& message, const std::optional<std::string>& diagnosticCopyText,
                         const std::vector<std::string>& keptWhole = {});

}  // namespace BlockingFailurePage
