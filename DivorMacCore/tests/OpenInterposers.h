#pragma once
// The C library's doors into open(2), for a preload library of the tests that
// changes what some opens do: open, openat, their 64-bit names and the
// fortified __open_2 forms take their mode as open(2) does and all end in the
// one function the library defines, interposedOpenAt. Included by that
// library's one source file only: it defines the doors.
#include <fcntl.h>
#include <sys/types.h>

#include <cstdarg>

int interposedOpenAt(int folder, const char* path, int flags, mode_t mode);

namespace OpenInterposers {

inline mode_t modeOf(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, unsigned int))
                                                                       : 0;
}

}  // namespace OpenInterposers

extern "C" int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = OpenInterposers::modeOf(flags, arguments);
    va_end(arguments);
    return interposedOpenAt(AT_FDCWD, path, flags, mode);
}

// On this platform the 64-bit names are the same functions.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

extern "C" int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = OpenInterposers::modeOf(flags, arguments);
    va_end(arguments);
    return interposedOpenAt(folder, path, flags, mode);
}

extern "C" int openat64(int folder, const char* path, int flags, ...) __attribute__((alias("openat")));

extern "C" int __open_2(const char* path, int flags) { return interposedOpenAt(AT_FDCWD, path, flags, 0); }

extern "C" int __open64_2(const char* path, int flags) __attribute__((alias("__open_2")));
