#pragma once
// Where our V4L2 code meets the kernel: the system calls on a video node and
// nothing more, so that tests can put an emulated camera in its place. Every
// call answers as the system call of its name does (-1 and errno on failure).
// Any thread; a backend serialises what it must itself.
#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

class V4L2Kernel {
public:
    virtual ~V4L2Kernel() = default;

    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* address, std::size_t length) = 0;
    // May watch descriptors of other kinds beside video nodes (an eventfd).
    virtual int poll(pollfd* fds, nfds_t count, int timeoutMilliseconds) = 0;
};

// The real system calls; holds no state.
std::shared_ptr<V4L2Kernel> systemV4L2Kernel();
