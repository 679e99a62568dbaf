#pragma once
// Whether a thread of this process holds SIGSEGV back, as it does inside its
// handler: how a test program knows that a second thread's fault has reached
// the handler. Async-signal-safe.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

inline bool holdsSegmentationFaultBack(pid_t thread) {
    char path[64] = "/proc/self/task/";
    std::size_t length = std::string_view(path).size();
    char digits[16];
    std::size_t count = 0;
    for (auto value = static_cast<unsigned>(thread); value != 0 || count == 0; value /= 10) {
        digits[count++] = static_cast<char>('0' + value % 10);
    }
    while (count > 0) path[length++] = digits[--count];
    for (const char c : std::string_view("/status")) path[length++] = c;
    path[length] = '\0';
    const int status = ::open(path, O_RDONLY | O_CLOEXEC);
    if (status < 0) return false;
    char text[4096];
    const ssize_t got = ::read(status, text, sizeof text - 1);
    ::close(status);
    if (got <= 0) return false;
    const std::string_view read(text, static_cast<std::size_t>(got));
    const std::size_t at = read.find("SigBlk:");
    if (at == std::string_view::npos) return false;
    unsigned long long mask = 0;
    for (std::size_t index = at + 7; index < read.size() && read[index] != '\n'; ++index) {
        const char c = read[index];
        if (c >= '0' && c <= '9') mask = mask * 16 + static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') mask = mask * 16 + static_cast<unsigned>(c - 'a' + 10);
    }
    return (mask & (1ULL << (SIGSEGV - 1))) != 0;
}

