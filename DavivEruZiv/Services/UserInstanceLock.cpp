#include "DavivEruZiv/Services/UserInstanceLock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>

#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
#include "DavivEruZiv/Services/FolderWriters.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace fs = std::filesystem;

namespace {

const std::string refusalPrefix = "cannot make sure only one copy of DavivEruZiv runs: ";

using Identity = std::tuple<dev_t, ino_t>;

Identity identityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

// What fcntl answers where the file system has no locks at all (an NFS mount
// without its lock service, some FUSE and SMB mounts, an old kernel without
// open-file locks), as against a lock that is merely held.
bool cannotLockHere(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

[[noreturn]] void refuse(const fs::path& file, const std::string& remedy, const std::string& what, int error) {
    if (cannotLockHere(error)) {
        throw RuntimeError(refusalPrefix + "the file system of " + file.string() + " cannot lock files (" +
                           std::strerror(error) +
                           "), and DavivEruZiv does not run unguarded; make file locking work there (on an NFS home, "
                           "the NFS lock service) or " +
                           remedy);
    }
    throw RuntimeError(refusalPrefix + what + " " + file.string() + ": " + std::strerror(error));
}

// Refuses a folder in which another user could make the lock file first, or
// hold or replace it: that user could keep every start out, or pass for this
// user's running copy.
void requireOwnFolder(const UserInstanceLock::Folder& folder, const struct stat& status) {
    const FolderWriters::Writers writers = FolderWriters::of(folder.path, status, ::geteuid());
    if (writers == FolderWriters::Writers::userAlone) return;
    throw RuntimeError(refusalPrefix + folder.role + " " + folder.path.string() + " " +
                       FolderWriters::why(writers, status) + ", who could take or fake its lock; " + folder.ownRemedy);
}

// Refuses a missing folder that would be made where it is not the user's
// alone: made there, it would be another user's to take or fake its lock,
// or, for a superuser started with a user's home, a folder of the
// superuser's in the user's home that the user can neither use nor remove.
void requireOwnPlaceFor(const UserInstanceLock::Folder& folder) {
    const auto nearest = FolderWriters::nearestThere(folder.path, ::geteuid());
    if (!nearest || nearest->writers == FolderWriters::Writers::userAlone) return;
    throw RuntimeError(refusalPrefix + folder.role + " " + folder.path.string() + " is not there, and " +
                       nearest->folder.string() + ", where it would be made, " +
                       FolderWriters::why(nearest->writers, nearest->status) + "; nothing is made there; " +
                       folder.ownRemedy);
}

[[noreturn]] void refuseForeignLockFile(const fs::path& file, uid_t owner) {
    throw RuntimeError(refusalPrefix + "the lock file " + file.string() + " belongs to another user (uid " +
                       std::to_string(owner) + ") and says nothing of this user's copies; remove it");
}

// A folder of a store, opened through any link on its way.
struct OpenedFolder {
    FileDescriptor descriptor;
    Identity identity;
};

// The folder once it is known to be this user's alone; none when it is
// missing or a file lies on its way (making it then says which).
std::optional<OpenedFolder> openFolder(const UserInstanceLock::Folder& folder) {
    FileDescriptor descriptor(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!descriptor) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return std::nullopt;
        // Another user's folder that this one may not enter says so.
        if (::stat(folder.path.c_str(), &status) == 0) requireOwnFolder(folder, status);
        throw RuntimeError(refusalPrefix + "cannot open " + folder.role + " " + folder.path.string() + ": " +
                           std::strerror(error));
    }
    if (::fstat(descriptor.get(), &status) != 0) {
        throw RuntimeError(refusalPrefix + "cannot examine " + folder.role + " " + folder.path.string() + ": " +
                           std::strerror(errno));
    }
    requireOwnFolder(folder, status);
    return OpenedFolder{std::move(descriptor), identityOf(status)};
}

// One lock file opened, and which file it is: two opens of one file are two
// open-file locks that conflict even within one process.
struct OpenedFile {
    FileDescriptor descriptor;
    Identity identity;
    // Made by this start, so gone again when it is refused.
    bool made = false;
};

// The folder's lock file, opened without following a link and made when
// `make` asks for it; none when it is not there (or, being made, appeared
// and went again meanwhile).
std::optional<OpenedFile> openLockFile(const UserInstanceLock::Folder& folder, const OpenedFolder& opened, bool make) {
    const fs::path file = folder.path / UserInstanceLock::fileName;
    const int at = opened.descriptor.get();
    const char* name = UserInstanceLock::fileName.c_str();
    bool made = false;
    FileDescriptor descriptor;
    if (make) {
        descriptor.reset(::openat(at, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, 0600));
        made = descriptor.valid();
        if (!made && errno != EEXIST) refuse(file, folder.remedy, "cannot open", errno);
    }
    if (!made) descriptor.reset(::openat(at, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!descriptor) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        struct stat status {};
        if (error == EACCES && ::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_uid != ::geteuid()) {
            refuseForeignLockFile(file, status.st_uid);
        }
        refuse(file, folder.remedy, "cannot open", error);
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) refuse(file, folder.remedy, "cannot examine", errno);
    if (status.st_uid != ::geteuid()) refuseForeignLockFile(file, status.st_uid);
    return OpenedFile{std::move(descriptor), identityOf(status), made};
}

// Whether the folder still names the file by the lock's name: a holder that
// left removed it, and a lock on a removed file guards nothing.
bool stillNamed(int folder, const Identity& identity) {
    struct stat status {};
    return ::fstatat(folder, UserInstanceLock::fileName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           identityOf(status) == identity;
}

// Bytes of the file from `start`, `length` of them (0: to its end, however
// long it grows), as a read (shared) or write (alone) lock.
struct flock fileRange(short type, off_t start = 0, off_t length = 0) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return range;
}

// A command that lets go takes its first byte alone, and only that byte, to
// remove the file: a write lock on the whole file is the application's.
struct flock lettingGo(short type) { return fileRange(type, 0, 1); }

extern "C" void interruptWait(int) {}

// Waits on the kernel for `range` at most `bound`: a timer of this thread's
// own interrupts the wait with a signal whose handler does nothing, and
// keeps interrupting it every little while after, so that a wait entered
// just after one interruption is never left to run on. False when the
// bound passed first.
bool waitForLock(int descriptor, struct flock range, std::chrono::milliseconds bound, const fs::path& file,
                 const std::string& remedy) {
    const int wakeSignal = SIGRTMIN;
    struct sigaction interrupting {};
    interrupting.sa_handler = interruptWait;
    ::sigemptyset(&interrupting.sa_mask);
    // No SA_RESTART: the wait must end with EINTR.
    interrupting.sa_flags = 0;
    struct sigaction before {};
    if (::sigaction(wakeSignal, &interrupting, &before) != 0) refuse(file, remedy, "cannot wait for a lock", errno);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, wakeSignal);
    sigset_t blockedBefore;
    ::pthread_sigmask(SIG_UNBLOCK, &only, &blockedBefore);
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = wakeSignal;
    event._sigev_un._tid = static_cast<pid_t>(::gettid());
    timer_t timer{};
    const bool timed = ::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
    const int timerError = errno;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int error = 0;
    bool taken = false;
    if (timed) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
        const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(bound - seconds);
        struct itimerspec when {};
        when.it_value.tv_sec = seconds.count();
        when.it_value.tv_nsec = std::max<long>(rest.count(), seconds.count() == 0 ? 1 : 0);
        when.it_interval.tv_nsec = 50'000'000;
        ::timer_settime(timer, 0, &when, nullptr);
        while (true) {
            if (::fcntl(descriptor, F_OFD_SETLKW, &range) == 0) {
                taken = true;
                break;
            }
            if (errno != EINTR) {
                error = errno;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
        }
        // A signal the timer sent is delivered by now: it is not blocked in
        // this thread, and each call returns through its delivery.
        ::timer_delete(timer);
    }
    ::pthread_sigmask(SIG_SETMASK, &blockedBefore, nullptr);
    ::sigaction(wakeSignal, &before, nullptr);
    if (!timed) {
        throw RuntimeError(refusalPrefix + "cannot time a wait for the lock file " + file.string() + ": " +
                           std::strerror(timerError));
    }
    if (error != 0) refuse(file, remedy, "cannot wait for a lock", error);
    return taken;
}

