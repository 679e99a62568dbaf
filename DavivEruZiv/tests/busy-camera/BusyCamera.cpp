// Preloaded into a test's child or a started program: a webcam that another
// program holds, behind a driver that opens its camera to one program at a
// time. The video4linux class folder (/sys/class/video4linux) reads as the
// folder DIVOR_TEST_VIDEO_CLASS names, where the test laid out a webcam's
// entries (the emulated webcam's), and every open of a node /dev/video<N>
// answers EBUSY. Every other path goes to the C library as it is. Built
// with the tests only; the program itself reads no such variable.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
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

constexpr const char* videoClass = "/sys/class/video4linux";

// `path` with the video4linux class folder read from the test's folder, or
// none when it lies elsewhere.
bool redirected(const char* path, std::string& into) {
    const char* replacement = ::getenv("DIVOR_TEST_VIDEO_CLASS");
    if (replacement == nullptr || path == nullptr) return false;
    const std::size_t length = std::strlen(videoClass);
    if (std::strncmp(path, videoClass, length) != 0 || (path[length] != '\0' && path[length] != '/')) return false;
    into = std::string(replacement) + (path + length);
    return true;
}

// The path to hand on: redirected, or as given.
const char* resolved(const char* path, std::string& storage) {
    return redirected(path, storage) ? storage.c_str() : path;
}

// /dev/video<N>: a capture or metadata node of a camera.
bool isVideoNode(const char* path) {
    constexpr const char* prefix = "/dev/video";
    if (path == nullptr || std::strncmp(path, prefix, std::strlen(prefix)) != 0) return false;
    const char* number = path + std::strlen(prefix);
    if (*number == '\0') return false;
    for (; *number != '\0'; ++number) {
        if (std::isdigit(static_cast<unsigned char>(*number)) == 0) return false;
    }
    return true;
}

// Every open form ends here.
int openAt(int folder, const char* path, int flags, mode_t mode) {
    if (isVideoNode(path)) {
        errno = EBUSY;
        return -1;
    }
    std::string storage;
    using OpenAt = int (*)(int, const char*, int, ...);
    static const OpenAt real = next<OpenAt>("openat");
    return real(folder, resolved(path, storage), flags, mode);
}

}  // namespace

// Every open of the C library's doors (OpenInterposers.h).
int interposedOpenAt(int folder, const char* path, int flags, mode_t mode) { return openAt(folder, path, flags, mode); }

// The C library opens a stream's file by its own inner call, past open().
extern "C" FILE* fopen(const char* path, const char* mode) {
    using Open = FILE* (*)(const char*, const char*);
    static const Open real = next<Open>("fopen");
    if (isVideoNode(path)) {
        errno = EBUSY;
        return nullptr;
    }
    std::string storage;
    return real(resolved(path, storage), mode);
}

extern "C" FILE* fopen64(const char* path, const char* mode) __attribute__((alias("fopen")));

extern "C" DIR* opendir(const char* path) {
    using OpenDirectory = DIR* (*)(const char*);
    static const OpenDirectory real = next<OpenDirectory>("opendir");
    std::string storage;
    return real(resolved(path, storage));
}

extern "C" int stat(const char* path, struct stat* status) noexcept {
    using Stat = int (*)(const char*, struct stat*);
    static const Stat real = next<Stat>("stat");
    std::string storage;
    return real(resolved(path, storage), status);
}

extern "C" int lstat(const char* path, struct stat* status) noexcept {
    using Stat = int (*)(const char*, struct stat*);
    static const Stat real = next<Stat>("lstat");
    std::string storage;
    return real(resolved(path, storage), status);
}

extern "C" int stat64(const char* path, struct stat64* status) noexcept {
    using Stat = int (*)(const char*, struct stat64*);
    static const Stat real = next<Stat>("stat64");
    std::string storage;
    return real(resolved(path, storage), status);
}

extern "C" int lstat64(const char* path, struct stat64* status) noexcept {
    using Stat = int (*)(const char*, struct stat64*);
    static const Stat real = next<Stat>("lstat64");
    std::string storage;
    return real(resolved(path, storage), status);
}

extern "C" char* realpath(const char* path, char* resolvedPath) noexcept {
    using Resolve = char* (*)(const char*, char*);
    static const Resolve real = next<Resolve>("realpath");
    std::string storage;
    return real(resolved(path, storage), resolvedPath);
}
