#pragma once
// Lines that come into a pipe, handed one by one to a callback on a thread
// of the inlet's own, the "output inlet": it reads the pipe as soon as bytes
// are there and never waits on anything else, so whoever writes into the pipe
// (a library's own write to standard output or error, once those lead here)
// waits only as long as a read takes, however the callback's output fares.
// A line longer than `longestLine` is handed on in pieces of that size.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "DivorMacCore/Foundation/FileDescriptor.h"

class LineInlet final {
public:
    // Called on the inlet's thread, or on a thread in catchUp; must not wait.
    using Deliver = std::function<void(std::string_view line)>;

    // Reads `readEnd`, which it owns from now on and makes non-blocking.
    LineInlet(FileDescriptor readEnd, std::size_t longestLine, Deliver deliver);
    // Ends the thread; what is still in the pipe is not handed on.
    ~LineInlet();
    LineInlet(const LineInlet&) = delete;
    LineInlet& operator=(const LineInlet&) = delete;

    // Hands on, on the calling thread, every byte the pipe holds now, a last
    // line without its line break included: what was written into the pipe
    // before this call is with the callback once it returns.
    void catchUp();

private:
    void run();
    // Reads what the pipe holds now, at most `limit` bytes; false once every
    // writer is gone. Under the lock, so that bytes are handed on in order.
    bool readNow(std::uint64_t limit);
    void take(std::string_view bytes);
    void handOnUnended();

    FileDescriptor readEnd_;
    FileDescriptor stop_;
    const std::size_t longestLine_;
    Deliver deliver_;
    std::mutex mutex_;
    std::string unended_;
    bool ended_ = false;
    std::thread thread_;
};
