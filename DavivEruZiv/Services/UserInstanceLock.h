#pragma once
// One participant application per user at a time. The application, and each
// command that writes the files it uses (the collection token, the campaign,
// upload records), hold an advisory lock for the life of the process: the
// application alone, the commands beside each other but never beside it.
// The lock is one hidden file in the folder of each store the run writes (the
// settings, the data folder and its sessions, the token's and the campaign's
// files, the keyring's folder), so two starts meet wherever they share a
// store, however their variables and options differ, and never where they
// share none. The kernel lets go when the process ends, however it ends, so a
// copy that crashed leaves no stale lock; the last holder to leave removes the
// file, so a folder holds it only while a run uses the folder (or after a
// crash, until the next run there). The lock belongs to the open file (not the
// process), so on a home shared over NFS with the lock service it also keeps
// out a copy on another computer; a file system that cannot lock at all
// refuses the start instead of letting it run unguarded.
//
// No other user can deny, delay or mislabel a start: a folder that is
// another user's, or that others may write (FolderWriters, its ACL
// included), refuses the start with a line that names it and why, before any
// lock is asked for there, and so does a missing folder whose nearest folder
// there is not the user's alone, before anything is made (a superuser started
// with a user's home makes nothing there); a lock file of another owner
// refuses it too, never passing for this user's running copy. Main thread,
// before any file of the user's is touched.
#include <chrono>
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
    // in and another its token in is one lock for both. Hidden, and named
    // for whose lock it is, beside a participant's own files.
    static inline const std::string fileName = ".DavivEruZiv.lock";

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
        // What the folder is to the run ("the data folder"), and how to keep
        // that store in a folder of the user's own ("choose a data folder
        // (--data-dir) of your own"): the advice when the folder is another
        // user's, others may write it, or it cannot be made.
        std::string role = "the folder";
        std::string ownRemedy = "use a folder of your own";
    };

    // The settings folder as a store, with its advice.
    static Folder settings(const std::filesystem::path& folder);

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

    // How long a start waits for a command of this user's that is letting go
    // of a lock file (it holds the file's first byte alone only to remove
    // it): a command stopped just then (Ctrl+Z, a debugger, a stalled file
    // system) would otherwise hold every start without a word.
    static constexpr std::chrono::milliseconds lettingGoBound{3000};

    // The lock for `holder` in every folder (the first one's file is path()),
    // or, when another process holds one of them in a way that excludes
    // `holder`, which kind that one is; then nothing is held, and where the
    // lock files that exist decide it, no folder or file is made. Folders
    // that are one folder (links, bind mounts), and lock files that are one
    // file (hard links), are locked once. A missing folder is made 0700, only
    // where the nearest folder there on its way is the user's alone. A
    // command letting go is waited for `lettingGoWait` at most; after that
    // RuntimeError says the lock file is held by another run of this user
    // and what to do. Throws RuntimeError naming the file and the reason
    // when a file cannot be opened or locked; where its file system cannot
    // lock files at all, the error says so and what to do. A folder that is
    // another user's or that others may write, and a lock file of another
    // owner, throw RuntimeError naming it and why before anything is locked.
    static std::variant<UserInstanceLock, Holder> take(const std::vector<Folder>& folders, Holder holder,
                                                       std::chrono::milliseconds lettingGoWait = lettingGoBound);
    // The settings folder's alone.
    static std::variant<UserInstanceLock, Holder> take(const std::filesystem::path& folder, Holder holder,
                                                       std::chrono::milliseconds lettingGoWait = lettingGoBound);

    // The lock file of the first folder: the settings folder's.
    const std::filesystem::path& path() const { return files_.front(); }
    // Every lock file held, each once.
    const std::vector<std::filesystem::path>& files() const { return files_; }

    // Lets go of every lock file, removing each one no other run holds.
    ~UserInstanceLock();
    UserInstanceLock(UserInstanceLock&&) noexcept = default;
    UserInstanceLock& operator=(UserInstanceLock&&) = delete;
    UserInstanceLock(const UserInstanceLock&) = delete;
    UserInstanceLock& operator=(const UserInstanceLock&) = delete;

private:
    // One lock file held: its folder stays open, so that the file is removed
    // from the folder it was taken in, whatever its path names by then.
    struct Held {
        FileDescriptor folder;
        FileDescriptor file;
        // Whether it is held alone (the application's), or beside others.
        bool alone = false;
    };

    UserInstanceLock(std::vector<std::filesystem::path> files, std::vector<Held> held);

    std::vector<std::filesystem::path> files_;
    std::vector<Held> held_;
};
