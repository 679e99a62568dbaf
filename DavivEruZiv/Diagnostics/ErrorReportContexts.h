#pragma once
// The machine facts every error event carries, worded so that the privacy
// filter's patterns let them through: "os" holds the os-release ID
// ("debian", not "Debian GNU/Linux"), its VERSION_ID and the kernel release;
// "device" the DMI product name and family, spaces written as "_"
// ("ThinkPad_X1_Carbon_Gen_11": the filter admits no space), and the machine
// architecture.
// Reads files and uname; any thread.
#include <filesystem>
#include <map>
#include <string>

namespace ErrorReportContexts {

using Contexts = std::map<std::string, std::map<std::string, std::string>>;

// "os": "name", "version", "build"; "device": "model", "family", "arch".
// A fact that cannot be read is left out. os-release and DMI are read below
// `root`.
Contexts currentMachine(const std::filesystem::path& root = "/");

}  // namespace ErrorReportContexts
