#pragma once
// An advisory lock on a session folder, held for the whole of one upload, so
// that two processes (or two runners) never write the same upload record.
// The kernel drops it when the holder exits, however it exits, so a crash or
// a kill never leaves a folder locked. Any thread; one holder per object.
#include <filesystem>
#include <optional>

#include "DivorMacCore/Foundation/FileDescriptor.h"

class SessionFolderLock final {
public:
    // Absent when another holder has the folder. Throws FileReadError when the
    // folder cannot be opened.
    static std::optional<SessionFolderLock> tryAcquire(const std::filesystem::path& folder);

    SessionFolderLock(SessionFolderLock&& other) noexcept = default;
    SessionFolderLock& operator=(SessionFolderLock&&) = delete;
    SessionFolderLock(const SessionFolderLock&) = delete;
    SessionFolderLock& operator=(const SessionFolderLock&) = delete;

private:
    explicit SessionFolderLock(FileDescriptor folder);
    FileDescriptor fd;  // closing the last descriptor releases the lock
};
