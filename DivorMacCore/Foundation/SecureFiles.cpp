/*
 * Creates and checks private folders, reads whole files up to a bound, and replaces files in one
 * step. An atomic write goes through a fixed order: a new temporary beside the target, its mode,
 * the content, a flush, the close, the rename, then a flush of the folder. Both forms of
 * writeAtomically share that path, the one taking bytes by passing writeAll as the producer.
 * System call failures on the writing side become a FileWriteError that carries the path and the
 * system's text.
 */
#include "DivorMacCore/Foundation/SecureFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/PlainFile.h"
#include "DivorMacCore/Foundation/SystemRandom.h"

namespace fs = std::filesystem;

namespace {

std::string errnoText(int error) { return std::strerror(error); }

// The temporary name never ends in the target's extension, so a reader that
// lists "*.json" never picks up a half-written file.
fs::path temporaryPathFor(const fs::path& target) {
    // Eight random bytes give 16 digits: "state.json" is written as ".state.json.tmp-" and those
    // digits, in the same folder.
    const std::string suffix = SystemRandom::hexString(8);
    return target.parent_path() / ("." + target.filename().string() + ".tmp-" + suffix);
}

}  // namespace

FileWriteError::FileWriteError(const fs::path& failedPath, const std::string& what)
    : std::runtime_error(what), path(failedPath) {}

namespace SecureFiles {

void createPrivateDirectories(const fs::path& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    // Follows links, so a link to a folder counts as an existing folder here, unlike in
    // enterPrivateDirectory. An error reads as "no", and mkdir then reports the reason.
    if (fs::is_directory(folder, ec)) return;
    const fs::path parent = folder.parent_path();
    // The root is its own parent, which ends the recursion there; a relative path ends at its
    // empty parent. For "a/b/" the parent is "a/b", so that is made first and the mkdir below
    // meets EEXIST.
    if (!parent.empty() && parent != folder) createPrivateDirectories(parent);
    // EEXIST passes because another process may have made the folder since the check above. It is
    // also what a plain file of that name gives, hence the second check below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw FileWriteError(folder, "cannot create folder " + folder.string() + ": " + errnoText(errno));
    }
    if (!fs::is_directory(folder, ec)) {
        throw FileWriteError(folder, "cannot create folder " + folder.string() + ": not a folder");
    }
}

void enterPrivateDirectory(const fs::path& path) {
    // A trailing separator would make the kernel follow a link after all.
    const fs::path folder = path.has_filename() ? path : path.parent_path();
    const auto refuse = [&](const std::string& why) {
        return FileWriteError(folder, "refusing folder " + folder.string() + ": " + why);
    };
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw FileWriteError(folder, "cannot create folder " + folder.string() + ": " + errnoText(errno));
    }
    // Made or found, the folder goes through the same open and owner check, since EEXIST above
    // says nothing about what stands there.
    const FileDescriptor entered(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!entered) {
        // Kept before lstat below, which may overwrite errno.
        const int error = errno;
        // With O_DIRECTORY a link fails as "not a directory"; say which it is.
        struct stat link {};
        if (error == ELOOP || (error == ENOTDIR && ::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
            throw refuse("it is a link");
        }
        if (error == ENOTDIR) throw refuse("it is not a folder");
        throw FileWriteError(folder, "cannot open folder " + folder.string() + ": " + errnoText(error));
    }
    // Asks about the folder that was opened, not about the path again, so an entry swapped in
    // after the open does not change the answer.
    struct stat status {};
    if (::fstat(entered.get(), &status) != 0) {
        throw FileWriteError(folder, "cannot open folder " + folder.string() + ": " + errnoText(errno));
    }
    if (status.st_uid != ::geteuid()) throw refuse("it belongs to another user");
}

void writeAll(int fd, std::string_view bytes, const fs::path& pathForErrors) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write may take fewer bytes than offered: if 4 of 10 are taken, the next call starts at
        // byte 4 with 6 left. Empty input makes no call at all.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileWriteError(pathForErrors, "cannot write " + pathForErrors.string() + ": " + errnoText(errno));
        }
        written += static_cast<std::size_t>(n);
    }
}

