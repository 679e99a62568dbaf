#include "DivorMacCore/Foundation/RenameWithoutReplacing.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace RenameWithoutReplacing {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// The answers of a kernel or file system that does not take the flag (NFS,
// SMB and older kernels say EINVAL; some file systems EOPNOTSUPP or ENOSYS),
// as opposed to a refusal of this very rename.
bool flagRefused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Returns true when the flag did the whole work, or `answer` holds its
// refusal of this rename; false when the fallback must do it.
bool renameWithFlag(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& answer) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        answer.clear();
        return true;
    }
    if (flagRefused(errno)) return false;
    answer = lastError();
    return true;
}

}  // namespace

std::error_code file(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    std::error_code answer;
    if (renameWithFlag(from, to, answer)) return answer;
    // link(2) never replaces: it fails with EEXIST when the name is taken, on
    // every file system that has hard links. Only then does the old name go.
    if (::link(from.c_str(), to.c_str()) != 0) return lastError();
    if (::unlink(from.c_str()) != 0) {
        answer = lastError();
        // Two names of one file would have its reader find it again; the new
        // name is ours alone, made a moment ago.
        ::unlink(to.c_str());
        return answer;
    }
    return {};
}

std::error_code folder(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    std::error_code answer;
    if (renameWithFlag(from, to, answer)) return answer;
    // mkdir(2) takes the name exclusively (EEXIST when anything holds it),
    // and rename(2) replaces a folder only when it is empty: the empty
    // folder made here is all it can replace. Should anything have been put
    // into it in between, rename fails with ENOTEMPTY or EEXIST and replaces
    // nothing.
    if (::mkdir(to.c_str(), S_IRWXU) != 0) return lastError();
    if (::rename(from.c_str(), to.c_str()) != 0) {
        answer = lastError();
        // Removes only what was made here, and only while it is empty.
        ::rmdir(to.c_str());
        return answer;
    }
    return {};
}

}  // namespace RenameWithoutReplacing
