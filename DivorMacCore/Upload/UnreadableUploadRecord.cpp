#include "DivorMacCore/Upload/UnreadableUploadRecord.h"

#include <system_error>

#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SetAsideFile.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"
#include "DivorMacCore/Upload/SessionFolderLock.h"

namespace UnreadableUploadRecord {

std::string setAside(const std::filesystem::path& sessionDirectory, const std::exception& why) {
    const std::filesystem::path file = PersistedUploadState::url(sessionDirectory);
    const std::filesystem::path kept = SetAsideFile::renameBeside(file, suffix);
    return "upload record " + Log::escaped(file.string()) + " cannot be read (" + Log::escaped(why.what()) +
           "); set aside as " + Log::escaped(kept.filename().string());
}

void setAsideEverywhere(const std::filesystem::path& dataRoot, const std::function<void(const std::string&)>& log) {
    const auto folders = SessionFolderListing::visibleEntries(dataRoot / "sessions");
    if (!folders) return;
    for (const std::filesystem::path& folder : *folders) {
        const std::optional<SessionFolderLock> lock = SessionFolderLock::tryAcquire(folder);
        if (!lock) continue;
        try {
            static_cast<void>(PersistedUploadState::load(folder));
        } catch (const UndecodableRecordError& undecodable) {
            try {
                log(setAside(folder, undecodable));
            } catch (const std::exception& failure) {
                log("upload record " + Log::escaped(PersistedUploadState::url(folder).string()) + " cannot be read (" +
                    Log::escaped(undecodable.what()) + ") nor set aside: " + Log::escaped(failure.what()));
            }
        } catch (const std::exception&) {
            // It may read at the next look; nothing is decided on it here.
        }
    }
}

bool wasSetAside(const std::filesystem::path& sessionDirectory) {
    const std::string prefix = PersistedUploadState::fileName + suffix;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(sessionDirectory, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace UnreadableUploadRecord
