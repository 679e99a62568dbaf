/*
 * Moves upload records that cannot be decoded out of the way. readOrSetAside does the reading and
 * renaming and expects its caller to guard the folder; setAsideIn adds the folder lock and turns
 * errors into log lines, and setAsideEverywhere applies it to the listed session folders.
 * wasSetAside later finds the trace of a rename by file name alone.
 */
#include "DivorMacCore/Upload/UnreadableUploadRecord.h"

#include <system_error>

#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/SetAsideFile.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"
#include "DivorMacCore/Upload/SessionFolderLock.h"

namespace UnreadableUploadRecord {

std::optional<PersistedUploadState> plainRead(const std::filesystem::path& sessionDirectory) {
    return PersistedUploadState::load(sessionDirectory);
}

std::optional<PersistedUploadState> readOrSetAside(const std::filesystem::path& sessionDirectory, const LogLine& log,
                                                   const Reader& read) {
    try {
        return read(sessionDirectory);
    } catch (const UndecodableRecordError& undecodable) {
        const std::filesystem::path file = PersistedUploadState::url(sessionDirectory);
        std::filesystem::path kept;
        try {
            kept = SetAsideFile::renameBeside(file, suffix);
        } catch (const FileWriteError& failure) {
            // Both reasons go into one error, since the rename failure alone would not tell why
            // the record had to move.
            throw FileWriteError(file, "upload record " + Log::escaped(file.string()) + " cannot be read (" +
                                           Log::escaped(undecodable.what()) + ") nor set aside: " +
                                           Log::escaped(failure.what()));
        }
        // Logged after the rename, because only then is the name it was kept under known.
        log("upload record " + Log::escaped(file.string()) + " cannot be read (" + Log::escaped(undecodable.what()) +
            "); set aside as " + Log::escaped(kept.filename().string()));
        // The caller sees the same result as for a folder without a record; wasSetAside tells the
        // two apart.
        return std::nullopt;
    }
}

void setAsideIn(const std::filesystem::path& sessionDirectory, const LogLine& log, const std::string& afterSetAside,
                const Reader& read) {
    const std::string file = Log::escaped(PersistedUploadState::url(sessionDirectory).string());
    try {
        // The lock lives to the end of this block, so it covers both the read and the rename. An
        // entry that cannot be opened as a folder throws here and is reported by the outer
        // handler.
        const std::optional<SessionFolderLock> lock = SessionFolderLock::tryAcquire(sessionDirectory);
        if (!lock) return;
        try {
            // readOrSetAside logs only after a successful rename, so the added text never lands on
            // a failure line.
            readOrSetAside(sessionDirectory, [&](const std::string& line) { log(line + afterSetAside); }, read);
        } catch (const FileWriteError& failure) {
            // readOrSetAside has already named the file and escaped the parts of this message, so
            // it is logged unchanged.
            log(failure.what());
        } catch (const std::exception& passing) {
            log("upload record " + file + " cannot be read now (" + Log::escaped(passing.what()) +
                "); left in place for the next attempt");
        }
    } catch (const std::exception& failure) {
        log("upload record " + file + " could not be looked at: " + Log::escaped(failure.what()));
    }
}

void setAsideEverywhere(const std::filesystem::path& dataRoot, const LogLine& log) {
    const auto folders = SessionFolderListing::visibleEntries(dataRoot / "sessions");
    if (!folders) return;
    for (const std::filesystem::path& folder : *folders) setAsideIn(folder, log);
}

bool wasSetAside(const std::filesystem::path& sessionDirectory) {
    // Matching by prefix also finds names that carry something more after the suffix.
    const std::string prefix = PersistedUploadState::fileName + suffix;
    std::error_code error;
    // With the error_code forms a folder that cannot be opened or read further ends the loop
    // instead of throwing, so false can also mean that the folder could not be looked through.
    for (std::filesystem::directory_iterator entry(sessionDirectory, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace UnreadableUploadRecord
