#pragma once
// A local file that cannot be read, moved out of its readers' way and kept
// for inspection: renamed beside itself with a suffix that says why, never
// over an earlier one, since each may be the only copy of what it held, also
// where the file system refuses RENAME_NOREPLACE; a file there needs hard
// links (see RenameWithoutReplacing.h). Synchronous; the caller's thread.
#include <filesystem>
#include <string>

#include "DivorMacCore/Foundation/RenameWithoutReplacing.h"

namespace SetAsideFile {

// Names numbered "-2" to this one; past them, a random part.
inline constexpr int numberedSetAsides = 100;

// Renames `file` to `file` + `suffix`, or, when that is taken, to `file` +
// `suffix` + "-2", "-3" and on to "-100", then `file` + `suffix` + "-" and 16
// random hexadecimal digits, and returns the new path: no count of earlier
// ones refuses a further one. The folder is flushed; a folder that cannot be
// flushed does not undo the move. Throws FileWriteError when the file cannot
// be renamed. `calls` are the file system's, or a share's in tests.
std::filesystem::path renameBeside(const std::filesystem::path& file, const std::string& suffix,
                                   RenameWithoutReplacing::SystemCalls& calls = RenameWithoutReplacing::kernel());

}  // namespace SetAsideFile
