#pragma once
// What a program under test is doing, as the kernel tells it through /proc,
// and a watch that tells a program held by its output from one that only
// waits for the test's next step. A wait of a test asks the watch now and
// then; once the program has made no progress for `bound` while one of its
// threads sleeps in a write to its output, the wait ends at once and the
// failure names every thread and what it sleeps in, instead of waiting out
// its limit and saying only what did not come.
//
// By the program's own rule only its log writer ("log writer") ever waits on
// a reader: any other thread asleep in a write to its output holds the
// program. Its output is what fds 1 and 2 lead to, and every pipe this test
// process reads: once the program's fds 1 and 2 lead to its log's own pipe,
// the test's pipe is reached only through the log's copies of them, on
// other numbers. A program idle in its event loop sleeps in poll, which is
// never taken for a stall; a thread that runs or waits for a processor
// (every core busy) is making progress.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "DivorMacCore/tests/ProcessFile.h"

namespace ProgramProgress {

struct ThreadState {
    pid_t id = 0;
    std::string name;
    // As /proc says: R running, S asleep, D asleep uninterruptibly, T stopped…
    char state = '?';
    // Processor time used, in clock ticks.
    std::uint64_t processorTicks = 0;
    // The system call it sleeps in and its first argument; none when it is
    // not in one (running) or the system does not say.
    std::optional<long> systemCall;
    std::optional<std::uint64_t> firstArgument;
    // The kernel function it sleeps in ("pipe_write"); empty when unknown.
    std::string sleepsIn;
};

inline std::string readFirstLine(const std::filesystem::path& file) { return processFileFirstLine(file); }

// Every thread of `process` now; empty once it has gone.
inline std::vector<ThreadState> threadsOf(pid_t process) {
    std::vector<ThreadState> threads;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(process) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        ThreadState thread;
        try {
            thread.id = static_cast<pid_t>(std::stol(task.path().filename().string()));
        } catch (const std::exception&) {
            continue;
        }
        thread.name = readFirstLine(task.path() / "comm");
        // The name is in parentheses and may hold spaces: the fields follow the last ')'.
        const std::string stat = readFirstLine(task.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::vector<std::string> field;
        for (std::string word; fields >> word;) field.push_back(word);
        // After the name: state, then utime and stime as the 12th and 13th.
        if (field.size() < 13) continue;
        thread.state = field[0].empty() ? '?' : field[0][0];
        try {
            thread.processorTicks = std::stoull(field[11]) + std::stoull(field[12]);
        } catch (const std::exception&) {
        }
        std::istringstream call(readFirstLine(task.path() / "syscall"));
        std::string number;
        std::string argument;
        if (call >> number && number != "running" && number != "-1") {
            try {
                thread.systemCall = std::stol(number);
                if (call >> argument) thread.firstArgument = std::stoull(argument, nullptr, 16);
            } catch (const std::exception&) {
            }
        }
        thread.sleepsIn = readFirstLine(task.path() / "wchan");
        if (thread.sleepsIn == "0") thread.sleepsIn.clear();
        threads.push_back(std::move(thread));
    }
    return threads;
}

inline std::string systemCallName(long number) {
    switch (number) {
        case SYS_read: return "read";
        case SYS_write: return "write";
        case SYS_writev: return "writev";
        case SYS_pwrite64: return "pwrite64";
        case SYS_poll: return "poll";
        case SYS_ppoll: return "ppoll";
        case SYS_select: return "select";
        case SYS_pselect6: return "pselect6";
        case SYS_epoll_wait: return "epoll_wait";
        case SYS_epoll_pwait: return "epoll_pwait";
        case SYS_futex: return "futex";
        case SYS_nanosleep: return "nanosleep";
        case SYS_clock_nanosleep: return "clock_nanosleep";
        case SYS_wait4: return "wait4";
        case SYS_ioctl: return "ioctl";
        case SYS_flock: return "flock";
        case SYS_fcntl: return "fcntl";
        case SYS_recvfrom: return "recvfrom";
        case SYS_recvmsg: return "recvmsg";
        case SYS_sendto: return "sendto";
        case SYS_sendmsg: return "sendmsg";
        case SYS_connect: return "connect";
        case SYS_accept4: return "accept4";
        default: return "system call " + std::to_string(number);
    }
}

// One line a thread: "'DavivEruZiv' (1234) asleep in write(1) [pipe_write]".
inline std::string described(const std::vector<ThreadState>& threads) {
    if (threads.empty()) return "no threads (the program has gone)";
    std::string text;
    for (const ThreadState& thread : threads) {
        text += text.empty() ? "" : "; ";
        text += "'" + thread.name + "' (" + std::to_string(thread.id) + ") ";
        switch (thread.state) {
            case 'R': text += "running"; break;
            case 'S': text += "asleep"; break;
            case 'D': text += "asleep uninterruptibly"; break;
            case 'T': case 't': text += "stopped"; break;
            case 'Z': text += "a zombie"; break;
            default: text += std::string("in state ") + thread.state; break;
        }
        if (thread.systemCall) {
            text += " in " + systemCallName(*thread.systemCall) + "(";
            if (thread.firstArgument) text += std::to_string(*thread.firstArgument);
            text += ")";
        }
        if (!thread.sleepsIn.empty()) text += " [" + thread.sleepsIn + "]";
    }
    return text;
}

// What every thread of `process` is doing now, for a failure to say.
inline std::string describedThreads(pid_t process) { return described(threadsOf(process)); }

// What `descriptor` of `process` leads to ("pipe:[…]"); empty when unknown.
inline std::string linkOf(pid_t process, int descriptor) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(process) + "/fd/" + std::to_string(descriptor),
                                         error)
        .string();
}

