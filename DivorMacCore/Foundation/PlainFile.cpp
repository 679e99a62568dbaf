/*
 * Opens by path and by name within a folder share one set of flags and one check, which hands back
 * the descriptor with its size or throws. Links are refused by the open itself, other kinds of
 * file only afterwards, from the descriptor.
 */
#include "DivorMacCore/Foundation/PlainFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace {

// `error` counts only for missing and system; a file that is not regular passes 0, which is never
// turned into text.
std::string whyFor(PlainFileError::Reason reason, int error) {
    switch (reason) {
    case PlainFileError::Reason::link: return "it is a link";
    case PlainFileError::Reason::notRegular: return "it is not a regular file";
    case PlainFileError::Reason::missing:
    case PlainFileError::Reason::system: break;
    }
    return std::generic_category().message(error);
}

std::string textFor(const std::filesystem::path& file, PlainFileError::Reason reason, int error) {
    const bool refused = reason == PlainFileError::Reason::link || reason == PlainFileError::Reason::notRegular;
    return (refused ? "cannot read " : "cannot open ") + file.string() + ": " + whyFor(reason, error);
}

PlainFile::Opened checked(FileDescriptor handle, const std::filesystem::path& file) {
    using Reason = PlainFileError::Reason;
    if (!handle) {
        const int error = errno;
        // ENOTDIR counts as missing too: with `a` a plain file, `a/b` cannot exist.
        if (error == ENOENT || error == ENOTDIR) throw PlainFileError(file, Reason::missing, error);
        if (error == ELOOP) throw PlainFileError(file, Reason::link, error);
        throw PlainFileError(file, Reason::system, error);
    }
    struct stat status {};
    // Asks the descriptor, not the path, so the file checked is the one later read even if the
    // name is replaced meanwhile.
    if (::fstat(handle.get(), &status) != 0) throw PlainFileError(file, Reason::system, errno);
    if (!S_ISREG(status.st_mode)) throw PlainFileError(file, Reason::notRegular, 0);
    // Opened without blocking only so that a FIFO could not hold the open.
    const int flags = ::fcntl(handle.get(), F_GETFL);
    // Clears that one flag and keeps the other status flags as they were.
    if (flags < 0 || ::fcntl(handle.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw PlainFileError(file, Reason::system, errno);
    }
    return {std::move(handle), static_cast<std::uint64_t>(status.st_size)};
}

// With O_NOFOLLOW a link as the last name fails with ELOOP, which checked() reports as a link.
constexpr int openFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

}  // namespace

PlainFileError::PlainFileError(const std::filesystem::path& file, Reason reasonValue, int error)
    : FileReadError(textFor(file, reasonValue, error)), reason(reasonValue), why(whyFor(reasonValue, error)) {}

namespace PlainFile {

Opened open(const std::filesystem::path& file) { return checked(FileDescriptor(::open(file.c_str(), openFlags)), file); }

Opened openAt(int folder, const std::string& name, const std::filesystem::path& file) {
    return checked(FileDescriptor(::openat(folder, name.c_str(), openFlags)), file);
}

}  // namespace PlainFile
