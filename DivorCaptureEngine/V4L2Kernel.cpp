/*
 * Forwards each call to the global system call of the same name and hands back its result, with
 * errno as the call left it. The leading :: matters: without it the name would find the class's
 * own method first.
 */
#include "DivorCaptureEngine/V4L2Kernel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

class SystemV4L2Kernel final : public V4L2Kernel {
public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
    void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override {
        // The null address leaves it to the kernel where the mapping goes.
        return ::mmap(nullptr, length, protection, flags, fd, offset);
    }
    int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
    int poll(pollfd* fds, nfds_t count, int timeoutMilliseconds) override {
        return ::poll(fds, count, timeoutMilliseconds);
    }
};

}  // namespace

std::shared_ptr<V4L2Kernel> systemV4L2Kernel() { return std::make_shared<SystemV4L2Kernel>(); }
