#pragma once
// A file system that refuses renameat2's RENAME_NOREPLACE, as NFS and SMB
// mounts of a home folder do: the refusing library (refusing-file-system/)
// preloaded into a child of the test program (ChildTestRun.h) or into a
// started program. What a test checks there is first checked to be refused,
// apart from the code under test.
#include <fcntl.h>
#include <stdio.h>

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

// Whether this process's renameat2 refuses the flag.
inline bool refusesNoReplaceHere() {
    const TestFolder folder;
    std::ofstream(folder.path / "probe") << "probe";
    const int answer = ::renameat2(AT_FDCWD, (folder.path / "probe").c_str(), AT_FDCWD,
                                   (folder.path / "probed").c_str(), RENAME_NOREPLACE);
    return answer != 0 && errno == EINVAL;
}

}  // namespace RefusingFileSystem
