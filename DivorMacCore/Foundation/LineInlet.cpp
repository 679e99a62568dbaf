#include "DivorMacCore/Foundation/LineInlet.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// What one read takes at most; kept whole among the last bytes.
constexpr std::size_t readBytes = 16 * 1024;
static_assert(readBytes <= LineInlet::keptBytes);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// How long a dying process waits for another thread's read: a moment for
// a thread that was not running, and never for ever.
constexpr int dyingWaitMilliseconds = 1000;

}  // namespace

std::int64_t LineInlet::steadyNanoseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

LineInlet::LineInlet(FileDescriptor readEnd, std::size_t longestLine, Deliver deliver, Clock clock)
    : readEnd_(std::move(readEnd)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      longestLine_(longestLine == 0 ? 1 : longestLine),
      deliver_(std::move(deliver)),
      kept_(new char[keptBytes]),
      clock_(clock) {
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
        if (watched[1].revents != 0 || dying_.load()) return;
        const std::lock_guard lock(mutex_);
        if (!readNow(UINT64_MAX)) {
            handOnUnended();
            return;
        }
    }
}

void LineInlet::pass(std::string_view words) {
    const std::lock_guard lock(mutex_);
    int pending = 0;
    if (::ioctl(readEnd_.get(), FIONREAD, &pending) != 0) pending = 0;
    readNow(static_cast<std::uint64_t>(pending));
    // Kept as a read is, so that a death on another thread waits for it.
    reading_.store(static_cast<pid_t>(::gettid()));
    if (dying_.load()) {
        reading_.store(0);
        return;
    }
    keep(words.data(), words.size());
    reading_.store(0);
    // A line of their own, as a library's message is.
    handOnUnended();
    take(words);
}

void LineInlet::writeLastWords(LastWordsOutput& output, std::uint64_t settled) noexcept {
    dying_.store(true);
    // A read another thread is in: what it took is kept right after it.
    const auto self = static_cast<pid_t>(::gettid());
    for (int waited = 0; waited < dyingWaitMilliseconds; ++waited) {
        const pid_t reader = reading_.load();
        if (reader == 0 || reader == self) break;
        ::poll(nullptr, 0, 1);
    }
    const std::uint64_t from = std::min(settled, takenSince(clock_() - lastMomentsNanoseconds));
    // What the pipe still holds comes after everything taken, and a flood in
    // it pushes older bytes out of the last keptBytes as it would have taken
    // live.
    keepWhatThePipeHolds();
    const std::uint64_t taken = taken_.load(std::memory_order_acquire);
    std::uint64_t at = std::max(from, taken > keptBytes ? taken - keptBytes : 0);
    while (at < taken) {
        const auto offset = static_cast<std::size_t>(at % keptBytes);
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(taken - at, keptBytes - offset));
        output.write(kept_.get() + offset, piece);
        at += piece;
    }
}

void LineInlet::keepWhatThePipeHolds() noexcept {
    // No more than the pipe holds now: a writer that keeps writing holds no end.
    int pending = 0;
    if (::ioctl(readEnd_.get(), FIONREAD, &pending) != 0) pending = 0;
    auto left = static_cast<std::size_t>(std::max(pending, 0));
    std::uint64_t taken = taken_.load(std::memory_order_relaxed);
    while (left > 0) {
        const auto at = static_cast<std::size_t>(taken % keptBytes);
        const ssize_t count = ::read(readEnd_.get(), kept_.get() + at, std::min(left, keptBytes - at));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        taken += static_cast<std::uint64_t>(count);
        left -= std::min(left, static_cast<std::size_t>(count));
        noteTaken(taken);
    }
}

bool LineInlet::readNow(std::uint64_t limit) {
    if (ended_) return false;
    char buffer[readBytes];
    while (limit > 0) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit, sizeof buffer));
        // Told before the read: a dying process then waits until what it
        // takes is kept, and once it is dying no read begins.
        reading_.store(static_cast<pid_t>(::gettid()));
        if (dying_.load()) {
            reading_.store(0);
            return true;
        }
        const ssize_t count = ::read(readEnd_.get(), buffer, wanted);
        if (count > 0) keep(buffer, static_cast<std::size_t>(count));
        reading_.store(0);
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

void LineInlet::keep(const char* bytes, std::size_t count) noexcept {
    std::uint64_t taken = taken_.load(std::memory_order_relaxed);
    while (count > 0) {
        const auto at = static_cast<std::size_t>(taken % keptBytes);
        const std::size_t piece = std::min(count, keptBytes - at);
        std::memcpy(kept_.get() + at, bytes, piece);
        bytes += piece;
        count -= piece;
        taken += piece;
    }
    noteTaken(taken);
}

void LineInlet::noteTaken(std::uint64_t taken) noexcept {
    taken_.store(taken, std::memory_order_release);
    const std::uint64_t reads = reads_.load(std::memory_order_relaxed);
    readEnds_[reads % keptReads].store(taken, std::memory_order_relaxed);
    readMoments_[reads % keptReads].store(clock_(), std::memory_order_relaxed);
    reads_.store(reads + 1, std::memory_order_release);
}

std::uint64_t LineInlet::takenSince(std::int64_t moment) const noexcept {
    const std::uint64_t reads = reads_.load(std::memory_order_acquire);
    std::uint64_t since = taken_.load(std::memory_order_acquire);
    for (std::uint64_t back = 1; back <= std::min<std::uint64_t>(reads, keptReads); ++back) {
        if (readMoments_[(reads - back) % keptReads].load(std::memory_order_relaxed) < moment) return since;
        // A read of the last moments: its bytes begin where the read before
        // it ended, unless that one is no longer kept.
        since = back < reads && back < keptReads ? readEnds_[(reads - back - 1) % keptReads].load(std::memory_order_relaxed)
                                                 : 0;
    }
    return since;
}

void LineInlet::take(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const std::size_t room = longestLine_ - unended_.size();
        if (end == std::string_view::npos || end > room) {
            const std::size_t fits = std::min(room, bytes.size());
            unended_.append(bytes.substr(0, fits));
            bytes.remove_prefix(fits);
            through_ += fits;
            if (unended_.size() >= longestLine_) handOnUnended();
            continue;
        }
        unended_.append(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
        through_ += end + 1;
        deliver_(unended_, through_);
        unended_.clear();
    }
}

void LineInlet::handOnUnended() {
    if (unended_.empty()) return;
    deliver_(unended_, through_);
    unended_.clear();
}
