#pragma once
// The settings file (the interface language, and the diagnostics receipt that
// is read back at start-up) belongs to the participant alone: 0600 in a 0700
// folder whatever the umask, so that no other local user can read it or plant
// a receipt in it. QSettings creates its folder and file with the umask's
// modes and keeps the mode of a file that exists, so both are made here
// first. GUI thread, after the application's names are set and before the
// first setting is written.
#include <cstddef>
#include <filesystem>

#include "DivorMacCore/Foundation/SecureFiles.h"

// The settings file is not one Qt may use: a link (Qt would read and write
// through it, into whatever it names), no regular file, or larger than any
// the program writes. Its text names the file and why.
struct SettingsFileRefused : FileWriteError {
    using FileWriteError::FileWriteError;
};

namespace PrivateSettingsFile {

// Far above what the program keeps there (the interface language and one
// diagnostics receipt), as its JSON files are bounded.
inline constexpr std::size_t maximumBytes = 8 * 1024 * 1024;

// From now on QSettings() keeps this program's settings in `folder` (the
// settings folder, named for the organisation): the one place the user's
// lock lies too, wherever Qt's own rule (a relative XDG_CONFIG_HOME taken
// from the working folder, a missing HOME taken for the root) would have
// put them.
void placeIn(const std::filesystem::path& folder);

// The file QSettings() writes in `folder`, as its application name names it.
std::filesystem::path location(const std::filesystem::path& folder);

// Missing folders on the way are made 0700, only where the nearest folder
// there is the user's alone (else SettingsFileRefused); the application's own folder
// becomes 0700 and the file 0600 (created empty when missing), also when an
// earlier run under a permissive umask left them open. Throws
// SettingsFileRefused for a file Qt must not use, and FileWriteError naming
// the folder or file and the reason when they cannot be made private.
void prepare(const std::filesystem::path& folder);

// Settings of this run from now on live in memory only: QSettings() neither
// reads nor writes any file of the user's, so a refused file and whatever it
// links to stay exactly as they are, and a run that only reads creates no
// settings file or folder.
void keepInMemoryOnly();

}  // namespace PrivateSettingsFile
