#pragma once
// FFmpeg and libcurl open on first use; a program that will need them opens
// them at its start instead, and finds in them every function it will call,
// so that a missing or damaged one, or one that lacks a function, is said
// before any window, consent or recording, with its file and the Debian
// package that brings it, rather than ending a recording or an upload
// half-way. Any thread.
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace RequiredLibraries {

struct Needs {
    // Recording, reading or counting video frames: FFmpeg's four libraries.
    bool video = false;
    // Speaking to a server: libcurl.
    bool server = false;
};

struct Missing {
    std::string fileName;
    std::string packageName;
    // The loader's own words, with the file's name.
    std::string reason;
    // The function the library opened without; empty when it did not open.
    std::string function = {};
};

// How each group is opened and its functions found; each throws its
// library's LoadError. Tests hand in their own.
struct Openers {
    std::function<void()> video;
    std::function<void()> server;
};
Openers liveOpeners();

// The library `error` says cannot be opened, when it is a LoadError of
// FFmpeg's libraries or of libcurl; none for any other error. A library that
// went missing after the start is only met at its first use, deep in a call.
std::optional<Missing> missingIn(const std::exception& error);

// The first library of `needs` that cannot be opened, video before server.
std::optional<Missing> firstMissing(Needs needs, const Openers& openers = liveOpeners());

// For a terminal: what failed, and the package to reinstall.
std::string commandLineText(const Missing& missing);

// For a command at its start: throws RuntimeError with commandLineText for
// the first library missing.
void require(Needs needs, const Openers& openers = liveOpeners());

}  // namespace RequiredLibraries