std::string waitText(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) {
        const long long seconds = wait.count() / 1000;
        return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    }
    return std::to_string(wait.count()) + " ms";
}

// A holder that lets go between the refusal and the question leaves nothing
// to name: the lock is asked for again, a few times.
constexpr int lockAttempts = 8;

// None when it is taken; else the kind of holder that keeps it.
std::optional<UserInstanceLock::Holder> lockWholeFile(int descriptor, const fs::path& file, const std::string& remedy,
                                                      UserInstanceLock::Holder holder,
                                                      std::chrono::milliseconds lettingGoWait) {
    const short wanted = holder == UserInstanceLock::Holder::application ? F_WRLCK : F_RDLCK;
    for (int attempt = 0; attempt < lockAttempts; ++attempt) {
        struct flock range = fileRange(wanted);
        if (::fcntl(descriptor, F_OFD_SETLK, &range) == 0) return std::nullopt;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) refuse(file, remedy, "cannot lock", errno);
        // Every holder holds the first byte: who holds it says who keeps the file.
        struct flock holding = lettingGo(wanted);
        if (::fcntl(descriptor, F_OFD_GETLK, &holding) != 0) refuse(file, remedy, "cannot ask who locks", errno);
        if (holding.l_type == F_RDLCK) return UserInstanceLock::Holder::command;
        if (holding.l_type == F_WRLCK && !(holding.l_start == 0 && holding.l_len == 1)) {
            return UserInstanceLock::Holder::application;
        }
        if (holding.l_type != F_WRLCK) continue;
        // A command in the middle of letting go: it lets go of the first byte
        // as soon as it has removed the file, or as it ends. The start waits
        // for that, then asks again; the file it holds then is found removed
        // and made anew.
        struct flock after = lettingGo(F_RDLCK);
        if (!waitForLock(descriptor, after, lettingGoWait, file, remedy)) {
            throw RuntimeError(refusalPrefix + "the lock file " + file.string() +
                               " is held by another run of this user that has not let go of it for " +
                               waitText(lettingGoWait) +
                               " (a command paused as it ended, by Ctrl+Z or a debugger, or on a stalled file "
                               "system); let that run go on or end it, then start again");
        }
        struct flock none = fileRange(F_UNLCK);
        ::fcntl(descriptor, F_OFD_SETLK, &none);
    }
    // Held by a command each time it was asked for again.
    return UserInstanceLock::Holder::command;
}

