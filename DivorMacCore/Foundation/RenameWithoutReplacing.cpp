#include "DivorMacCore/Foundation/RenameWithoutReplacing.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace RenameWithoutReplacing {
namespace {

class KernelCalls final : public SystemCalls {
public:
    int renameWithoutReplacing(const char* from, const char* to) override {
        return answer(::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
    }
    int link(const char* from, const char* to) override { return answer(::link(from, to)); }
    int unlink(const char* path) override { return answer(::unlink(path)); }
    int lstat(const char* path, struct stat& status) override { return answer(::lstat(path, &status)); }

private:
    static int answer(int result) { return result == 0 ? 0 : errno; }
};

std::error_code errorOf(int error) { return {error, std::generic_category()}; }

// The answers of a kernel or file system that does not take the flag (NFS,
// SMB and older kernels say EINVAL; some file systems EOPNOTSUPP or ENOSYS),
// as opposed to a refusal of this very rename.
bool flagRefused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Returns true when the flag did the whole work, or `answer` holds its
// refusal of this rename; false when the fallback must do it.
bool renameWithFlag(const std::filesystem::path& from, const std::filesystem::path& to, SystemCalls& calls,
                    std::error_code& answer) {
    const int error = calls.renameWithoutReplacing(from.c_str(), to.c_str());
    if (error != 0 && flagRefused(error)) return false;
    answer = error == 0 ? std::error_code() : errorOf(error);
    return true;
}

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace

SystemCalls& kernel() {
    static KernelCalls calls;
    return calls;
}

std::error_code file(const std::filesystem::path& from, const std::filesystem::path& to, SystemCalls& calls) noexcept {
    std::error_code answer;
    if (renameWithFlag(from, to, calls, answer)) return answer;
    // link(2) never replaces: it fails with EEXIST when the name is taken, on
    // every file system that has hard links. Only then does the old name go.
    if (const int error = calls.link(from.c_str(), to.c_str())) return errorOf(error);
    const int unlinked = calls.unlink(from.c_str());
    if (unlinked == 0) return {};
    // An error need not mean the old name is still there: an NFS client that
    // sends a REMOVE again when its answer was lost hears ENOENT for its own
    // success, and the new name is then the file's only one. It is taken
    // away only while the old name is known to hold the file too.
    struct stat old {};
    const int oldLooked = calls.lstat(from.c_str(), old);
    // The old name is gone, or names a file put there since: the file has
    // the new name alone, and the rename is done.
    struct stat made {};
    const int madeLooked = calls.lstat(to.c_str(), made);
    if (oldLooked == ENOENT || (oldLooked == 0 && madeLooked == 0 && !sameFile(old, made))) return {};
    if (oldLooked == 0 && madeLooked == 0) {
        // Two names of one file would have its reader find it again; the
        // new name is ours alone, made a moment ago.
        calls.unlink(to.c_str());
    }
    return errorOf(unlinked);
}

std::error_code folder(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    std::error_code answer;
    if (renameWithFlag(from, to, kernel(), answer)) return answer;
    // mkdir(2) takes the name exclusively (EEXIST when anything holds it),
    // and rename(2) replaces a folder only when it is empty: the empty
    // folder made here is all it can replace. Should anything have been put
    // into it in between, rename fails with ENOTEMPTY or EEXIST and replaces
    // nothing.
    if (::mkdir(to.c_str(), S_IRWXU) != 0) return errorOf(errno);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        answer = errorOf(errno);
        // Removes only what was made here, and only while it is empty.
        ::rmdir(to.c_str());
        return answer;
    }
    return {};
}

}  // namespace RenameWithoutReplacing
