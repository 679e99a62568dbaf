#include "DivorMacCore/Foundation/SetAsideFile.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "DivorMacCore/Foundation/SecureFiles.h"

namespace SetAsideFile {

std::filesystem::path renameBeside(const std::filesystem::path& file, const std::string& suffix) {
    for (int attempt = 1; attempt <= maximumSetAside; ++attempt) {
        std::filesystem::path target = file;
        target += suffix + (attempt == 1 ? std::string() : "-" + std::to_string(attempt));
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            try {
                SecureFiles::syncDirectory(file.parent_path());
            } catch (const FileWriteError&) {
            }
            return target;
        }
        if (errno != EEXIST) {
            const std::string reason = std::generic_category().message(errno);
            throw FileWriteError(file, "cannot set aside " + file.string() + ": " + reason);
        }
    }
    throw FileWriteError(file, "cannot set aside " + file.string() + ": " + std::to_string(maximumSetAside) +
                                   " files set aside before it are in the way");
}

}  // namespace SetAsideFile
