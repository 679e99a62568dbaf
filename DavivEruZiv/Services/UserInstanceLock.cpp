#include "DavivEruZiv/Services/UserInstanceLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>

#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace fs = std::filesystem;

namespace {

const std::string refusalPrefix = "cannot make sure only one copy of DavivEruZiv runs: ";

const std::string settingsRemedy = "set XDG_CONFIG_HOME to a folder on a file system that can lock";

// What fcntl answers where the file system has no locks at all (an NFS mount
// without its lock service, some FUSE and SMB mounts, an old kernel without
// open-file locks), as against a lock that is merely held.
bool cannotLockHere(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

[[noreturn]] void refuse(const fs::path& file, const std::string& remedy, const std::string& what, int error) {
    if (cannotLockHere(error)) {
        throw RuntimeError(refusalPrefix + "the file system of " + file.string() + " cannot lock files (" +
                           std::strerror(error) +
                           "), and DavivEruZiv does not run unguarded; make file locking work there (on an NFS home, "
                           "the NFS lock service) or " +
                           remedy);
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

// One lock file opened, and which file it is: two opens of one file are two
// open-file locks that conflict even within one process.
struct OpenedFile {
    fs::path path;
    FileDescriptor descriptor;
    std::tuple<dev_t, ino_t> identity;
};

// None when it is taken; else the kind of holder that keeps it.
std::optional<UserInstanceLock::Holder> lockWholeFile(const OpenedFile& file, const std::string& remedy,
                                             UserInstanceLock::Holder holder) {
    const short wanted = holder == UserInstanceLock::Holder::application ? F_WRLCK : F_RDLCK;
    // A holder that lets go between the refusal and the question leaves
    // nothing to name: the lock is asked for again, a few times.
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct flock range = wholeFile(wanted);
        if (::fcntl(file.descriptor.get(), F_OFD_SETLK, &range) == 0) return std::nullopt;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) refuse(file.path, remedy, "cannot lock", errno);
        struct flock holding = wholeFile(wanted);
        if (::fcntl(file.descriptor.get(), F_OFD_GETLK, &holding) != 0) {
            refuse(file.path, remedy, "cannot ask who locks", errno);
        }
        if (holding.l_type == F_WRLCK) return UserInstanceLock::Holder::application;
        if (holding.l_type == F_RDLCK) return UserInstanceLock::Holder::command;
    }
    return UserInstanceLock::Holder::application;
}

// The file, opened; none when it (or its folder) does not exist and
// `create` is false.
std::optional<OpenedFile> openLockFile(const UserInstanceLock::Folder& folder, bool create) {
    const fs::path file = folder.path / UserInstanceLock::fileName;
    if (create) {
        try {
            SecureFiles::createPrivateDirectories(folder.path);
        } catch (const std::exception& error) {
            throw RuntimeError(refusalPrefix + error.what());
        }
    }
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    FileDescriptor descriptor(::open(file.c_str(), flags, 0600));
    if (!descriptor) {
        if (!create && errno == ENOENT) return std::nullopt;
        refuse(file, folder.remedy, "cannot open", errno);
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) refuse(file, folder.remedy, "cannot examine", errno);
    return OpenedFile{file, std::move(descriptor), {status.st_dev, status.st_ino}};
}

}  // namespace

UserInstanceLock::UserInstanceLock(std::vector<fs::path> files, std::vector<FileDescriptor> descriptors)
    : files_(std::move(files)), descriptors_(std::move(descriptors)) {}

fs::path UserInstanceLock::folder(const ProcessEnvironment::Environment& environment,
                                  const fs::path& databaseHome) {
    const auto absolute = [](ProcessEnvironment::Environment::const_iterator found,
                             ProcessEnvironment::Environment::const_iterator end) -> std::optional<fs::path> {
        if (found == end || found->second.empty() || found->second.front() != '/') return std::nullopt;
        return fs::path(found->second);
    };
    if (const auto configuration = absolute(environment.find("XDG_CONFIG_HOME"), environment.end())) {
        return (*configuration / "DavivEruZiv").lexically_normal();
    }
    const auto home = absolute(environment.find("HOME"), environment.end());
    return (home.value_or(databaseHome) / ".config" / "DavivEruZiv").lexically_normal();
}

fs::path UserInstanceLock::folder(const ProcessEnvironment::Environment& environment) {
    return folder(environment, BundleRuntimeConfig::homeFolder({}));
}

std::variant<UserInstanceLock, UserInstanceLock::Holder> UserInstanceLock::take(const fs::path& folder,
                                                                                Holder holder) {
    return take(std::vector<Folder>{{folder, settingsRemedy}}, holder);
}

std::variant<UserInstanceLock, UserInstanceLock::Holder> UserInstanceLock::take(const std::vector<Folder>& folders,
                                                                                Holder holder) {
    if (folders.empty()) throw RuntimeError(refusalPrefix + "no folder to lock");
    std::vector<std::optional<OpenedFile>> opened(folders.size());
    std::vector<bool> held(folders.size(), false);
    std::vector<bool> sameAsAnother(folders.size(), false);
    const auto sameAsHeld = [&](const OpenedFile& file) {
        for (std::size_t index = 0; index < folders.size(); ++index) {
            if (held[index] && opened[index] && opened[index]->identity == file.identity) return true;
        }
        return false;
    };
    // The lock files that exist decide a refusal before any folder or file
    // is made, so a refused start leaves no trace. They are asked in the one
    // order of their identities: two starts that share several never hold
    // one each and both end.
    for (std::size_t index = 0; index < folders.size(); ++index) opened[index] = openLockFile(folders[index], false);
    std::vector<std::size_t> order;
    for (std::size_t index = 0; index < folders.size(); ++index) {
        if (opened[index]) order.push_back(index);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return opened[a]->identity < opened[b]->identity; });
    for (const std::size_t index : order) {
        if (sameAsHeld(*opened[index])) {
            opened[index].reset();
            sameAsAnother[index] = true;
            continue;
        }
        if (const auto keeper = lockWholeFile(*opened[index], folders[index].remedy, holder)) return *keeper;
        held[index] = true;
    }
    // The missing ones are made in the order given, the settings folder's
    // first; one that turns out to be a file already held is let go.
    std::vector<fs::path> files;
    for (std::size_t index = 0; index < folders.size(); ++index) {
        std::error_code error;
        const bool skipped = folders[index].onlyWhenPresent && !fs::is_directory(folders[index].path, error);
        if (!held[index] && !sameAsAnother[index] && !skipped) {
            auto created = openLockFile(folders[index], true);
            if (!sameAsHeld(*created)) {
                opened[index] = std::move(created);
                if (const auto keeper = lockWholeFile(*opened[index], folders[index].remedy, holder)) return *keeper;
                held[index] = true;
            }
        }
        if (held[index]) files.push_back(opened[index]->path);
    }
    std::vector<FileDescriptor> descriptors;
    for (auto& file : opened) {
        if (file) descriptors.push_back(std::move(file->descriptor));
    }
    return UserInstanceLock(std::move(files), std::move(descriptors));
}
