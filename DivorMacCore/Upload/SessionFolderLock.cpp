#include "DivorMacCore/Upload/SessionFolderLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <utility>

#include "DivorMacCore/Foundation/FileDigest.h"

std::optional<SessionFolderLock> SessionFolderLock::tryAcquire(const std::filesystem::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        throw FileReadError("cannot open " + folder.string() + ": " + std::generic_category().message(errno));
    }
    // flock belongs to this open descriptor, so a second runner in the same
    // process is refused just like one in another process.
    int result;
    do {
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) return std::nullopt;
        throw FileReadError("cannot lock " + folder.string() + ": " + std::generic_category().message(error));
    }
    return SessionFolderLock(std::move(fd));
}

SessionFolderLock::SessionFolderLock(FileDescriptor folder) : fd(std::move(folder)) {}