inline std::string outputsOf(pid_t process) {
    const std::string out = linkOf(process, 1);
    const std::string err = linkOf(process, 2);
    return out == err ? out : out + " and " + err;
}

// The pipes and FIFOs this process holds open for reading ("pipe:[…]"):
// a program's output that the test reads, whatever number the program
// writes it through.
inline std::set<std::string> readHere() {
    std::set<std::string> read;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int descriptor = -1;
        try {
            descriptor = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        const int flags = ::fcntl(descriptor, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) continue;
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
        if (target.starts_with("pipe:[") || std::filesystem::is_fifo(target, unreadable)) read.insert(target);
    }
    return read;
}

// Whether `thread` of `process` is asleep in a write to standard output or
// error, to the same thing either leads to, or to a pipe in `read`.
inline bool asleepWritingToItsOutput(pid_t process, const ThreadState& thread, const std::set<std::string>& read) {
    if (thread.state != 'S' && thread.state != 'D') return false;
    if (!thread.systemCall || !thread.firstArgument) return false;
    const long call = *thread.systemCall;
    if (call != SYS_write && call != SYS_writev && call != SYS_pwrite64) return false;
    const std::uint64_t descriptor = *thread.firstArgument;
    if (descriptor == 1 || descriptor == 2) return true;
    if (descriptor > 65535) return false;
    const std::string target = linkOf(process, static_cast<int>(descriptor));
    if (target.empty()) return false;
    return target == linkOf(process, 1) || target == linkOf(process, 2) || read.count(target) != 0;
}

// Where the write `thread` sleeps in leads to, for a failure to say.
inline std::string writeTarget(pid_t process, const ThreadState& thread) {
    const std::uint64_t descriptor = thread.firstArgument.value_or(0);
    return systemCallName(thread.systemCall.value_or(-1)) + "(" + std::to_string(descriptor) + ") leading to " +
           (descriptor <= 65535 ? linkOf(process, static_cast<int>(descriptor)) : std::string("?"));
}

class Watch {
public:
    // Long enough that a reader the scheduler starved for a moment on a busy
    // machine has read again; short enough that a held program fails at once.
    static constexpr std::chrono::milliseconds defaultBound{3000};
    // How often a wait asks.
    static constexpr std::chrono::milliseconds checkEvery{250};

