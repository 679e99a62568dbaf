#pragma once
// One participant application per user at a time. The application, and each
// command that writes the files it uses (the collection token, the campaign,
// upload records), hold an advisory lock on one file of the user's runtime
// folder for the life of the process: the application alone, the commands
// beside each other but never beside it. The kernel lets go when the process
// ends, however it ends, so a copy that crashed leaves no stale lock. The
// lock belongs to the open file (not the process), so it also holds where the
// folder lies on NFS. Main thread, before any file of the user's is touched.
#include <filesystem>
#include <string>
#include <variant>

#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"

class UserInstanceLock final {
public:
    enum class Holder { application, command };

    static inline const std::string fileName = "DavivEruZiv.lock";

    // $XDG_RUNTIME_DIR when it names an absolute folder (the user's own, in
    // memory, gone at logout); else the settings' folder: $XDG_CONFIG_HOME
    // (absolute) or $HOME/.config, then DavivEruZiv.
    static std::filesystem::path folder(const ProcessEnvironment::Environment& environment);

    // The lock for `holder`, or, when another process holds it in a way that
    // excludes `holder`, which kind that one is. A missing folder is made
    // 0700. Throws RuntimeError naming the file and the reason when the file
    // cannot be opened or locked.
    static std::variant<UserInstanceLock, Holder> take(const std::filesystem::path& folder, Holder holder);

    const std::filesystem::path& path() const { return path_; }

private:
    UserInstanceLock(std::filesystem::path path, FileDescriptor file);

    std::filesystem::path path_;
    FileDescriptor file_;
};
