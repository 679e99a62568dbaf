#pragma once
// Lines that come into a pipe, handed one by one to a callback on a thread
// of the inlet's own, the "output inlet": it reads the pipe as soon as bytes
// are there and never waits on anything else, so whoever writes into the pipe
// (a library's own write to standard output or error, once those lead here)
// waits only as long as a read takes, however the callback's output fares.
// A line longer than `longestLine` is handed on in pieces of that size.
//
// The last bytes taken are kept apart as well, with the moments they were
// taken, so that a process about to die (a fatal signal, a sanitizer's end)
// can still write those its callback has not settled, those taken in its
// last moments, and what the pipe still holds, the last keptBytes of them at
// most, with async-signal-safe calls alone: a library's last words before an
// abort are not lost with a line on its way, nor left only among the lines
// that went out a moment before, and a flood before them is not written
// whole.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/LastWordsOutput.h"

class LineInlet final {
public:
    // Called on the inlet's thread, or on a thread in catchUp; must not wait.
    // `through` counts the bytes taken from the pipe up to this line's end.
    using Deliver = std::function<void(std::string_view line, std::uint64_t through)>;

    // Nanoseconds on a steady clock; async-signal-safe.
    using Clock = std::int64_t (*)() noexcept;

    // The most bytes that writeLastWords writes.
    static constexpr std::size_t keptBytes = 64 * 1024;
    // Bytes taken this shortly before a death are its last words, whether or
    // not they went out already: a library writes them and aborts at once,
    // and the moment between may have let them go out as a line.
    static constexpr std::int64_t lastMomentsNanoseconds = 10'000'000'000;

    static std::int64_t steadyNanoseconds() noexcept;

    // Reads `readEnd`, which it owns from now on and makes non-blocking.
    LineInlet(FileDescriptor readEnd, std::size_t longestLine, Deliver deliver, Clock clock = steadyNanoseconds);
    // Ends the thread; what is still in the pipe is not handed on.
    ~LineInlet();
    LineInlet(const LineInlet&) = delete;
    LineInlet& operator=(const LineInlet&) = delete;

    // Hands on, on the calling thread, every byte the pipe holds now, a last
    // line without its line break included: what was written into the pipe
    // before this call is with the callback once it returns.
    void catchUp();

    // Hands on `words` on the calling thread as if they had come into the
    // pipe now, after what it holds: a library's message that a handler of
    // the process took rather than its own write to fd 2, which is then
    // among the last words as such a write is. Nothing once the process is
    // dying.
    void pass(std::string_view words);

    // For a process about to die: writes to `output` the bytes taken after
    // the first `settled` ones (those the callback's output has written),
    // every byte taken in the last lastMomentsNanoseconds, and what the pipe
    // still holds, in the order they came and the last keptBytes of them at
    // most; from then on it takes nothing more. Async-signal-safe; waits
    // only for a read another thread is in the middle of, a second at most,
    // and as `output` does. Any thread, once.
    void writeLastWords(LastWordsOutput& output, std::uint64_t settled) noexcept;

private:
    void run();
    // Reads what the pipe holds now, at most `limit` bytes; false once every
    // writer is gone. Under the lock, so that bytes are handed on in order.
    bool readNow(std::uint64_t limit);
    // Keeps `bytes` just taken among the last ones, and when, for
    // writeLastWords.
    void keep(const char* bytes, std::size_t count) noexcept;
    // Reads what the pipe holds now straight in among the last bytes kept.
    void keepWhatThePipeHolds() noexcept;
    // That the bytes taken so far number `taken`, and when.
    void noteTaken(std::uint64_t taken) noexcept;
    // Where the bytes taken from `moment` on begin (the count taken before
    // them), as far as the kept reads tell.
    std::uint64_t takenSince(std::int64_t moment) const noexcept;
    void take(std::string_view bytes);
    void handOnUnended();

    FileDescriptor readEnd_;
    FileDescriptor stop_;
    const std::size_t longestLine_;
    Deliver deliver_;
    std::mutex mutex_;
    std::string unended_;
    // Bytes handed to take() so far, under the lock.
    std::uint64_t through_ = 0;
    bool ended_ = false;
    // The last bytes taken, a ring of keptBytes, and how many were ever
    // taken; the thread in the middle of a read (0 for none), and whether the
    // process is about to die: a read that began before it is waited for,
    // and none begins after it.
    const std::unique_ptr<char[]> kept_;
    std::atomic<std::uint64_t> taken_{0};
    // The last keptReads reads: the count taken through each, and its moment.
    static constexpr std::size_t keptReads = 256;
    const Clock clock_;
    std::atomic<std::uint64_t> readEnds_[keptReads]{};
    std::atomic<std::int64_t> readMoments_[keptReads]{};
    std::atomic<std::uint64_t> reads_{0};
    std::atomic<pid_t> reading_{0};
    std::atomic<bool> dying_{false};
    std::thread thread_;
};
