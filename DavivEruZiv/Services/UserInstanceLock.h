#pragma once
// One participant application per user at a time. The application, and each
// command that writes the files it uses (the collection token, the campaign,
// upload records), hold an advisory lock for the life of the process: the
// application alone, the commands beside each other but never beside it.
// The lock is one file in the folder of each store the run writes (the
// settings, the data folder, the token's and the campaign's files, the
// keyring's folder), so two starts meet wherever they share a store, however
// their variables and options differ, and never where they share none. The
// kernel lets go when the process ends, however it ends, so a copy that
// crashed leaves no stale lock. The lock belongs to the open file (not the
// process), so on a home shared over NFS with the lock service it also keeps
// out a copy on another computer; a file system that cannot lock at all
// refuses the start instead of letting it run unguarded. Main thread, before
// any file of the user's is touched.
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"

class UserInstanceLock final {
public:
    enum class Holder { application, command };

    // The same name in every folder, so that a folder one run keeps its data
    // in and another its token in is one lock for both.
    static inline const std::string fileName = "DavivEruZiv.lock";

    // A folder whose lock file guards a store, and how to keep that store
    // on a file system that can lock ("set XDG_CONFIG_HOME to a folder on a
    // file system that can lock"), the advice when its own cannot.
    struct Folder {
        std::filesystem::path path;
        std::string remedy;
        // A folder the run only writes into when it is there already (a
        // command's data folder): missing, it holds nothing to guard and is
        // not made for the lock.
        bool onlyWhenPresent = false;
    };

    // The settings folder, where the program places Qt's settings file too
    // (PrivateSettingsFile::placeIn): $XDG_CONFIG_HOME/DavivEruZiv when
    // XDG_CONFIG_HOME is an absolute path, else <home>/.config/DavivEruZiv
    // with $HOME when it is absolute and `databaseHome`, the user database's,
    // when it is unset or relative (as under `env -i`), so that no start
    // depends on the folder it was started from. XDG_RUNTIME_DIR plays no
    // part: it differs between the ways one user starts a program.
    static std::filesystem::path folder(const ProcessEnvironment::Environment& environment,
                                        const std::filesystem::path& databaseHome);
    // With this user's home from the user database.
    static std::filesystem::path folder(const ProcessEnvironment::Environment& environment);

    // The lock for `holder` in every folder (the first one's file is path()),
    // or, when another process holds one of them in a way that excludes
    // `holder`, which kind that one is; then nothing is held, and where the
    // lock files that exist decide it, no folder or file is made. Folders
    // that are one folder (links, bind mounts) are locked once. A missing
    // folder is made 0700. Throws RuntimeError naming the file and the reason
    // when a file cannot be opened or locked; where its file system cannot
    // lock files at all, the error says so and what to do.
    static std::variant<UserInstanceLock, Holder> take(const std::vector<Folder>& folders, Holder holder);
    // The settings folder's alone.
    static std::variant<UserInstanceLock, Holder> take(const std::filesystem::path& folder, Holder holder);

    // The lock file of the first folder: the settings folder's.
    const std::filesystem::path& path() const { return files_.front(); }
    // Every lock file held, each once.
    const std::vector<std::filesystem::path>& files() const { return files_; }

private:
    UserInstanceLock(std::vector<std::filesystem::path> files, std::vector<FileDescriptor> descriptors);

    std::vector<std::filesystem::path> files_;
    std::vector<FileDescriptor> descriptors_;
};
