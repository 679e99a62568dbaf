#pragma once
// Threads: any.
//
// FFmpeg is loaded when it is first used, not when a program starts: its
// libraries pull in over a hundred others (codecs, fonts, TLS) whose loading
// and relocation cost every start of every program and test about a tenth of
// a second, while most never encode or read a video. Each FFmpeg function the
// code base calls is defined by FFmpegLibraries.cpp under its own name and
// signature; the first call opens the library by its soname (the major version
// of the headers compiled against) and calls through to the real function.
// No program links FFmpeg itself.
#include <stdexcept>

namespace FFmpegLibraries {

enum class Library { avutil, avcodec, avformat, swscale };

// A library or one of its functions that cannot be loaded: the text names the
// library's file and the loader's reason. Whatever called FFmpeg cannot go on.
class LoadError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The soname opened for `library`, e.g. "libavcodec.so.59".
const char* fileName(Library library);

// The address of `function` in `library`, opening the library (and FFmpeg's
// utility library before it) on first use. Throws LoadError.
void* function(Library library, const char* name);

}  // namespace FFmpegLibraries
