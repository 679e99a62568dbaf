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

bool OutputWriter::line(std::string_view text) {
    std::unique_lock lock(mutex_);
    return queueLine(text, lock);
}

bool OutputWriter::lineWithoutWaiting(std::string_view text) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    return queueLine(text, lock);
}

bool OutputWriter::queueLine(std::string_view text, std::unique_lock<std::mutex>& lock) {
    if (queuedBytes_ + text.size() + 1 > bound_) {
        ++untold_;
        ++leftOut_;
        // A line larger than the whole queue, with nothing waiting before it:
        // the output takes lines, so it is told at once.
        if (queuedBytes_ == 0) {
            tellLeftOut();
            lock.unlock();
            queued_.notify_one();
        }
        return false;
    }
    std::string entry;
    entry.reserve(text.size() + 1);
    entry.append(text).push_back('\n');
    push(std::move(entry));
    lock.unlock();
    queued_.notify_one();
    return true;
}

void OutputWriter::result(std::string_view text) {
    std::unique_lock lock(mutex_);
    push(std::string(text));
    const std::uint64_t number = lastQueued_;
    queued_.notify_one();
    wrote_.wait(lock, [&] { return written_ >= number || stopping_; });
}

void OutputWriter::tellLeftOut() {
    if (untold_ == 0) return;
    std::string told = leftOutLine(untold_);
    untold_ = 0;
    queuedBytes_ += told.size();
    queue_.push_back({std::move(told), ++lastQueued_});
    lastTold_ = lastQueued_;
}

void OutputWriter::push(std::string text) {
    // The lines left out before this one are told in their place.
    tellLeftOut();
    queuedBytes_ += text.size();
    queue_.push_back({std::move(text), ++lastQueued_});
}

bool OutputWriter::drain(Clock::duration stall, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = lastQueued_;
    std::uint64_t seenOut = bytesOut_;
    Clock::time_point lastProgress = Clock::now();
    // What was left out before the end is told too.
    const auto done = [&] { return written_ >= target && untold_ == 0 && written_ >= lastTold_; };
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
    return true;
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
        std::string batch;
        std::uint64_t last = written_;
        while (!queue_.empty() && (batch.empty() || batch.size() + queue_.front().text.size() <= batchBytes)) {
            batch += queue_.front().text;
            last = queue_.front().number;
            queue_.pop_front();
        }
        lock.unlock();
        writeAll(batch);
        lock.lock();
        queuedBytes_ -= batch.size();
        written_ = last;
        // Lines were left out and none came after them: the output takes
        // lines again, so it is told now.
        if (queue_.empty()) tellLeftOut();
        wrote_.notify_all();
    }
}

bool OutputWriter::writeAll(std::string_view batch) {
    std::string ended;
    std::string_view text = batch;
    if (midLine_) {
        ended = "\n" + std::string(batch);
        text = ended;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        std::size_t piece = std::min(pieceBytes, text.size() - done);
        if (piece < text.size() - done) {
            // Whole lines when they fit; a longer line goes out in pieces.
            const auto lineEnd = text.substr(done, piece).rfind('\n');
            if (lineEnd != std::string_view::npos) piece = lineEnd + 1;
        }
        const ssize_t count = ::write(descriptor_, text.data() + done, piece);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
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
        // A reader that went away (EPIPE), a full disk, a closed descriptor:
        // the rest of the batch is lost, the next line still starts a line.
        midLine_ = done > 0 && text[done - 1] != '\n';
        return false;
    }
    midLine_ = !text.empty() && text.back() != '\n';
    return true;
}
