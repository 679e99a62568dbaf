#pragma once
// Standard error as a dying process writes its last words there: it takes
// what the output accepts and never waits on a reader that takes nothing, so
// that a pipe nobody reads, a terminal held with Ctrl+S or a stalled socket
// never holds a death. A reader that takes bytes within stallNanoseconds is
// given them, and wholeNanoseconds after the first write nothing more goes.
//
// Made while the process is well, since a dying one may be out of
// descriptors: a pipe or terminal is opened again through /proc as a
// description of its own with O_NONBLOCK, which leaves the shared one (and so
// every other process writing there) as it was; a socket is sent to with
// MSG_DONTWAIT. Where neither can be had, pieces of at most PIPE_BUF go out
// only while poll says there is room, which a pipe then takes at once.
#include <cstddef>
#include <cstdint>

#include "DivorMacCore/Foundation/FileDescriptor.h"

class LastWordsOutput final {
public:
    // A reader that takes nothing for this long ends the words.
    static constexpr std::int64_t stallNanoseconds = 100'000'000;
    // The words end this long after their first write however the reader fares.
    static constexpr std::int64_t wholeNanoseconds = 1'000'000'000;

    // `descriptor` stays the caller's and open while this lives.
    explicit LastWordsOutput(int descriptor);
    LastWordsOutput(const LastWordsOutput&) = delete;
    LastWordsOutput& operator=(const LastWordsOutput&) = delete;

    // Writes what the output takes of `bytes`, in order. Once the output
    // refused (a reader that took nothing for the stall, the whole time
    // spent, an error), this and every later call write nothing. Async-signal-
    // safe; one thread at a time.
    void write(const char* bytes, std::size_t count) noexcept;

private:
    enum class Way { ownDescription, socket, pieces, plain };

    // Writes at most `count` bytes the output takes now; -1 with errno.
    long writeSome(const char* bytes, std::size_t count) noexcept;
    // Waits until the output has room, the stall or the whole time ends.
    bool waitForRoom() noexcept;

    const int shared_;
    FileDescriptor own_;
    Way way_ = Way::plain;
    std::int64_t began_ = -1;
    bool refused_ = false;
};