// Lets go of a lock file, removing it while no other run holds it: the
// application holds it alone; a command removes it only once it can take its
// first byte alone, the last of the commands beside each other. The lock
// goes with the removal, not with the descriptor's end. A start that opened
// the file meanwhile finds it removed once it holds it, and makes it anew.
void letGo(int folder, int file, bool alone) {
    if (!alone) {
        struct flock first = lettingGo(F_WRLCK);
        if (::fcntl(file, F_OFD_SETLK, &first) != 0) return;
    }
    struct stat status {};
    if (::fstat(file, &status) == 0 && stillNamed(folder, identityOf(status))) {
        ::unlinkat(folder, UserInstanceLock::fileName.c_str(), 0);
    }
    struct flock none = fileRange(F_UNLCK);
    ::fcntl(file, F_OFD_SETLK, &none);
}

}  // namespace

UserInstanceLock::UserInstanceLock(std::vector<fs::path> files, std::vector<Held> held)
    : files_(std::move(files)), held_(std::move(held)) {}

UserInstanceLock::~UserInstanceLock() {
    for (auto entry = held_.rbegin(); entry != held_.rend(); ++entry) {
        letGo(entry->folder.get(), entry->file.get(), entry->alone);
    }
}

UserInstanceLock::Folder UserInstanceLock::settings(const fs::path& folder) {
    return {.path = folder,
            .remedy = "set XDG_CONFIG_HOME to a folder on a file system that can lock",
            .onlyWhenPresent = false,
            .role = "the settings folder",
            .ownRemedy = "set XDG_CONFIG_HOME to a folder of your own"};
}

