#pragma once
// A rename that never takes the place of anything already at its target:
// renameat2's RENAME_NOREPLACE where the kernel and the file system take the
// flag, and a step of equal promise where they refuse it, as NFS and SMB
// mounts of a home folder do. A file's step needs hard links: where the file
// system has none as well, the rename fails with the system's error. Any
// thread; blocking.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace RenameWithoutReplacing {

// What the renames ask of the file system, each answering 0 or an errno
// value: the kernel's own answers, or a share's in tests.
class SystemCalls {
public:
    virtual ~SystemCalls() = default;
    virtual int renameWithoutReplacing(const char* from, const char* to) = 0;
    virtual int link(const char* from, const char* to) = 0;
    virtual int unlink(const char* path) = 0;
    virtual int lstat(const char* path, struct stat& status) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    // mkdir with mode 0700, and rmdir.
    virtual int makeFolder(const char* path) = 0;
    virtual int removeFolder(const char* path) = 0;
};

SystemCalls& kernel();

// Each answers no error when `from` now has the name `to`, EEXIST when
// something else already holds `to` (`from` is then untouched), or the
// system's error. Whatever it answers, a file keeps at least one of the two
// names. An error answered for a step that happened after all (a request an
// NFS client sent again) is looked into first: the old name gone and the
// new one holding what the old one held is no error.
std::error_code file(const std::filesystem::path& from, const std::filesystem::path& to,
                     SystemCalls& calls = kernel()) noexcept;
std::error_code folder(const std::filesystem::path& from, const std::filesystem::path& to,
                       SystemCalls& calls = kernel()) noexcept;

}  // namespace RenameWithoutReplacing
