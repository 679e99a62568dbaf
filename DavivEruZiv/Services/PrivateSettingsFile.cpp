#include "DavivEruZiv/Services/PrivateSettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <QCoreApplication>
#include <QSettings>
#include <QString>

#include "DavivEruZiv/Services/FolderWriters.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace fs = std::filesystem;

namespace {

// Opened without following a link and without blocking, so a planted link or
// FIFO is refused rather than changed or waited on.
void restrict(const fs::path& path, int flags, mode_t mode, bool folder) {
    const FileDescriptor fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) {
        const int error = errno;
        if (!folder && error == ELOOP) throw SettingsFileRefused(path, "refusing " + path.string() + ": it is a link");
        if (!folder && error == EISDIR) {
            throw SettingsFileRefused(path, "refusing " + path.string() + ": it is not a file");
        }
        throw FileWriteError(path, "cannot open " + path.string() + ": " + std::strerror(error));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throw FileWriteError(path, "cannot examine " + path.string() + ": " + std::strerror(errno));
    }
    if (folder && !S_ISDIR(status.st_mode)) {
        throw FileWriteError(path, "refusing " + path.string() + ": it is not a folder");
    }
    if (!folder && !S_ISREG(status.st_mode)) {
        throw SettingsFileRefused(path, "refusing " + path.string() + ": it is not a file");
    }
    if (!folder && static_cast<std::uintmax_t>(status.st_size) > PrivateSettingsFile::maximumBytes) {
        throw SettingsFileRefused(path, "refusing " + path.string() + ": it is larger than " +
                                            std::to_string(PrivateSettingsFile::maximumBytes) + " bytes");
    }
    if ((status.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
        throw FileWriteError(path, "cannot restrict " + path.string() + ": " + std::strerror(errno));
    }
}

}  // namespace

namespace PrivateSettingsFile {

void placeIn(const fs::path& folder) {
    const QString base = QString::fromStdString(folder.parent_path().string());
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, base);
    }
}

fs::path location(const fs::path& folder) {
    // Worked out, never asked of a QSettings: making one reads the file, and
    // a FIFO there would hold the start for ever.
    return folder / (QCoreApplication::applicationName().toStdString() + ".conf");
}

void prepare(const fs::path& settingsFolder) {
    const fs::path file = location(settingsFolder);
    const fs::path folder = file.parent_path();
    // Nothing is made where the way to it is not the user's alone (a
    // superuser started with a user's home would leave folders there that
    // the user can neither use nor remove).
    if (const auto nearest = FolderWriters::nearestThere(folder, ::geteuid());
        nearest && nearest->folder != folder && nearest->writers != FolderWriters::Writers::userAlone) {
        throw SettingsFileRefused(folder, "refusing to make " + folder.string() + ": " + nearest->folder.string() +
                                              ", where it would be made, " +
                                              FolderWriters::why(nearest->writers, nearest->status));
    }
    SecureFiles::createPrivateDirectories(folder);
    // The file first: whatever the folder is, a file Qt must not use is
    // never left for it.
    restrict(file, O_RDONLY | O_CREAT, 0600, false);
    restrict(folder, O_RDONLY | O_DIRECTORY, 0700, true);
}

void keepInMemoryOnly() {
    // No file can lie under /dev/null, nor can one be made there: Qt finds
    // nothing to read, cannot write, and keeps what this run sets in memory.
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, "/dev/null");
    }
}

}  // namespace PrivateSettingsFile
