#pragma once
// The one way a session's files and the program's own records are opened for
// reading: never through a link (whose target could be any file of the
// computer), never blocking (a FIFO would hold its reader until someone
// writes into it), and only a regular file (a device's bytes never end). The
// descriptor handed back blocks again, as an ordinary file's does. Any
// thread.
#include <cstdint>
#include <filesystem>
#include <string>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

// A file that was not opened; the text names it and why: "cannot read <file>:
// it is a link" or "…: it is not a regular file", else "cannot open <file>:
// <the system's text>".
struct PlainFileError : FileReadError {
    enum class Reason { missing, link, notRegular, system };
    PlainFileError(const std::filesystem::path& file, Reason reason, int error);

    Reason reason;
    // "it is a link", "it is not a regular file", or the system's text.
    std::string why;
};

namespace PlainFile {

struct Opened {
    FileDescriptor descriptor;
    // Its size when opened.
    std::uint64_t sizeBytes = 0;
};

// Throws PlainFileError.
Opened open(const std::filesystem::path& file);

// `name` inside the folder open as `folder`; `file` only names it in errors.
Opened openAt(int folder, const std::string& name, const std::filesystem::path& file);

}  // namespace PlainFile
