/*
 * Checks the ownership rules of FileDescriptor with real descriptors on /dev/null: the holder
 * closes its number, and an owner that was moved from or released closes nothing. The tests look
 * at raw numbers through isOpen, so a close is seen without asking the owner. They need no other
 * thread to open descriptors meanwhile, since the kernel hands freed numbers out again.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "DivorMacCore/Foundation/FileDescriptor.h"

namespace {

int openNull() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

// F_GETFD only reads the descriptor's flags and fails with EBADF when the number is closed.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

// A moved-from owner that still closed its old number would close whatever
// the process opened under that number next.
TEST(FileDescriptor, MoveLeavesTheSourceEmptyAndClosesOnlyOnce) {
    const int raw = openNull();
    FileDescriptor source(raw);
    {
        FileDescriptor moved(std::move(source));
        EXPECT_FALSE(source);
        EXPECT_EQ(source.get(), -1);
        EXPECT_EQ(moved.get(), raw);

        FileDescriptor assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(moved);
        EXPECT_EQ(assigned.get(), raw);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));

    const int reused = openNull();
    // Asserted, because the last check means something only if the new descriptor has the old
    // number.
    ASSERT_EQ(reused, raw);  // the lowest free number comes back
    source = FileDescriptor();  // ends the moved-from owner
    EXPECT_TRUE(isOpen(reused));
    ::close(reused);
}

TEST(FileDescriptor, ResetAndMoveAssignmentCloseTheOneHeld) {
    const int first = openNull();
    const int second = openNull();
    const int third = openNull();
    FileDescriptor owner(first);
    owner.reset(second);
    EXPECT_FALSE(isOpen(first));
    EXPECT_EQ(owner.get(), second);

    owner = FileDescriptor(third);
    EXPECT_FALSE(isOpen(second));
    EXPECT_TRUE(isOpen(third));

    owner.reset();
    EXPECT_FALSE(owner);
    EXPECT_FALSE(isOpen(third));
}

TEST(FileDescriptor, ClosingLeavesErrnoForTheCaller) {
    FileDescriptor stale(1'000'000);  // no such descriptor: close fails with EBADF
    // Any value other than EBADF would do: it shows whether the failed close overwrote errno.
    errno = ENOENT;
    stale.reset();
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileDescriptor, ReleaseHandsTheDescriptorOverOpen) {
    const int raw = openNull();
    int released = -1;
    {
        FileDescriptor owner(raw);
        released = owner.release();
        EXPECT_FALSE(owner);
    }
    EXPECT_EQ(released, raw);
    EXPECT_TRUE(isOpen(raw));
    ::close(released);
}