    explicit Watch(pid_t process, std::chrono::milliseconds bound = defaultBound)
        : process_(process), bound_(bound) {}

    // Asked by a wait with what it has read of the program's output so far:
    // what holds the program once it has been held for the bound without
    // progress; none while it makes progress or waits for the test.
    std::optional<std::string> stalled(std::uint64_t outputBytes = 0,
                                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        const std::vector<ThreadState> threads = threadsOf(process_);
        std::map<pid_t, std::uint64_t> held;
        const std::set<std::string> read = readHere();
        for (const ThreadState& thread : threads) {
            // By the program's own rule only its log writer waits on a reader.
            if (thread.name != "log writer" && asleepWritingToItsOutput(process_, thread, read)) {
                held[thread.id] = thread.processorTicks;
            }
        }
        if (held.empty() || held != held_ || outputBytes != outputBytes_) {
            held_ = std::move(held);
            outputBytes_ = outputBytes;
            since_ = now;
            return std::nullopt;
        }
        if (now - since_ < bound_) return std::nullopt;
        const double seconds = std::chrono::duration<double>(now - since_).count();
        std::ostringstream text;
        text.precision(1);
        text << std::fixed << "the program made no progress for " << seconds << " s, held by its output (";
        bool first = true;
        for (const ThreadState& thread : threads) {
            if (held_.count(thread.id) == 0) continue;
            text << (first ? "" : ", ") << "'" << thread.name << "' asleep in " << writeTarget(process_, thread);
            first = false;
        }
        text << "; its fds 1 and 2 lead to " << outputsOf(process_) << "); its threads: " << described(threads);
        return text.str();
    }

private:
    pid_t process_;
    std::chrono::milliseconds bound_;
    std::map<pid_t, std::uint64_t> held_;
    std::uint64_t outputBytes_ = 0;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

// A watch for a program asked to end while nobody reads its output. Its end
// waits for the lines still to go out, but only so long once none goes out:
// then it gives up and the process ends. While it waits it does nothing
// else, so the moment from which it has done nothing (no thread ran, came or
// went) while a write to its output waits for a reader is the latest that
// wait can have begun. Once that has lasted `bound`, longer than the
// program's own wait, the end waits without its limit: what every thread
// sleeps in. A program that a busy machine starves is not idle (its threads
// wait for a processor, as /proc shows), nor is one still quitting.
class EndWatch {
public:
    EndWatch(pid_t process, std::chrono::milliseconds bound) : process_(process), bound_(bound) {}

    std::optional<std::string> heldPastItsWait(
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        const std::vector<ThreadState> threads = threadsOf(process_);
        const std::set<std::string> read = readHere();
        std::map<pid_t, std::uint64_t> ticks;
        bool asleep = true;
        const ThreadState* writing = nullptr;
        for (const ThreadState& thread : threads) {
            ticks[thread.id] = thread.processorTicks;
            if (thread.state != 'S' && thread.state != 'D') asleep = false;
            if (writing == nullptr && asleepWritingToItsOutput(process_, thread, read)) writing = &thread;
        }
        if (!asleep || writing == nullptr || ticks != ticks_) {
            ticks_ = std::move(ticks);
            since_ = now;
            return std::nullopt;
        }
        if (now - since_ < bound_) return std::nullopt;
        std::ostringstream text;
        text.precision(1);
        text << std::fixed << "the program did nothing for " << std::chrono::duration<double>(now - since_).count()
             << " s while '" << writing->name << "' waited in " << writeTarget(process_, *writing)
             << ", which nobody reads: its wait for a reader does not give up; its threads: " << described(threads);
        return text.str();
    }

private:
    pid_t process_;
    std::chrono::milliseconds bound_;
    std::map<pid_t, std::uint64_t> ticks_;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

}  // namespace ProgramProgress
