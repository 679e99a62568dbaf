#include "DivorMacCore/Foundation/OutputWriter.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "DivorMacCore/Foundation/Log.h"

namespace {

// A batch is at most this much, written PIPE_BUF bytes or less at a time:
// a pipe takes each such write whole, so a reader that stops and the end of
// the program cut no line there, and a drain sees every piece go out.
constexpr std::size_t batchBytes = 64 * 1024;
constexpr std::size_t pieceBytes = PIPE_BUF;

}  // namespace

OutputWriter::OutputWriter(int descriptor, std::size_t queuedBytes) : descriptor_(descriptor), bound_(queuedBytes) {
    thread_ = std::thread([this] { run(); });
}

OutputWriter::~OutputWriter() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    wrote_.notify_all();
    thread_.join();
}

std::string OutputWriter::leftOutLine(std::uint64_t count) {
    return std::string(Log::appPrefix) + "standard output was not read: " + std::to_string(count) +
           (count == 1 ? " line" : " lines") + " left out\n";
}

std::string OutputWriter::lostLine(std::uint64_t count) {
    return std::string(Log::appPrefix) + "standard output could not be written: " + std::to_string(count) +
           (count == 1 ? " line" : " lines") + " left out\n";
}

bool OutputWriter::line(std::string_view text, std::uint64_t mark) {
    std::unique_lock lock(mutex_);
    return queueLine(text, mark, lock);
}

bool OutputWriter::lineWithoutWaiting(std::string_view text) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    return queueLine(text, 0, lock);
}

bool OutputWriter::queueLine(std::string_view text, std::uint64_t mark, std::unique_lock<std::mutex>& lock) {
    if (queuedBytes_ + text.size() + 1 > bound_) {
        ++untold_;
        ++leftOut_;
        // A line larger than the whole queue, with nothing waiting before it:
        // the output takes lines, so it is told at once.
        if (queuedBytes_ == 0 && !failing_) {
            tellLeftOut();
            lock.unlock();
            queued_.notify_one();
        }
        return false;
    }
    std::string entry;
    entry.reserve(text.size() + 1);
    entry.append(text).push_back('\n');
    push(std::move(entry), Kind::line, mark);
    lock.unlock();
    queued_.notify_one();
    return true;
}

bool OutputWriter::result(std::string_view text) {
    std::unique_lock lock(mutex_);
    push(std::string(text), Kind::result);
    const std::uint64_t number = lastQueued_;
    queued_.notify_one();
    wrote_.wait(lock, [&] { return written_ >= number || stopping_; });
    if (written_ < number) return false;
    const auto lost = std::find(lostResults_.begin(), lostResults_.end(), number);
    if (lost == lostResults_.end()) return true;
    lostResults_.erase(lost);
    return false;
}

int OutputWriter::lastError() const {
    const std::lock_guard lock(mutex_);
    return lastError_;
}

std::uint64_t OutputWriter::markWritten() const noexcept { return markWritten_.load(std::memory_order_acquire); }

void OutputWriter::tellLeftOut() {
    if (untold_ == 0 && untoldLost_ == 0) return;
    std::string told;
    if (untold_ != 0) told += leftOutLine(untold_);
    if (untoldLost_ != 0) told += lostLine(untoldLost_);
    queuedBytes_ += told.size();
    queue_.push_back({std::move(told), ++lastQueued_, Kind::told, untold_, untoldLost_});
    untold_ = 0;
    untoldLost_ = 0;
    lastTold_ = lastQueued_;
}

void OutputWriter::push(std::string text, Kind kind, std::uint64_t mark) {
    // The lines left out before this one are told in their place.
    tellLeftOut();
    queuedBytes_ += text.size();
    queue_.push_back({.text = std::move(text), .number = ++lastQueued_, .kind = kind, .mark = mark});
}

