#pragma once
// A file system that refuses renameat2's RENAME_NOREPLACE, as NFS and SMB
// mounts of a home folder do, or one folder's listing (and, sealed,
// everything inside it), as mode 000 does for its owner but not for a
// superuser: the refusing library (refusing-file-system/)
// preloaded into a child of the test program (ChildTestRun.h) or into a
// started program. What a test checks there is first checked to be refused,
// apart from the code under test.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "DivorMacCore/tests/TestFolder.h"

namespace RefusingFileSystem {

// The environment that preloads it; with `linkRefused`, link() is refused too.
inline std::map<std::string, std::string> environment(bool linkRefused = false) {
    std::map<std::string, std::string> changes{{"LD_PRELOAD", DIVOR_REFUSING_FILE_SYSTEM}};
    if (linkRefused) changes.emplace("DIVOR_TEST_LINK_REFUSED", "1");
    return changes;
}

// The environment that preloads it with every read of a file called `name` failing with EIO.
inline std::map<std::string, std::string> readFailingFor(const std::string& name) {
    return {{"LD_PRELOAD", DIVOR_REFUSING_FILE_SYSTEM}, {"DIVOR_TEST_READ_FAILS_FOR", name}};
}

// The environment in which opening `folder` (an absolute path) is refused
// with EACCES.
inline std::map<std::string, std::string> unlistableFolder(const std::filesystem::path& folder) {
    return {{"LD_PRELOAD", DIVOR_REFUSING_FILE_SYSTEM}, {"DIVOR_TEST_UNLISTABLE_FOLDER", folder.string()}};
}

// The same, only while the file `switchedOn` exists.
inline std::map<std::string, std::string> unlistableFolder(const std::filesystem::path& folder,
                                                           const std::filesystem::path& switchedOn) {
    std::map<std::string, std::string> changes = unlistableFolder(folder);
    changes.emplace("DIVOR_TEST_UNLISTABLE_WHILE", switchedOn.string());
    return changes;
}

// The environment in which every fcntl lock request fails with the error
// named (ENOLCK, EOPNOTSUPP, ENOSYS or EINVAL), as on a file system that
// cannot lock files.
inline std::map<std::string, std::string> locksRefusedWith(const std::string& errorName) {
    return {{"LD_PRELOAD", DIVOR_REFUSING_FILE_SYSTEM}, {"DIVOR_TEST_LOCKS_REFUSED", errorName}};
}

// The environment in which the first lock set on a file called `name`
// finds it taken away just before, as when its last holder leaves then (it
// is renamed to `name`.removed, which shows it happened).
inline std::map<std::string, std::string> removedBeforeFirstLock(const std::string& name) {
    return {{"LD_PRELOAD", DIVOR_REFUSING_FILE_SYSTEM}, {"DIVOR_TEST_REMOVED_BEFORE_LOCK", name}};
}

// The environment in which /proc/self/mountinfo reads as the file
// `mountinfo` (a table the test wrote, with the mounts it needs).
inline std::map<std::string, std::string> mountTableFrom(const std::filesystem::path& mountinfo) {
    return {{"LD_PRELOAD", DIVOR_REFUSING_FILE_SYSTEM}, {"DIVOR_TEST_MOUNTINFO", mountinfo.string()}};
}

// The error this process's open-file lock requests fail with; 0 when they work.
inline int lockRefusalHere() {
    const TestFolder folder;
    const int fd = ::open((folder.path / "probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    const int answer = ::fcntl(fd, F_OFD_SETLK, &range) == 0 ? 0 : errno;
    ::close(fd);
    return answer;
}

// As unlistableFolder while `switchedOn` exists, and nothing beneath `folder`
// can be reached either: mode 000 as
// its owner meets it, a superuser's test included.
inline std::map<std::string, std::string> sealedFolder(const std::filesystem::path& folder,
                                                       const std::filesystem::path& switchedOn) {
    std::map<std::string, std::string> changes = unlistableFolder(folder, switchedOn);
    changes.emplace("DIVOR_TEST_UNLISTABLE_SEALED", "1");
    return changes;
}

// Whether this process is refused a listing of `folder`.
inline bool refusesListing(const std::filesystem::path& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return errno == EACCES;
    ::closedir(listing);
    return false;
}

// Whether this process's renameat2 refuses the flag.
inline bool refusesNoReplaceHere() {
    const TestFolder folder;
    std::ofstream(folder.path / "probe") << "probe";
    const int answer = ::renameat2(AT_FDCWD, (folder.path / "probe").c_str(), AT_FDCWD,
                                   (folder.path / "probed").c_str(), RENAME_NOREPLACE);
    return answer != 0 && errno == EINVAL;
}

}  // namespace RefusingFileSystem
