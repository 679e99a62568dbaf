#pragma once
// Where the running program lies, which stands for the application bundle:
// an installed program is `<prefix>/bin/DavivEruZiv`, and its resources lie
// in `<prefix>/share/DavivEruZiv/`. A value; any thread.
#include <filesystem>
#include <string>

struct ProgramBundle {
    std::filesystem::path executable;

    // The running process's own executable (/proc/self/exe); empty when the
    // system does not say.
    static ProgramBundle current();

    // Installed: the executable lies in a folder named "bin".
    bool isInstalled() const;

    // `../share/DavivEruZiv/` + `name`, beside the executable's folder.
    std::filesystem::path resource(const std::string& name) const;
};
