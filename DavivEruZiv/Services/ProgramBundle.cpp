/*
 * Derives the program's resource paths from the location of its own executable.
 */
#include "DavivEruZiv/Services/ProgramBundle.h"

#include <system_error>

ProgramBundle ProgramBundle::current() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) executable.clear();
    return ProgramBundle{executable};
}

bool ProgramBundle::isInstalled() const {
    return !executable.empty() && executable.parent_path().filename() == "bin";
}

std::filesystem::path ProgramBundle::resource(const std::string& name) const {
    if (executable.empty()) return {};
    // Works on the path's text without looking at the disk: /opt/x/bin/DavivEruZiv and "a.png"
    // give /opt/x/share/DavivEruZiv/a.png, whether or not that exists.
    return (executable.parent_path().parent_path() / "share" / "DavivEruZiv" / name).lexically_normal();
}
