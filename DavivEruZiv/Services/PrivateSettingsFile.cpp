#include "DavivEruZiv/Services/PrivateSettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <QSettings>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace fs = std::filesystem;

namespace {

// Opened without following a link and without blocking, so a planted link or
// FIFO is refused rather than changed or waited on.
void restrict(const fs::path& path, int flags, mode_t mode, bool folder) {
    const FileDescriptor fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) {
        throw FileWriteError(path, "cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throw FileWriteError(path, "cannot examine " + path.string() + ": " + std::strerror(errno));
    }
    if (folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
        throw FileWriteError(path, "refusing " + path.string() + ": it is not a " + (folder ? "folder" : "file"));
    }
    if ((status.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
        throw FileWriteError(path, "cannot restrict " + path.string() + ": " + std::strerror(errno));
    }
}

}  // namespace

namespace PrivateSettingsFile {

fs::path location() { return fs::path(QSettings().fileName().toStdString()); }

void prepare() {
    const fs::path file = location();
    const fs::path folder = file.parent_path();
    SecureFiles::createPrivateDirectories(folder);
    restrict(folder, O_RDONLY | O_DIRECTORY, 0700, true);
    restrict(file, O_RDONLY | O_CREAT, 0600, false);
}

}  // namespace PrivateSettingsFile
