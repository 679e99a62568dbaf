#pragma once
// Standard error stays silent: Qt's, FFmpeg's and GLib's own messages of
// warning level or above become "[DavivEruZiv] " lines on standard output,
// and lower levels are dropped. FFmpeg's come once a kind, with a count
// (FFmpegMessages). What a library writes to fds 1 or 2 itself becomes such
// lines too, through the log (Log::holdStandardDescriptors), so no thread
// waits on a reader that stopped; only a dying process's last words and a
// sanitizer's reports reach standard error. Qt's and GLib's messages are
// among those last words, as they would be on a plain standard error: Qt's
// fatal message before its abort, or its last warning before an exit of its
// own, reaches standard error once. Installed once, first thing at start-up,
// before any library has a reason to speak; the handlers may then be called
// from any thread.
#include <chrono>
#include <string>
#include <string_view>

namespace LibraryMessages {

// Also makes the process's normal end wait for the lines still queued, for a
// reader that stopped at most `endWait` (Log::drainAtExit), and a death by a
// fault write first what fds 1 and 2 were written and has not gone out
// (TerminationSignals::keepLastWords). `outputClosedAtStart`: the process
// started without standard output (Log::holdStandardDescriptors).
void routeToStandardOutput(std::chrono::milliseconds endWait, bool outputClosedAtStart = false);

// One "[DavivEruZiv] " line for each non-empty line of a library's message,
// kept among the last words (Log::libraryMessage).
void print(std::string_view message);

}  // namespace LibraryMessages
