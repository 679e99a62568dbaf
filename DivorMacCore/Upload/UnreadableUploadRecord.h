#pragma once
// An upload record that fails alike at every read, moved out of the way so
// that the session's upload can start again, and what its absence leaves
// unknown: how the server holds the parts sent under it. Synchronous; the
// caller's thread, holding the session folder's lock.
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace UnreadableUploadRecord {

inline const std::string suffix = ".unreadable";

// Renames the folder's "upload_state.json", which fails with `why`, beside
// itself with the suffix (see SetAsideFile::renameBeside) and returns the
// one line that says so: "upload record <file> cannot be read (<why>); set
// aside as <name>". Throws FileWriteError.
std::string setAside(const std::filesystem::path& sessionDirectory, const std::exception& why);

// The same for every folder under `<dataRoot>/sessions` whose record fails
// alike at every read, each line to `log`; a folder another upload holds is
// left to it, and one that cannot be set aside is said so in its line.
void setAsideEverywhere(const std::filesystem::path& dataRoot, const std::function<void(const std::string&)>& log);

// Whether a record of this folder was ever set aside. The server keeps every
// part it took under its number until a part of the same number replaces
// it, and the cut of those parts went with the record: a new upload must
// replace every part number such a cut could have used.
bool wasSetAside(const std::filesystem::path& sessionDirectory);

}  // namespace UnreadableUploadRecord
