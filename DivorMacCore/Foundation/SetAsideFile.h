#pragma once
// A local file that cannot be read, moved out of its readers' way and kept
// for inspection: renamed beside itself with a suffix that says why, never
// over an earlier one, since each may be the only copy of what it held.
// Synchronous; the caller's thread.
#include <filesystem>
#include <string>

namespace SetAsideFile {

// Files set aside under one name before a further one is refused.
inline constexpr int maximumSetAside = 100;

// Renames `file` to `file` + `suffix`, or, when that is taken, to `file` +
// `suffix` + "-2", "-3" and on, and returns the new path. The folder is
// flushed; a folder that cannot be flushed does not undo the move. Throws
// FileWriteError when the file cannot be renamed.
std::filesystem::path renameBeside(const std::filesystem::path& file, const std::string& suffix);

}  // namespace SetAsideFile