std::string readWholeFile(const fs::path& file, std::size_t maximumBytes) {
    const auto refuse = [&](const std::string& why) { return FileReadError("cannot read " + file.string() + ": " + why); };
    const PlainFile::Opened opened = PlainFile::open(file);
    const FileDescriptor& handle = opened.descriptor;
    const auto size = static_cast<std::uintmax_t>(opened.sizeBytes);
    const auto tooLarge = [&] {
        return FileTooLargeError("cannot read " + file.string() + ": it is larger than " +
                                 std::to_string(maximumBytes) + " bytes");
    };
    // Refused before anything is read or reserved, so the reservation below stays within the
    // bound. A file of exactly maximumBytes is accepted.
    if (size > maximumBytes) throw tooLarge();
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char buffer[65536];
    // Reads until the end of the file rather than up to the measured size, so a file that shrank
    // meanwhile yields what is left. A read interrupted by a signal is repeated.
    for (;;) {
        const ssize_t count = ::read(handle.get(), buffer, sizeof buffer);
        if (count > 0) {
            bytes.append(buffer, static_cast<std::size_t>(count));
            // It may have grown since it was measured.
            if (bytes.size() > maximumBytes) throw tooLarge();
        } else if (count == 0) {
            return bytes;
        } else if (errno != EINTR) {
            throw refuse(errnoText(errno));
        }
    }
}

void syncDirectory(const fs::path& folder) {
    // A bare name such as "state.json" has an empty parent path; its folder is the current one.
    const fs::path target = folder.empty() ? fs::path(".") : folder;
    const FileDescriptor dir(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        throw FileWriteError(target, "cannot open folder " + target.string() + ": " + errnoText(errno));
    }
    // EINVAL means that this kind of descriptor does not support syncing, so it does not count as
    // a failure.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) {
        throw FileWriteError(target, "cannot sync folder " + target.string() + ": " + errnoText(errno));
    }
}

void writeAtomically(const fs::path& target, const std::function<void(int fd)>& produce) {
    fs::path temporary;
    FileDescriptor file;
    // O_EXCL makes open fail on a name that exists, links included, and a fresh name is then
    // drawn, up to 16 times. Other errors end the loop at once, as a new name would not help.
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = temporaryPathFor(target);
        file.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) {
            throw FileWriteError(target, "cannot create a temporary file for " + target.string() + ": " + errnoText(errno));
        }
    }
    if (!file) {
        throw FileWriteError(target, "cannot create a temporary file for " + target.string());
    }
    try {
        // The umask may have narrowed the mode further but never widened it;
        // fchmod makes it exactly 0600 whatever the umask was.
        if (::fchmod(file.get(), 0600) != 0) {
            throw FileWriteError(target, "cannot set the mode of " + target.string() + ": " + errnoText(errno));
        }
        produce(file.get());
        // Flushed before the rename: otherwise a crash could leave the target's name leading to
        // content that never reached the disk.
        if (::fsync(file.get()) != 0) {
            throw FileWriteError(target, "cannot sync " + target.string() + ": " + errnoText(errno));
        }
        // Closed here rather than by its owner: a failed close may mean lost
        // bytes, and the target must not be replaced by a short file.
        if (::close(file.release()) != 0) {
            throw FileWriteError(target, "cannot close " + target.string() + ": " + errnoText(errno));
        }
        // Being in the same folder keeps both names on one file system, where rename replaces in a
        // single step: a reader opens the old file or the new one, each whole.
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            throw FileWriteError(target, "cannot replace " + target.string() + ": " + errnoText(errno));
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        // Passed on unchanged, so the caller sees the very exception that produce threw.
        throw;
    }
    // The new name is an entry of the folder, so it lasts through a crash only once the folder is
    // flushed too.
    syncDirectory(target.parent_path());
}

void writeAtomically(const fs::path& target, std::string_view bytes) {
    // Errors name the target, since the temporary's name would mean nothing to the caller.
    writeAtomically(target, [&](int fd) { writeAll(fd, bytes, target); });
}

}  // namespace SecureFiles
