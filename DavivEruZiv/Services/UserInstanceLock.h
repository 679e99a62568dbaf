#pragma once
// One participant application per user at a time. The application, and each
// command that writes the files it uses (the collection token, the campaign,
// upload records), hold an advisory lock on one file of the user's settings
// folder for the life of the process: the application alone, the commands
// beside each other but never beside it. The folder depends on the home and
// the settings variables only, never on the login session, so a start from a
// terminal, su, ssh, cron or a launcher meets the same file. The kernel lets
// go when the process ends, however it ends, so a copy that crashed leaves no
// stale lock. The lock belongs to the open file (not the process), so on a
// home shared over NFS it also keeps out a copy on another computer; a file
// system that cannot lock at all refuses the start instead of letting it run
// unguarded. Main thread, before any file of the user's is touched.
#include <filesystem>
#include <string>
#include <variant>

#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"

class UserInstanceLock final {
public:
    enum class Holder { application, command };

    static inline const std::string fileName = "DavivEruZiv.lock";

    // Beside the settings file: $XDG_CONFIG_HOME/DavivEruZiv when
    // XDG_CONFIG_HOME names an absolute folder, else <home>/.config/DavivEruZiv
    // with the home BundleRuntimeConfig::homeFolder finds. XDG_RUNTIME_DIR
    // plays no part: it differs between the ways one user starts a program.
    static std::filesystem::path folder(const ProcessEnvironment::Environment& environment);

    // The lock for `holder`, or, when another process holds it in a way that
    // excludes `holder`, which kind that one is. A missing folder is made
    // 0700. Throws RuntimeError naming the file and the reason when the file
    // cannot be opened or locked; where its file system cannot lock files at
    // all, the error says so and what to do.
    static std::variant<UserInstanceLock, Holder> take(const std::filesystem::path& folder, Holder holder);

    const std::filesystem::path& path() const { return path_; }

private:
    UserInstanceLock(std::filesystem::path path, FileDescriptor file);

    std::filesystem::path path_;
    FileDescriptor file_;
};
