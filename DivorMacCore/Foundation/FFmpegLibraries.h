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
// No program links FFmpeg itself. A program that will need FFmpeg opens all
// four at its start (openAll), so that a missing one, or one that lacks a
// function, is said then, not in the middle of a recording.
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace FFmpegLibraries {

enum class Library { avutil, avcodec, avformat, swscale };

// A library or one of its functions that cannot be loaded: the text names the
// library's file and the loader's reason. Whatever called FFmpeg cannot go on.
class LoadError final : public std::runtime_error {
public:
    LoadError(Library library, const std::string& text, std::string function = {})
        : std::runtime_error(text), library_(library), function_(std::move(function)) {}
    Library library() const { return library_; }
    // The function the library opened without; empty when it did not open.
    const std::string& function() const { return function_; }

private:
    Library library_;
    std::string function_;
};

// The soname opened for `library`, e.g. "libavcodec.so.59".
const char* fileName(Library library);
// The Debian package that brings that file, e.g. "libavcodec59".
const char* packageName(Library library);

// One function of FFmpeg's that the program calls.
struct Function {
    Library library;
    const char* name;
};

// Every function the program calls in FFmpeg's libraries: each is defined in
// the program under its own name and reaches its library through `function`.
std::span<const Function> functions();

// Opens every library not yet open and finds each of `functions` in its own:
// a library that opens but lacks one would otherwise fail at its first call,
// in the middle of a recording. Throws LoadError for the first library that
// cannot be opened or lacks a function.
void openAll();

// The address of `function` in `library`, opening the library (and FFmpeg's
// utility library before it) on first use. Throws LoadError.
void* function(Library library, const char* name);

}  // namespace FFmpegLibraries
