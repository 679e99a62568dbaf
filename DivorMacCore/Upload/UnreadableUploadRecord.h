#pragma once
// An upload record that fails alike at every read, moved out of the way so
// that the session's upload can start again, and what its absence leaves
// unknown: how the server holds the parts sent under it. This is the one
// place a record is set aside: the upload, the application's start and its
// upload worker, and the headless commands all come through here.
// Synchronous; the caller's thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "DivorMacCore/Upload/PersistedUploadState.h"

namespace UnreadableUploadRecord {

inline const std::string suffix = ".unreadable";

using LogLine = std::function<void(const std::string&)>;
using Reader = std::function<std::optional<PersistedUploadState>(const std::filesystem::path&)>;

// PersistedUploadState::load without a journal notice.
std::optional<PersistedUploadState> plainRead(const std::filesystem::path& sessionDirectory);

// The folder's record as `read` gives it. One that fails alike at every read
// (UndecodableRecordError) is renamed beside itself with the suffix (see
// SetAsideFile::renameBeside), `log` gets "upload record <file> cannot be
// read (<why>); set aside as <name>", and none is returned. Any other error
// of `read` passes through and leaves the record where it is; a rename that
// fails throws FileWriteError "upload record <file> cannot be read (<why>)
// nor set aside: <failure>". The caller holds the folder's lock, or knows
// no upload runs in it.
std::optional<PersistedUploadState> readOrSetAside(const std::filesystem::path& sessionDirectory, const LogLine& log,
                                                   const Reader& read = plainRead);

// The same for one folder of a scan, under the folder's lock: a folder
// another upload holds is left to it. Never throws: a record that cannot be
// read now is left in place and one that cannot be set aside stays, each
// with its own line. `afterSetAside` is added to the line of a record set aside.
void setAsideIn(const std::filesystem::path& sessionDirectory, const LogLine& log,
                const std::string& afterSetAside = "", const Reader& read = plainRead);

// setAsideIn for every folder under `<dataRoot>/sessions`.
void setAsideEverywhere(const std::filesystem::path& dataRoot, const LogLine& log);

// Whether a record of this folder was ever set aside. The server keeps every
// part it took under its number until a part of the same number replaces
// it, and the cut of those parts went with the record.
bool wasSetAside(const std::filesystem::path& sessionDirectory);

}  // namespace UnreadableUploadRecord
