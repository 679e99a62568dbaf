// Preloaded into a test's child or a started program, it answers as a home
// folder on NFS or SMB does: renameat2 with RENAME_NOREPLACE is refused with
// EINVAL. With DIVOR_TEST_LINK_REFUSED set, link() is refused with EPERM too,
// as on a share without hard links. With DIVOR_TEST_READ_FAILS_FOR=<name>,
// every read() of a file of that name fails with EIO, as on a failing disk
// or a share whose server went away. Everything else goes to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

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

}  // namespace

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
