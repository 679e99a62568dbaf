#include "DivorMacCore/Foundation/LineInlet.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

LineInlet::LineInlet(FileDescriptor readEnd, std::size_t longestLine, Deliver deliver)
    : readEnd_(std::move(readEnd)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      longestLine_(longestLine == 0 ? 1 : longestLine),
      deliver_(std::move(deliver)) {
    const int flags = ::fcntl(readEnd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(readEnd_.get(), F_SETFL, flags | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

LineInlet::~LineInlet() {
    const std::uint64_t one = 1;
    if (stop_ && ::write(stop_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
        thread_.join();
    } else {
        // Without its wake the thread cannot be told to end; it holds nothing
        // of this object's but the pipe, which stays open with it.
        thread_.detach();
        static_cast<void>(readEnd_.release());
    }
}

void LineInlet::catchUp() {
    const std::lock_guard lock(mutex_);
    int pending = 0;
    if (::ioctl(readEnd_.get(), FIONREAD, &pending) != 0) pending = 0;
    // No more than was there: a writer that keeps writing holds no caller.
    readNow(static_cast<std::uint64_t>(pending));
    handOnUnended();
}

void LineInlet::run() {
    ::pthread_setname_np(::pthread_self(), "output inlet");
    pollfd watched[2] = {{readEnd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    while (true) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents != 0) return;
        const std::lock_guard lock(mutex_);
        if (!readNow(UINT64_MAX)) {
            handOnUnended();
            return;
        }
    }
}

bool LineInlet::readNow(std::uint64_t limit) {
    if (ended_) return false;
    char buffer[16 * 1024];
    while (limit > 0) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit, sizeof buffer));
        const ssize_t count = ::read(readEnd_.get(), buffer, wanted);
        if (count > 0) {
            take(std::string_view(buffer, static_cast<std::size_t>(count)));
            limit -= static_cast<std::uint64_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        ended_ = true;
        return false;
    }
    return true;
}

void LineInlet::take(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const std::size_t room = longestLine_ - unended_.size();
        if (end == std::string_view::npos || end > room) {
            const std::size_t kept = std::min(room, bytes.size());
            unended_.append(bytes.substr(0, kept));
            bytes.remove_prefix(kept);
            if (unended_.size() >= longestLine_) handOnUnended();
            continue;
        }
        unended_.append(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
        deliver_(unended_);
        unended_.clear();
    }
}

void LineInlet::handOnUnended() {
    if (unended_.empty()) return;
    deliver_(unended_);
    unended_.clear();
}
