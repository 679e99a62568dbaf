#include "DivorMacCore/Foundation/RenameWithoutReplacing.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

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
    int rename(const char* from, const char* to) override { return answer(::rename(from, to)); }
    int makeFolder(const char* path) override { return answer(::mkdir(path, S_IRWXU)); }
    int removeFolder(const char* path) override { return answer(::rmdir(path)); }

private:
    static int answer(int result) { return result == 0 ? 0 : errno; }
};

std::error_code errorOf(int error) { return {error, std::generic_category()}; }

// The answers of a kernel or file system that does not take the flag (NFS,
// SMB and older kernels say EINVAL; some file systems EOPNOTSUPP or ENOSYS),
// as opposed to a refusal of this very rename.
bool flagRefused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// What `path` names now, when it can be looked at.
std::optional<struct stat> lookedAt(const std::filesystem::path& path, SystemCalls& calls) {
    struct stat status {};
    if (calls.lstat(path.c_str(), status) != 0) return std::nullopt;
    return status;
}

// An NFS client that sends a request again when the answer to its first was
// lost hears the error of its own success: ENOENT from a RENAME whose old
// name has already gone. Whether the move happened is looked up rather than
// taken from the answer: the old name gone, and the new one holding the very
// file or folder that `from` named before.
bool moved(const std::filesystem::path& from, const std::filesystem::path& to,
           const std::optional<struct stat>& before, SystemCalls& calls) {
    if (!before) return false;
    struct stat old {};
    if (calls.lstat(from.c_str(), old) != ENOENT) return false;
    const std::optional<struct stat> made = lookedAt(to, calls);
    return made && sameFile(*before, *made);
}

// Returns true when the flag did the whole work, or `answer` holds its
// refusal of this rename; false when the fallback must do it.
bool renameWithFlag(const std::filesystem::path& from, const std::filesystem::path& to,
                    const std::optional<struct stat>& before, SystemCalls& calls, std::error_code& answer) {
    const int error = calls.renameWithoutReplacing(from.c_str(), to.c_str());
    if (error != 0 && flagRefused(error)) return false;
    answer = error == 0 || (error == ENOENT && moved(from, to, before, calls)) ? std::error_code() : errorOf(error);
    return true;
}

}  // namespace

SystemCalls& kernel() {
    static KernelCalls calls;
    return calls;
}

std::error_code file(const std::filesystem::path& from, const std::filesystem::path& to, SystemCalls& calls) noexcept {
    const std::optional<struct stat> before = lookedAt(from, calls);
    std::error_code answer;
    if (renameWithFlag(from, to, before, calls, answer)) return answer;
    // link(2) never replaces: it fails with EEXIST when the name is taken, on
    // every file system that has hard links. Only then does the old name go.
    if (const int error = calls.link(from.c_str(), to.c_str())) {
        // A LINK sent again hears EEXIST for the name it made itself: the
        // new name then holds this very file, and the old one may go.
        const std::optional<struct stat> made = error == EEXIST ? lookedAt(to, calls) : std::nullopt;
        if (!before || !made || !sameFile(*before, *made)) return errorOf(error);
    }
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

std::error_code folder(const std::filesystem::path& from, const std::filesystem::path& to, SystemCalls& calls) noexcept {
    const std::optional<struct stat> before = lookedAt(from, calls);
    std::error_code answer;
    if (renameWithFlag(from, to, before, calls, answer)) return answer;
    // mkdir(2) takes the name exclusively (EEXIST when anything holds it),
    // and rename(2) replaces a folder only when it is empty: the empty
    // folder made here is all it can replace. Should anything have been put
    // into it in between, rename fails with ENOTEMPTY or EEXIST and replaces
    // nothing.
    if (const int error = calls.makeFolder(to.c_str())) return errorOf(error);
    if (const int error = calls.rename(from.c_str(), to.c_str())) {
        if (error == ENOENT && moved(from, to, before, calls)) return {};
        // Removes only what was made here, and only while it is empty.
        calls.removeFolder(to.c_str());
        return errorOf(error);
    }
    return {};
}

}  // namespace RenameWithoutReplacing
