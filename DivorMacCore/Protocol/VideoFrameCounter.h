#pragma once
// Counts the frames of a written video by demuxing its first video stream
// (samples as stored, nothing decoded). It blocks its caller while it reads the
// whole file; any thread that may block can call it.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

// `domain` is "VideoFrameCounter" for the counter's own failures (codes 1 to 3)
// and "FFmpeg" for a demuxer error passed on (its negative error code).
struct VideoFrameCounterError : std::runtime_error {
    VideoFrameCounterError(std::string domain, int code, const std::string& description);
    std::string domain;
    int code;
};

namespace VideoFrameCounter {

inline constexpr std::string_view errorDomain = "VideoFrameCounter";
inline constexpr std::string_view demuxerErrorDomain = "FFmpeg";
// The demuxer reports its own errors, which are passed on; the counter's own
// codes are for what it cannot do around them.
inline constexpr int cannotReadCode = 1;   // "Could not read video samples for validation.", or a
                                           // file that is not a plain one
// Code 2, "Could not start video validation.", is never raised here: the
// demuxer always names its own error when reading cannot begin.
inline constexpr int cannotStartCode = 2;
inline constexpr int failedCode = 3;       // "Video validation failed."

// The file is opened as PlainFile opens it: a missing file counts 0 frames,
// and a link, a FIFO, a device or a folder is refused with code 1 and a
// text that names it and why. A file without a video stream counts 0; a
// file that cannot be read as media throws VideoFrameCounterError.
int countFrames(const std::filesystem::path& file);

}  // namespace VideoFrameCounter
