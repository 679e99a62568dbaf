#pragma once
// Plain log lines on standard output; the only log of the system.
#include <chrono>
#include <string>
#include <string_view>

namespace Log {

inline constexpr std::string_view appPrefix = "[DavivEruZiv] ";

// Queues `prefix` + `message` + a newline for standard output and returns
// at once, from any thread: only the log's own writer thread ever waits on
// standard output (a reader that stopped, a terminal held with Ctrl+S, a
// stalled network file). Lines of several threads never interleave and keep
// the order they were queued in. A line that finds the queue full is left
// out and counted, and one line tells how many once standard output takes
// lines again. When nobody reads any more (EPIPE, with SIGPIPE handled as
// TerminationSignals does), the disk is full or the file at its size limit,
// the lines are lost, counted and told in one line once a write succeeds
// again, and the program goes on; a line an error cut short is ended before
// the next.
void line(std::string_view prefix, std::string_view message);

// As line, for a moment that must not wait even for another thread's short
// hold of the queue: the line is then lost. Returns whether it was queued.
bool lineWithoutWaiting(std::string_view prefix, std::string_view message);

// A command's whole result (a plan, the usage text, a device list), as it
// is: after every line before it, never left out, and the caller waits for
// the reader however long it takes, as a command's output does. True when
// it was written whole; otherwise (a full disk, a reader that went away, a
// standard output the process started without) one line on standard error
// says so, when it takes one within a second, and the command must fail. A
// result written to /dev/null was written.
[[nodiscard]] bool result(std::string_view text);

// Waits until the lines queued so far reached standard output, giving up
// once no byte went out for `stall` or at `deadline`; true when they did.
// What libraries wrote to fds 1 and 2 before the call is among them.
bool drain(std::chrono::milliseconds stall,
           std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// From now on fds 1 and 2 lead to the log: a pipe whose lines a thread of
// the log reads as soon as they come and queues as "[DavivEruZiv] " lines
// (escaped), left out and counted as any line when the reader stopped. The
// log alone holds the real standard output and error, through copies of
// them that no program the process executes inherits; such a program gets
// the pipe, which ends with the process. So a library that writes there
// itself (fontconfig, Mesa, g_printerr, FFmpeg's last words) never waits on
// a reader either. First thing at start-up, before any line is logged;
// once; false when the descriptors could not be taken and stay as they are.
// `outputClosedAtStart`: the process started without fd 1 (which has
// /dev/null since, so that no file takes its number); the log's lines and a
// result then fail there as writes to a closed descriptor do (EBADF).
//
// What reaches fds 1 and 2 is never lost with the process: a sanitizer's
// reports go straight to the real standard error, and so does the rest once
// the end's drain (drainAtExit) is done, for a library's destructor; a
// process about to die by a signal or a sanitizer's end writes there what
// has not gone out yet (writeLastWords).
bool holdStandardDescriptors(bool outputClosedAtStart = false);

// For a process about to die (a fatal signal's handler, a sanitizer's end):
// writes to the real standard error, as they were written, the bytes that
// reached fds 1 and 2 (and library messages, libraryMessage) and are not yet
// out on standard output, those of its last moments, and what the log's pipe
// still holds, such as glibc's "free(): invalid pointer" or libstdc++'s
// "terminate called after throwing" just before an abort: the last 64 KiB of
// them at most. Standard error takes what it accepts without waiting on a
// reader that takes nothing, so the death is never held (LastWordsOutput).
// Async-signal-safe; once; nothing in a process that does not hold the
// descriptors. The log takes nothing from fds 1 and 2 after.
void writeLastWords() noexcept;

// A library's message that a handler of the process took rather than the
// library's own write to standard error (Qt's, GLib's): "[DavivEruZiv] "
// lines for its non-empty lines, as what a library writes to fds 1 and 2
// itself becomes, and among the last words should the process die or end
// unchosen right after, as Qt does after its fatal message. Any thread.
void libraryMessage(std::string_view message);

// Says that the process ends now as the program chose: main returns, or the
// program exits itself. Any other end with a status other than 0 (a
// library's exit, as Qt's once its X server went away) writes the last words
// after the end's drain, as a death does, so that its cause reaches the real
// standard error.
void endAsChosen();

// From now on the process's normal end (a return from main, exit) first
// waits for the lines queued, as drain(stall) does: a reader that reads gets
// them all, one that stopped (or an output that fails) holds the end for
// `stall` at most. Then fds 1 and 2 lead to the real standard output (when it
// took the lines) and error (when it takes bytes then) again, so that what a
// library's destructor writes after it is not lost with the log's pipe.
// Starts the writer now, so that it takes the calling thread's signal mask.
void drainAtExit(std::chrono::milliseconds stall);

// "[DavivEruZiv] " + message.
void app(std::string_view message);

// Text from outside (a server's answer, a file, a device, an error that may
// quote either) as it goes into a log line: a line break or a terminal escape
// in it would start a forged line or recolour the terminal. Control
// characters become escapes (\n, \r, \t, \x1b, \x7f; \u0085 for C1 controls,
// \u2028 and \u2029, the bidirectional controls as \u202e), bytes that are
// not UTF-8 become \xff, and a backslash becomes \\ so that no escape can be
// forged either. Everything else stays as it was.
std::string escaped(std::string_view outside);

}  // namespace Log
