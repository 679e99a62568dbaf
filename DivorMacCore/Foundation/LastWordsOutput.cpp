/*
 * Picks in the constructor, once, the call by which bytes go out, and keeps that choice in way_.
 * write() then repeats writeSome() until nothing is left, and when the output is full
 * waitForRoom() decides whether to try again. Once refused_ is set it stays set, so the words may
 * be cut short but never resume after a gap.
 */
#include "DivorMacCore/Foundation/LastWordsOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

std::int64_t steadyNanoseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

LastWordsOutput::LastWordsOutput(int descriptor) : shared_(descriptor) {
    struct stat facts {};
    if (::fstat(descriptor, &facts) != 0) return;
    if (S_ISSOCK(facts.st_mode)) {
        way_ = Way::socket;
        return;
    }
    if (!S_ISFIFO(facts.st_mode) && ::isatty(descriptor) == 0) return;
    // A pipe opened again is a writer of the same pipe; a terminal, the same
    // terminal, and never this process's controlling one.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
    own_.reset(::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Opening can fail, for instance on a pipe that has no reader; the shared descriptor then
    // serves, in pieces.
    way_ = own_ ? Way::ownDescription : Way::pieces;
}

void LastWordsOutput::write(const char* bytes, std::size_t count) noexcept {
    if (refused_) return;
    // The time starts at the first write, since the object may have been made long before.
    if (began_ < 0) began_ = steadyNanoseconds();
    while (count > 0) {
        const long written = writeSome(bytes, count);
        if (written > 0) {
            bytes += written;
            count -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForRoom()) continue;
        refused_ = true;
        return;
    }
}

long LastWordsOutput::writeSome(const char* bytes, std::size_t count) noexcept {
    switch (way_) {
        case Way::ownDescription:
            return ::write(own_.get(), bytes, count);
        case Way::socket:
            return ::send(shared_, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
        case Way::pieces: {
            // A pipe with room for one piece takes it whole at once.
            pollfd writable{shared_, POLLOUT, 0};
            if (::poll(&writable, 1, 0) != 1 || (writable.revents & POLLOUT) == 0) {
                // EAGAIN sends write() into waitForRoom(), while EPIPE ends the words at once.
                errno = (writable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? EPIPE : EAGAIN;
                return -1;
            }
            return ::write(shared_, bytes, std::min<std::size_t>(count, PIPE_BUF));
        }
        case Way::plain:
            break;
    }
    return ::write(shared_, bytes, count);
}

bool LastWordsOutput::waitForRoom() noexcept {
    const std::int64_t left = began_ + wholeNanoseconds - steadyNanoseconds();
    if (left <= 0) return false;
    // With 950 ms spent, only the remaining 50 ms are waited, not the full stall.
    const std::int64_t wait = std::min(left, stallNanoseconds);
    pollfd writable{way_ == Way::ownDescription ? own_.get() : shared_, POLLOUT, 0};
    // Rounded up to whole milliseconds, so that a remainder of 400'000 ns waits 1 ms instead of
    // not at all.
    const int ready = ::poll(&writable, 1, static_cast<int>((wait + 999'999) / 1'000'000));
    // An interrupted wait counts as room: the write is tried again, and the whole time still
    // bounds the retries.
    if (ready < 0) return errno == EINTR;
    return ready == 1 && (writable.revents & POLLOUT) != 0;
}
