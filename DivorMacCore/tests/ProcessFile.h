#pragma once
// A file of /proc read for a test, never throwing. A process may end between
// the open and the read of one of its files, and the read then fails with
// ESRCH: libstdc++'s file streams throw on a failed read whatever their
// exception mask says, so a test that read /proc through them failed now and
// then for a process that merely ended.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "DivorMacCore/Foundation/FileDescriptor.h"

// The file's bytes; empty when it cannot be opened, and what was read before
// a failed read.
inline std::string processFileText(const std::filesystem::path& file) {
    std::string text;
    const FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor) return text;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(descriptor.get(), buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        return text;
    }
}

// Its first line, without the newline.
inline std::string processFileFirstLine(const std::filesystem::path& file) {
    std::string text = processFileText(file);
    text.resize(std::min(text.find('\n'), text.size()));
    return text;
}