fs::path UserInstanceLock::folder(const ProcessEnvironment::Environment& environment,
                                  const fs::path& databaseHome) {
    const auto absolute = [](ProcessEnvironment::Environment::const_iterator found,
                             ProcessEnvironment::Environment::const_iterator end) -> std::optional<fs::path> {
        if (found == end || found->second.empty() || found->second.front() != '/') return std::nullopt;
        return fs::path(found->second);
    };
    if (const auto configuration = absolute(environment.find("XDG_CONFIG_HOME"), environment.end())) {
        return (*configuration / "DavivEruZiv").lexically_normal();
    }
    const auto home = absolute(environment.find("HOME"), environment.end());
    return (home.value_or(databaseHome) / ".config" / "DavivEruZiv").lexically_normal();
}

fs::path UserInstanceLock::folder(const ProcessEnvironment::Environment& environment) {
    return folder(environment, BundleRuntimeConfig::homeFolder({}));
}

std::variant<UserInstanceLock, UserInstanceLock::Holder> UserInstanceLock::take(const fs::path& folder,
                                                                                Holder holder,
                                                                                std::chrono::milliseconds lettingGoWait) {
    return take(std::vector<Folder>{settings(folder)}, holder, lettingGoWait);
}

std::variant<UserInstanceLock, UserInstanceLock::Holder> UserInstanceLock::take(const std::vector<Folder>& folders,
                                                                                Holder holder,
                                                                                std::chrono::milliseconds lettingGoWait) {
    if (folders.empty()) throw RuntimeError(refusalPrefix + "no folder to lock");
    const std::size_t count = folders.size();
    std::vector<std::optional<OpenedFolder>> opened(count);
    std::vector<std::optional<OpenedFile>> files(count);
    std::vector<bool> held(count, false);
    // The earlier naming of the same folder (a link, a bind mount), which
    // alone is locked.
    std::vector<std::optional<std::size_t>> sameAs(count);
    const auto sameFolderAs = [&](std::size_t index) -> std::optional<std::size_t> {
        for (std::size_t other = 0; other < count; ++other) {
            if (other != index && opened[other] && !sameAs[other] && opened[other]->identity == opened[index]->identity &&
                (other < index || held[other])) {
                return other;
            }
        }
        return std::nullopt;
    };
    // A lock file that is one held already under another name (a hard link
    // that a copy keeping links left): its second open would be a second
    // lock that conflicts with the first within this one start.
    std::vector<bool> sameFile(count, false);
    const auto heldAlready = [&](const Identity& identity) {
        for (std::size_t other = 0; other < count; ++other) {
            if (held[other] && files[other] && files[other]->identity == identity) return true;
        }
        return false;
    };
    // A refused start leaves nothing: the lock files it made go again.
    const auto undo = [&] {
        for (std::size_t index = 0; index < count; ++index) {
            if (files[index] && files[index]->made && held[index]) {
                letGo(opened[index]->descriptor.get(), files[index]->descriptor.get(),
                      holder == Holder::application);
            }
        }
    };
    try {
        // Every folder that is there is judged before any lock is asked for:
        // one that others could write refuses the start whatever its lock says.
        for (std::size_t index = 0; index < count; ++index) opened[index] = openFolder(folders[index]);
        for (std::size_t index = 0; index < count; ++index) {
            if (opened[index]) sameAs[index] = sameFolderAs(index);
        }
        // The lock files that exist decide a refusal before any folder or
        // file is made, so a refused start leaves no trace. They are asked in
        // the one order of their identities: two starts that share several
        // never hold one each and both end.
        std::vector<std::size_t> order;
        for (std::size_t index = 0; index < count; ++index) {
            if (!opened[index] || sameAs[index]) continue;
            files[index] = openLockFile(folders[index], *opened[index], false);
            if (files[index]) order.push_back(index);
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return files[a]->identity < files[b]->identity; });
        for (const std::size_t index : order) {
            const fs::path file = folders[index].path / fileName;
            if (heldAlready(files[index]->identity)) {
                sameFile[index] = true;
                files[index].reset();
                continue;
            }
            if (const auto keeper = lockWholeFile(files[index]->descriptor.get(), file, folders[index].remedy, holder,
                                                  lettingGoWait)) {
                undo();
                return *keeper;
            }
            // Its last holder removed it on leaving: it is made anew below.
            if (!stillNamed(opened[index]->descriptor.get(), files[index]->identity)) {
                files[index].reset();
                continue;
            }
            held[index] = true;
        }
        // The place of every folder that is not there is judged before any is
        // made: nothing is made where the user does not own the way to it. A
        // start that a lock keeps out has been told so already.
        for (std::size_t index = 0; index < count; ++index) {
            if (!opened[index] && !folders[index].onlyWhenPresent) requireOwnPlaceFor(folders[index]);
        }
        // The missing ones are made in the order given, the settings folder's
        // first.
        for (std::size_t index = 0; index < count; ++index) {
            if (held[index] || sameAs[index] || sameFile[index]) continue;
            if (!opened[index]) {
                if (folders[index].onlyWhenPresent) continue;
                requireOwnPlaceFor(folders[index]);
                try {
                    SecureFiles::createPrivateDirectories(folders[index].path);
                } catch (const std::exception& error) {
                    throw RuntimeError(refusalPrefix + folders[index].role + " " + folders[index].path.string() +
                                       ": " + error.what() + "; " + folders[index].ownRemedy);
                }
                opened[index] = openFolder(folders[index]);
                if (!opened[index]) {
                    throw RuntimeError(refusalPrefix + "cannot open " + folders[index].role + " " +
                                       folders[index].path.string() + ": it went as it was made");
                }
            }
            // One made meanwhile through another naming is held already.
            if ((sameAs[index] = sameFolderAs(index))) continue;
            const fs::path file = folders[index].path / fileName;
            // A file that its last holder removes as it is taken is made again.
            for (int attempt = 0; attempt < 8 && !held[index]; ++attempt) {
                files[index] = openLockFile(folders[index], *opened[index], true);
                if (!files[index]) continue;
                if (heldAlready(files[index]->identity)) {
                    sameFile[index] = true;
                    files[index].reset();
                    break;
                }
                if (const auto keeper = lockWholeFile(files[index]->descriptor.get(), file, folders[index].remedy,
                                                      holder, lettingGoWait)) {
                    undo();
                    return *keeper;
                }
                held[index] = stillNamed(opened[index]->descriptor.get(), files[index]->identity);
            }
            if (!held[index] && !sameFile[index]) {
                throw RuntimeError(refusalPrefix + "the lock file " + file.string() +
                                   " was removed each time it was taken");
            }
        }
    } catch (...) {
        undo();
        throw;
    }
    std::vector<fs::path> paths;
    std::vector<Held> kept;
    for (std::size_t index = 0; index < count; ++index) {
        if (!held[index]) continue;
        paths.push_back(folders[index].path / fileName);
        kept.push_back(Held{std::move(opened[index]->descriptor), std::move(files[index]->descriptor),
                            holder == Holder::application});
    }
    return UserInstanceLock(std::move(paths), std::move(kept));
}
