// Preloaded into a test's child or a started program, it answers as a home
// folder on NFS or SMB does: renameat2 with RENAME_NOREPLACE is refused with
// EINVAL. With DIVOR_TEST_LINK_REFUSED set, link() is refused with EPERM too,
// as on a share without hard links. Everything else goes to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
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
