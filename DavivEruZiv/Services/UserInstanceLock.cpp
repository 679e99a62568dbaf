#include "DavivEruZiv/Services/UserInstanceLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteFolder(const ProcessEnvironment::Environment& environment, const std::string& name) {
    const auto found = environment.find(name);
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    const fs::path folder(found->second);
    if (!folder.is_absolute()) return std::nullopt;
    return folder;
}

const std::string refusalPrefix = "cannot make sure only one copy of DavivEruZiv runs: ";

// What fcntl answers where the file system has no locks at all (an NFS mount
// without its lock service, some FUSE and SMB mounts, an old kernel without
// open-file locks), as against a lock that is merely held.
bool cannotLockHere(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

[[noreturn]] void refuse(const fs::path& file, const std::string& what, int error) {
    if (cannotLockHere(error)) {
        throw RuntimeError(refusalPrefix + "the file system of " + file.string() + " cannot lock files (" +
                           std::strerror(error) +
                           "), and DavivEruZiv does not run unguarded; make file locking work there (on an NFS home, "
                           "the NFS lock service) or set XDG_CONFIG_HOME to a folder on a file system that can lock");
    }
    throw RuntimeError(refusalPrefix + what + " " + file.string() + ": " + std::strerror(error));
}

// The whole file, as a read (shared) or write (alone) lock.
struct flock wholeFile(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    return range;
}

}  // namespace

UserInstanceLock::UserInstanceLock(fs::path path, FileDescriptor file)
    : path_(std::move(path)), file_(std::move(file)) {}

fs::path UserInstanceLock::folder(const ProcessEnvironment::Environment& environment) {
    if (const auto configuration = absoluteFolder(environment, "XDG_CONFIG_HOME")) {
        return *configuration / "DavivEruZiv";
    }
    return fs::path(BundleRuntimeConfig::homeFolder(environment)) / ".config" / "DavivEruZiv";
}

std::variant<UserInstanceLock, UserInstanceLock::Holder> UserInstanceLock::take(const fs::path& folder,
                                                                                Holder holder) {
    const fs::path file = folder / fileName;
    try {
        SecureFiles::createPrivateDirectories(folder);
    } catch (const std::exception& error) {
        throw RuntimeError(refusalPrefix + error.what());
    }
    FileDescriptor descriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!descriptor) refuse(file, "cannot open", errno);
    const short wanted = holder == Holder::application ? F_WRLCK : F_RDLCK;
    // A holder that lets go between the refusal and the question leaves
    // nothing to name: the lock is asked for again, a few times.
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct flock range = wholeFile(wanted);
        if (::fcntl(descriptor.get(), F_OFD_SETLK, &range) == 0) return UserInstanceLock(file, std::move(descriptor));
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) refuse(file, "cannot lock", errno);
        struct flock holding = wholeFile(wanted);
        if (::fcntl(descriptor.get(), F_OFD_GETLK, &holding) != 0) refuse(file, "cannot ask who locks", errno);
        if (holding.l_type == F_WRLCK) return Holder::application;
        if (holding.l_type == F_RDLCK) return Holder::command;
    }
    return Holder::application;
}
