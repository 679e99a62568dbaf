#pragma once
// Standard error stays silent: Qt's, FFmpeg's and GLib's own messages of
// warning level or above become "[DavivEruZiv] " lines on standard output,
// and lower levels are dropped. FFmpeg's come once a kind, with a count
// (FFmpegMessages). Installed once, first thing at start-up,
// before any library has a reason to speak; the handlers may then be called
// from any thread.
#include <string>
#include <string_view>

namespace LibraryMessages {

void routeToStandardOutput();

// One "[DavivEruZiv] " line for each non-empty line of a library's message.
void print(std::string_view message);

}  // namespace LibraryMessages