bool OutputWriter::drain(Clock::duration stall, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = lastQueued_;
    std::uint64_t seenOut = bytesOut_;
    Clock::time_point lastProgress = Clock::now();
    // What was left out before the end is told too, unless the output fails.
    const auto done = [&] {
        return written_ >= target && written_ >= lastTold_ && (failing_ || (untold_ == 0 && untoldLost_ == 0));
    };
    while (!done()) {
        if (stopping_) return false;
        const Clock::time_point giveUp = std::min(deadline, lastProgress + stall);
        if (Clock::now() >= giveUp) return false;
        wrote_.wait_until(lock, giveUp);
        if (bytesOut_ != seenOut) {
            seenOut = bytesOut_;
            lastProgress = Clock::now();
        }
    }
    return !failing_;
}

std::uint64_t OutputWriter::linesLeftOut() const {
    const std::lock_guard lock(mutex_);
    return leftOut_;
}

void OutputWriter::run() {
    ::pthread_setname_np(::pthread_self(), "log writer");
    std::unique_lock lock(mutex_);
    while (true) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        std::deque<Entry> taken;
        std::string batch;
        while (!queue_.empty() && (batch.empty() || batch.size() + queue_.front().text.size() <= batchBytes)) {
            batch += queue_.front().text;
            taken.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        lock.unlock();
        const std::size_t bytesOut = writeAll(batch);
        const int error = errno;
        settleMarks(taken, bytesOut);
        lock.lock();
        queuedBytes_ -= batch.size();
        written_ = taken.back().number;
        failing_ = bytesOut < batch.size();
        if (failing_) {
            lastError_ = error;
            account(taken, bytesOut);
        }
        // Lines were left out and none came after them: the output takes
        // lines again, so it is told now.
        if (queue_.empty() && !failing_) tellLeftOut();
        wrote_.notify_all();
    }
}

void OutputWriter::settleMarks(const std::deque<Entry>& batch, std::size_t bytesOut) {
    std::uint64_t mark = markWritten_.load(std::memory_order_relaxed);
    std::size_t end = 0;
    for (const Entry& entry : batch) {
        end += entry.text.size();
        if (end > bytesOut) break;
        mark = std::max(mark, entry.mark);
    }
    markWritten_.store(mark, std::memory_order_release);
}

void OutputWriter::account(const std::deque<Entry>& batch, std::size_t bytesOut) {
    std::size_t end = 0;
    for (const Entry& entry : batch) {
        end += entry.text.size();
        // Whole before the error: it went out.
        if (end <= bytesOut) continue;
        switch (entry.kind) {
            case Kind::line:
                ++untoldLost_;
                ++leftOut_;
                break;
            case Kind::result:
                lostResults_.push_back(entry.number);
                break;
            case Kind::told:
                // The count did not reach the reader: it is due again.
                untold_ += entry.unread;
                untoldLost_ += entry.lost;
                break;
        }
    }
}

std::size_t OutputWriter::writeAll(std::string_view batch) {
    // A line cut short by an earlier error is ended first; that break is not
    // part of the batch.
    std::size_t done = 0;
    bool ending = midLine_;
    const std::string_view ended = "\n";
    while (done < batch.size()) {
        std::string_view rest = ending ? ended : batch.substr(done);
        std::size_t piece = std::min(pieceBytes, rest.size());
        if (piece < rest.size()) {
            // Whole lines when they fit; a longer line goes out in pieces.
            const auto lineEnd = rest.substr(0, piece).rfind('\n');
            if (lineEnd != std::string_view::npos) piece = lineEnd + 1;
        }
        const ssize_t count = ::write(descriptor_, rest.data(), piece);
        if (count > 0) {
            if (ending) {
                ending = false;
                midLine_ = false;
            } else {
                done += static_cast<std::size_t>(count);
                midLine_ = batch[done - 1] != '\n';
            }
            {
                const std::lock_guard lock(mutex_);
                bytesOut_ += static_cast<std::uint64_t>(count);
            }
            wrote_.notify_all();
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone made the shared description non-blocking: this thread
            // is the one that may wait.
            pollfd output{descriptor_, POLLOUT, 0};
            ::poll(&output, 1, -1);
            continue;
        }
        // A reader that went away (EPIPE), a full disk, a file at its size
        // limit, a closed descriptor: the rest of the batch is lost. Whether
        // the last byte out ended a line is kept as it was, so that the next
        // write that succeeds ends a cut line before anything else.
        if (count == 0) errno = EIO;
        return done;
    }
    return done;
}
