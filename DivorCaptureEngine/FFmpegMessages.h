#pragma once
// Threads: any. FFmpeg speaks from whichever thread decodes or encodes.
//
// FFmpeg's own messages of warning level and above become the program's log
// lines, as the camera's dropped frames do: the first of each kind when it
// comes, and how many of each kind came at the next report (a camera stream's
// stop, a video's finish), so that a camera whose every frame FFmpeg warns
// about fills no log. A kind is the place that speaks: the component's name
// and the message's format, whatever the values in it. Standard error stays
// silent.
#include <cstdarg>

namespace FFmpegMessages {

// Routes FFmpeg's messages here; the first call installs the handler, later
// ones do nothing. Wherever the capture engine first uses FFmpeg.
void route();

// Logs how many messages of each kind came since the last report, if any.
void report();

// What FFmpeg calls with each message, or a piece of one (a line ends with
// its newline).
void handle(void* context, int level, const char* format, va_list arguments);

}  // namespace FFmpegMessages
