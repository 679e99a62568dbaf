#pragma once
// Lines for one output descriptor (the log's standard output), written by one
// thread of its own, the "log writer", which is the only thread that ever
// waits on the descriptor: a reader that stopped, a terminal held with Ctrl+S
// or a stalled network file holds that thread and nothing else. Any thread
// queues a line under a short lock and goes on. A line that finds the queue
// full is left out and counted; once the output takes lines again one line
// says how many were left out, in their place. Lines go out whole and in the
// order they were queued: the writer finishes a line it began before the
// next one, and a line an output error cut short is ended before the next,
// however many writes fail in between. Lines an output error lost (a full
// disk, a file at its size limit, a reader that went away) are counted as
// well, and told in one line of their own once a write succeeds again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class OutputWriter final {
public:
    using Clock = std::chrono::steady_clock;

    // Writes to `descriptor`, which stays the caller's; at most `queuedBytes`
    // wait for it (a command's result excepted).
    OutputWriter(int descriptor, std::size_t queuedBytes);
    // Ends the thread once the write it is in (if any) has returned; what is
    // still queued is not written.
    ~OutputWriter();
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    // Queues `text` and a line break; false when it was left out. A `mark`
    // other than 0 is the caller's own count for the line, rising from one
    // marked line to the next: markWritten() answers it once the line went
    // out whole.
    bool line(std::string_view text, std::uint64_t mark = 0);

    // As line, for a moment that must not wait even for the queue's lock: the
    // line is also left out (and not counted) while another thread holds it.
    bool lineWithoutWaiting(std::string_view text);

    // A command's whole result, as it is: after every line queued before it,
    // never left out, and the caller waits until it was written or the output
    // failed, however long a stopped reader takes. True when every byte of it
    // was written; false when an output error lost any of it.
    [[nodiscard]] bool result(std::string_view text);

    // The error of the last write that failed (0 for none yet).
    int lastError() const;

    // The mark of the last marked line that went out whole, 0 before one
    // did. Lock-free: a signal handler may ask.
    std::uint64_t markWritten() const noexcept;

    // Waits until everything queued so far is written, and gives up once no
    // byte went out for `stall` or at `deadline`; true when all went out.
    bool drain(Clock::duration stall, Clock::time_point deadline = Clock::time_point::max());

    // Lines left out so far, told or not yet told.
    std::uint64_t linesLeftOut() const;

    // The line that tells how many were left out for a reader that stopped.
    static std::string leftOutLine(std::uint64_t count);

    // The line that tells how many an output error lost.
    static std::string lostLine(std::uint64_t count);

private:
    enum class Kind { line, result, told };
    struct Entry {
        std::string text;
        std::uint64_t number;
        Kind kind;
        // For a told line, the counts it tells: lost with it, they are due again.
        std::uint64_t unread = 0;
        std::uint64_t lost = 0;
        std::uint64_t mark = 0;
    };

    bool queueLine(std::string_view text, std::uint64_t mark, std::unique_lock<std::mutex>& lock);
    void push(std::string text, Kind kind, std::uint64_t mark = 0);
    void tellLeftOut();
    void run();
    // Writes `batch` whole unless the output fails, and answers how many of
    // its bytes went out.
    std::size_t writeAll(std::string_view batch);
    // The marks of a batch's entries that went out whole, `bytesOut` of it
    // having gone out.
    void settleMarks(const std::deque<Entry>& batch, std::size_t bytesOut);
    // The entries of a batch the output failed in, with the bytes of it that
    // went out: each one not written whole is counted where it belongs.
    void account(const std::deque<Entry>& batch, std::size_t bytesOut);

    const int descriptor_;
    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable wrote_;
    std::deque<Entry> queue_;
    std::size_t queuedBytes_ = 0;
    // Entries are numbered as queued; the writer has written (or lost to an
    // output error) every entry up to `written_`.
    std::uint64_t lastQueued_ = 0;
    std::uint64_t written_ = 0;
    // Bytes that went out, so that a waiting drain sees progress.
    std::uint64_t bytesOut_ = 0;
    std::atomic<std::uint64_t> markWritten_{0};
    // Left out for a stopped reader, and lost to an output error, not yet told.
    std::uint64_t untold_ = 0;
    std::uint64_t untoldLost_ = 0;
    std::uint64_t leftOut_ = 0;
    // Results an output error cut, until their callers learnt it.
    std::deque<std::uint64_t> lostResults_;
    int lastError_ = 0;
    // The last batch failed: what is due to be told waits for the next line,
    // so that an output that keeps failing is not written to in a loop.
    bool failing_ = false;
    std::uint64_t lastTold_ = 0;
    bool stopping_ = false;
    // Touched by the writer thread alone: the last byte that went out ended
    // no line.
    bool midLine_ = false;
    std::thread thread_;
};
