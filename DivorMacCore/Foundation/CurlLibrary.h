#pragma once
// Threads: any.
//
// libcurl is loaded when it is first used, not when a program starts: it pulls
// in some twenty other libraries (TLS, Kerberos, LDAP, SSH, RTMP) whose
// loading costs every start of every program and test about a hundredth of a
// second, while most never speak to a server. Each libcurl function the code
// base calls is defined by CurlLibrary.cpp under its own name and signature;
// the first call opens the library by its soname and calls through to the real
// function. No program links libcurl itself. A program that will speak to a
// server opens it at its start (open), so that a missing library is said then.
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace CurlLibrary {

// The library or one of its functions cannot be loaded: the text names the
// library's file and the loader's reason. Whatever called libcurl cannot go on.
class LoadError final : public std::runtime_error {
public:
    explicit LoadError(const std::string& text, std::string function = {})
        : std::runtime_error(text), function_(std::move(function)) {}
    // The function the library opened without; empty when it did not open.
    const std::string& function() const { return function_; }

private:
    std::string function_;
};

// The soname opened, "libcurl.so.4".
const char* fileName();
// The Debian package that brings that file, "libcurl4".
const char* packageName();

// Every libcurl function the program calls: each is defined in the program
// under its own name and reaches the library through `function`.
std::span<const char* const> functions();

// Opens the library unless it is open, and finds each of `functions` in it: a
// library that opens but lacks one would otherwise fail at its first call, in
// the middle of an upload. Throws LoadError.
void open();

// The address of libcurl's `function`, opening the library on first use.
// Throws LoadError.
void* function(const char* name);

}  // namespace CurlLibrary
