#include "DivorMacCore/Foundation/FileDescriptor.h"

#include <cerrno>
#include <unistd.h>
#include <utility>

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    reset(other.release());
    return *this;
}

FileDescriptor::~FileDescriptor() { reset(); }

int FileDescriptor::release() noexcept { return std::exchange(fd_, -1); }

void FileDescriptor::reset(int fd) noexcept {
    const int previous = std::exchange(fd_, fd);
    if (previous < 0 || previous == fd) return;
    const int savedErrno = errno;
    // Linux frees the number even when close is interrupted; retrying could
    // close a descriptor another thread has just been given.
    ::close(previous);
    errno = savedErrno;
}
