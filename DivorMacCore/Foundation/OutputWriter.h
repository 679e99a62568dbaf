#pragma once
// Lines for one output descriptor (the log's standard output), written by one
// thread of its own, the "log writer", which is the only thread that ever
// waits on the descriptor: a reader that stopped, a terminal held with Ctrl+S
// or a stalled network file holds that thread and nothing else. Any thread
// queues a line under a short lock and goes on. A line that finds the queue
// full is left out and counted; once the output takes lines again one line
// says how many were left out, in their place. Lines go out whole and in the
// order they were queued: the writer finishes a line it began before the
// next one, and a line an output error cut short is ended before the next.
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

    // Queues `text` and a line break; false when it was left out.
    bool line(std::string_view text);

    // As line, for a moment that must not wait even for the queue's lock: the
    // line is also left out (and not counted) while another thread holds it.
    bool lineWithoutWaiting(std::string_view text);

    // A command's whole result, as it is: after every line queued before it,
    // never left out, and the caller waits until it was written or the output
    // failed, however long a stopped reader takes.
    void result(std::string_view text);

    // Waits until everything queued so far is written, and gives up once no
    // byte went out for `stall` or at `deadline`; true when all went out.
    bool drain(Clock::duration stall, Clock::time_point deadline = Clock::time_point::max());

    // Lines left out so far, told or not yet told.
    std::uint64_t linesLeftOut() const;

    // The line that tells how many were left out.
    static std::string leftOutLine(std::uint64_t count);

private:
    struct Entry {
        std::string text;
        std::uint64_t number;
    };

    bool queueLine(std::string_view text, std::unique_lock<std::mutex>& lock);
    void push(std::string text);
    void tellLeftOut();
    void run();
    // Writes `text` whole unless the output fails; false then.
    bool writeAll(std::string_view text);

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
    // Left out and not yet told.
    std::uint64_t untold_ = 0;
    std::uint64_t leftOut_ = 0;
    std::uint64_t lastTold_ = 0;
    bool stopping_ = false;
    // Touched by the writer thread alone: an output error left the last line
    // unended.
    bool midLine_ = false;
    std::thread thread_;
};
