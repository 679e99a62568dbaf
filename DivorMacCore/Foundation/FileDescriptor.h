#pragma once
// One open POSIX file descriptor, closed exactly once: when its owner goes,
// when it is reset, or by whoever it was released to. Move-only; one owner at
// a time, any thread.
//
// The close made here reports nothing. Where a close can lose data that must
// be reported (a file just written), release() it and close it yourself.
class FileDescriptor final {
public:
    FileDescriptor() noexcept = default;
    // Takes ownership of `fd`; a negative number (a failed open) is held as empty.
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Hands the descriptor to the caller, who must close it; this is left empty.
    [[nodiscard]] int release() noexcept;

    // Closes the descriptor held, if any, and takes `fd` in its place. errno
    // is left as it was, so a failed open can be reset into and then reported.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};
