#include "DivorMacCore/Foundation/SetAsideFile.h"

#include <cerrno>
#include <system_error>

#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/SystemRandom.h"

namespace SetAsideFile {
namespace {

// Random names taken in a row before giving up: at 64 bits each, a further
// one being taken means something else is wrong.
constexpr int randomAttempts = 8;

std::string nameAt(int attempt) {
    if (attempt == 1) return {};
    if (attempt <= numberedSetAsides) return "-" + std::to_string(attempt);
    return "-" + SystemRandom::hexString(8);
}

}  // namespace

std::filesystem::path renameBeside(const std::filesystem::path& file, const std::string& suffix,
                                   RenameWithoutReplacing::SystemCalls& calls) {
    // A folder may stand where a file is read; it is set aside alike.
    std::error_code unknown;
    const bool folder = std::filesystem::is_directory(std::filesystem::symlink_status(file, unknown));
    for (int attempt = 1; attempt <= numberedSetAsides + randomAttempts; ++attempt) {
        std::filesystem::path target = file;
        target += suffix + nameAt(attempt);
        const std::error_code error =
            folder ? RenameWithoutReplacing::folder(file, target, calls) : RenameWithoutReplacing::file(file, target, calls);
        if (!error) {
            try {
                SecureFiles::syncDirectory(file.parent_path());
            } catch (const FileWriteError&) {
            }
            return target;
        }
        if (error != std::errc::file_exists) {
            throw FileWriteError(file, "cannot set aside " + file.string() + ": " + error.message());
        }
    }
    throw FileWriteError(file, "cannot set aside " + file.string() + ": every name tried beside it is taken");
}

}  // namespace SetAsideFile
