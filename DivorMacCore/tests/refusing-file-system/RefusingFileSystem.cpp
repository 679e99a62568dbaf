// Preloaded into a test's child or a started program, it answers as a home
// folder on NFS or SMB does: renameat2 with RENAME_NOREPLACE is refused with
// EINVAL. With DIVOR_TEST_LINK_REFUSED set, link() is refused with EPERM too,
// as on a share without hard links. With DIVOR_TEST_READ_FAILS_FOR=<name>,
// every read() of a file of that name fails with EIO, as on a failing disk
// or a share whose server went away. With DIVOR_TEST_UNLISTABLE_FOLDER naming
// a folder by its absolute path, opening that folder is refused with EACCES,
// as a folder of mode 000 refuses its owner: a superuser's test gets the
// refusal too. With DIVOR_TEST_UNLISTABLE_WHILE naming a file as well, only
// while that file exists, so that a running program loses the folder when its
// test says. With DIVOR_TEST_UNLISTABLE_SEALED set too, nothing beneath the
// folder can be reached by an absolute path either (opened, listed, looked at
// with stat, lstat, fstatat, statx or access), as mode 000 keeps its owner
// from everything inside. With DIVOR_TEST_LOCKS_REFUSED naming an error
// (ENOLCK, EOPNOTSUPP, ENOSYS or EINVAL), every fcntl lock request fails with
// it, as on a file system that cannot lock files (an NFS mount without its
// lock service). With DIVOR_TEST_REMOVED_BEFORE_LOCK=<name>, the first request
// to set a lock on a file of that name takes the file away first, as a
// holder that leaves at that moment removes its lock file, so that the lock
// is taken on a file the name no longer names; the file is renamed to
// <name>.removed rather than deleted, which shows the test it happened.
// Everything else goes to the C library.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>

#include "DivorMacCore/tests/OpenInterposers.h"

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Whether `fd` is open on a file called `name`.
bool isOpenOn(int fd, const char* name) {
    char link[PATH_MAX];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(path.c_str(), link, sizeof link - 1);
    if (length <= 0) return false;
    link[length] = '\0';
    const char* slash = std::strrchr(link, '/');
    return std::strcmp(slash == nullptr ? link : slash + 1, name) == 0;
}

int realAccess(const char* path, int mode) {
    using Access = int (*)(const char*, int);
    static const Access real = next<Access>("access");
    return real(path, mode);
}

enum class Where { none, folder, beneath };

// Where `path` (absolute; trailing separators aside) lies as to the
// unlistable folder, while it is refused; beneath only when it is sealed.
Where whereRefused(const char* path) {
    const char* refused = ::getenv("DIVOR_TEST_UNLISTABLE_FOLDER");
    if (refused == nullptr || path == nullptr || path[0] != '/') return Where::none;
    std::size_t length = std::strlen(path);
    while (length > 1 && path[length - 1] == '/') --length;
    std::size_t refusedLength = std::strlen(refused);
    while (refusedLength > 1 && refused[refusedLength - 1] == '/') --refusedLength;
    if (length < refusedLength || std::strncmp(path, refused, refusedLength) != 0) return Where::none;
    const bool beneath = length != refusedLength;
    if (beneath && (path[refusedLength] != '/' || ::getenv("DIVOR_TEST_UNLISTABLE_SEALED") == nullptr)) {
        return Where::none;
    }
    const char* switched = ::getenv("DIVOR_TEST_UNLISTABLE_WHILE");
    if (switched != nullptr && realAccess(switched, F_OK) != 0) return Where::none;
    return beneath ? Where::beneath : Where::folder;
}

// Whether opening `path` is refused: the folder, or what is beneath it.
bool unlistable(const char* path) { return whereRefused(path) != Where::none; }

// Whether a look at `path` is refused, setting errno: only what is beneath
// the folder, whose own mode bits can still be read.
bool lookRefused(const char* path) {
    if (whereRefused(path) != Where::beneath) return false;
    errno = EACCES;
    return true;
}

// Every open form ends here; an absolute path names the same file from any
// folder, and on this platform openat and openat64 are one function.
int openAt(int folder, const char* path, int flags, mode_t mode) {
    if (unlistable(path)) {
        errno = EACCES;
        return -1;
    }
    // The mount table a test made up, in place of the machine's.
    if (const char* mounts = ::getenv("DIVOR_TEST_MOUNTINFO");
        mounts != nullptr && std::strcmp(path, "/proc/self/mountinfo") == 0) {
        path = mounts;
    }
    using OpenAt = int (*)(int, const char*, int, ...);
    static const OpenAt real = next<OpenAt>("openat");
    return real(folder, path, flags, mode);
}

}  // namespace

// Every open of the C library's doors (OpenInterposers.h).
int interposedOpenAt(int folder, const char* path, int flags, mode_t mode) { return openAt(folder, path, flags, mode); }

extern "C" DIR* opendir(const char* path) {
    if (unlistable(path)) {
        errno = EACCES;
        return nullptr;
    }
    using OpenDirectory = DIR* (*)(const char*);
    static const OpenDirectory real = next<OpenDirectory>("opendir");
    return real(path);
}

