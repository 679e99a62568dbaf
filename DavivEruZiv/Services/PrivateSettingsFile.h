#pragma once
// The settings file (the interface language, and the diagnostics receipt that
// is read back at start-up) belongs to the participant alone: 0600 in a 0700
// folder whatever the umask, so that no other local user can read it or plant
// a receipt in it. QSettings creates its folder and file with the umask's
// modes and keeps the mode of a file that exists, so both are made here
// first. GUI thread, after the application's names are set and before the
// first setting is written.
#include <filesystem>

namespace PrivateSettingsFile {

// The file QSettings() writes, as its organisation and application names and
// the configured paths place it.
std::filesystem::path location();

// Missing folders on the way are made 0700; the application's own folder
// becomes 0700 and the file 0600 (created empty when missing), also when an
// earlier run under a permissive umask left them open. Throws FileWriteError
// naming the folder or file and the reason.
void prepare();

}  // namespace PrivateSettingsFile