extern "C" int stat(const char* path, struct stat* status) noexcept {
    using Stat = int (*)(const char*, struct stat*);
    static const Stat real = next<Stat>("stat");
    return lookRefused(path) ? -1 : real(path, status);
}

extern "C" int lstat(const char* path, struct stat* status) noexcept {
    using Stat = int (*)(const char*, struct stat*);
    static const Stat real = next<Stat>("lstat");
    return lookRefused(path) ? -1 : real(path, status);
}

extern "C" int stat64(const char* path, struct stat64* status) noexcept {
    using Stat = int (*)(const char*, struct stat64*);
    static const Stat real = next<Stat>("stat64");
    return lookRefused(path) ? -1 : real(path, status);
}

extern "C" int lstat64(const char* path, struct stat64* status) noexcept {
    using Stat = int (*)(const char*, struct stat64*);
    static const Stat real = next<Stat>("lstat64");
    return lookRefused(path) ? -1 : real(path, status);
}

extern "C" int fstatat(int folder, const char* path, struct stat* status, int flags) noexcept {
    using Stat = int (*)(int, const char*, struct stat*, int);
    static const Stat real = next<Stat>("fstatat");
    return lookRefused(path) ? -1 : real(folder, path, status, flags);
}

extern "C" int fstatat64(int folder, const char* path, struct stat64* status, int flags) noexcept {
    using Stat = int (*)(int, const char*, struct stat64*, int);
    static const Stat real = next<Stat>("fstatat64");
    return lookRefused(path) ? -1 : real(folder, path, status, flags);
}

extern "C" int statx(int folder, const char* path, int flags, unsigned int mask, struct statx* status) noexcept {
    using Stat = int (*)(int, const char*, int, unsigned int, struct statx*);
    static const Stat real = next<Stat>("statx");
    return lookRefused(path) ? -1 : real(folder, path, flags, mask, status);
}

extern "C" int access(const char* path, int mode) noexcept { return lookRefused(path) ? -1 : realAccess(path, mode); }

extern "C" int faccessat(int folder, const char* path, int mode, int flags) noexcept {
    using Access = int (*)(int, const char*, int, int);
    static const Access real = next<Access>("faccessat");
    return lookRefused(path) ? -1 : real(folder, path, mode, flags);
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) noexcept {
    if ((flags & RENAME_NOREPLACE) != 0) {
        errno = EINVAL;
        return -1;
    }
    using Rename = int (*)(int, const char*, int, const char*, unsigned int);
    static const Rename real = next<Rename>("renameat2");
    return real(fromFolder, from, toFolder, to, flags);
}

extern "C" int link(const char* from, const char* to) noexcept {
    if (::getenv("DIVOR_TEST_LINK_REFUSED") != nullptr) {
        errno = EPERM;
        return -1;
    }
    using Link = int (*)(const char*, const char*);
    static const Link real = next<Link>("link");
    return real(from, to);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const Read real = next<Read>("read");
    static const char* const failing = ::getenv("DIVOR_TEST_READ_FAILS_FOR");
    if (failing != nullptr && isOpenOn(fd, failing)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, size);
}

namespace {

// The error every lock request fails with; none when locks work.
int lockRefusal() {
    const char* named = ::getenv("DIVOR_TEST_LOCKS_REFUSED");
    if (named == nullptr) return 0;
    const struct {
        const char* name;
        int error;
    } errors[] = {{"ENOLCK", ENOLCK}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}};
    for (const auto& error : errors) {
        if (std::strcmp(named, error.name) == 0) return error.error;
    }
    return ENOLCK;
}

bool asksForALock(int command) {
    return command == F_GETLK || command == F_SETLK || command == F_SETLKW || command == F_OFD_GETLK ||
           command == F_OFD_SETLK || command == F_OFD_SETLKW;
}

bool setsALock(int command) {
    return command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK || command == F_OFD_SETLKW;
}

// Takes the file `fd` is open on away from its name, the first time it is
// one of the name DIVOR_TEST_REMOVED_BEFORE_LOCK gives.
void removeBeforeFirstLock(int fd) {
    static bool removed = false;
    const char* name = ::getenv("DIVOR_TEST_REMOVED_BEFORE_LOCK");
    if (removed || name == nullptr || !isOpenOn(fd, name)) return;
    char link[PATH_MAX];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(path.c_str(), link, sizeof link - 1);
    if (length <= 0) return;
    link[length] = '\0';
    removed = ::rename(link, (std::string(link) + ".removed").c_str()) == 0;
}

}  // namespace

// Every command's third argument, when it has one, is an int or a pointer,
// and either is passed on in a pointer's place as the C library reads it.
extern "C" int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (asksForALock(command)) {
        if (const int refusal = lockRefusal(); refusal != 0) {
            errno = refusal;
            return -1;
        }
        if (setsALock(command)) removeBeforeFirstLock(fd);
    }
    using Control = int (*)(int, int, ...);
    static const Control real = next<Control>("fcntl64") != nullptr ? next<Control>("fcntl64") : next<Control>("fcntl");
    return real(fd, command, argument);
}

// The name the C library's headers give fcntl where file offsets are 64-bit.
extern "C" int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));
