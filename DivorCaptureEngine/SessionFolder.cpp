/*
 * Creates the folder of one recording, appends its rows and finishes its configuration. prepare
 * claims a new folder, locks it and opens the row files; writeRows then adds to them for each
 * frame, and closeFiles flushes and closes them. The configuration is written under its partial
 * name and takes its final name by a rename. The object owns the descriptors and the lock, and an
 * empty descriptor means that file is not being written. endRecording comes last, since it gives
 * up the lock.
 */
#include "DivorCaptureEngine/SessionFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <system_error>
#include <utility>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace fs = std::filesystem;

namespace {

std::string format(const char* pattern, auto... values)
{
    char text[256];
    const int length = std::snprintf(text, sizeof text, pattern, values...);
    return std::string(text, static_cast<std::size_t>(length < 0 ? 0 : length));
}

// The error names the field but leaves out its value.
void requireCSVSafe(std::string_view field, std::string_view value)
{
    if (!SessionFolder::isCSVSafeLabel(value)) {
        throw CaptureEngineError("Label field " + std::string(field) + " is not a nonempty CSV-safe text",
                                 CaptureErrorReason::unspecified, {}, std::nullopt);
    }
}

// Writes the header atomically (0600), then opens the file for appending rows.
FileDescriptor createRowFile(const fs::path& file, std::string_view header)
{
    SecureFiles::writeAtomically(file, std::string(header) + "\n");
    // There is no O_CREAT, since the atomic write above has just made the file. O_APPEND puts rows
    // after the header, O_NOFOLLOW refuses a symbolic link in the file's place, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    FileDescriptor descriptor(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (!descriptor) {
        throw fs::filesystem_error("cannot open for appending", file, std::error_code(errno, std::generic_category()));
    }
    return descriptor;
}

}  // namespace

std::string SessionFolder::resolvedDataDir(const std::string& dataDir, const fs::path& workingDirectory)
{
    if (dataDir.starts_with("/")) {
        return dataDir;
    }
    fs::path resolved = (workingDirectory / dataDir).lexically_normal();
    // Strips a trailing slash: "data/" against /work normalizes to /work/data/, whose last
    // component is empty, and becomes /work/data. The root also has an empty filename and is its
    // own parent, so has_relative_path() is what ends the loop there.
    while (resolved.has_relative_path() && resolved.filename().empty()) {
        resolved = resolved.parent_path();
    }
    return resolved.string();
}

std::string SessionFolder::resolvedDataDir(const std::string& dataDir)
{
    return resolvedDataDir(dataDir, fs::current_path());
}

bool SessionFolder::isCSVSafeLabel(std::string_view text)
{
    return !text.empty() && text.find_first_of(",\n\r") == std::string_view::npos;
}

std::string SessionFolder::labelLine(const LabelRow& row)
{
    requireCSVSafe("mode", row.mode);
    requireCSVSafe("head_bucket", row.headBucket);
    requireCSVSafe("bg_type", row.backgroundType);
    // Only the numbers pass through the fixed buffer; the texts are appended, so their length is
    // not bound by it. Frame 7 at 12.5 with target 0.25, 0.5 starts
    // "7,12.500000,0.250000,0.500000,".
    return format("%" PRId64 ",%.6f,%.6f,%.6f,", row.frameID, row.timestamp, row.targetX, row.targetY) + row.mode +
           "," + row.headBucket + "," + (row.isValid ? "1" : "0") + "," + row.backgroundType + "\n";
}

std::string SessionFolder::timingLine(const TimingRow& row)
{
    // The last column is computed here and not stored in the row: a callback at 10.004 s for a
    // display time of 10.000 s gives 4.000 ms. It is negative when the callback ran before the
    // scheduled time.
    return format("%" PRId64 ",%.9f,%.9f,%.9f,%.9f,%.3f,%.3f\n", row.frameID, row.capturePTS, row.captureHostTime,
                  row.scheduledDisplayHostTime, row.effectiveDisplayHostTime, row.labelAgeMilliseconds,
                  (row.callbackHostTime - row.scheduledDisplayHostTime) * 1000.0);
}

SessionFolder SessionFolder::prepare(const std::string& dataDirectory, const std::optional<std::string>& collectionID,
                                     const std::string& headBucket, bool timingDiagnostics,
                                     std::chrono::system_clock::time_point startDate)
{
    // Every row carries the head bucket unquoted; whatever supplied it, a comma
    // or a line break would corrupt the whole label file.
    if (!isCSVSafeLabel(headBucket)) {
        throw CaptureEngineError("Head bucket must be a nonempty CSV-safe label", CaptureErrorReason::unspecified, {},
                                 std::nullopt);
    }
    const fs::path sessions = fs::path(dataDirectory) / sessionsFolderName;
    const fs::path folder = sessions / CollectionSessionIdentity::sessionDirectoryName(collectionID, startDate);
    std::error_code statusError;
    // symlink_status does not follow links, so even a dangling link counts as taken. This test
    // comes before any directory is created.
    if (fs::symlink_status(folder, statusError).type() != fs::file_type::not_found) {
        throw SessionFolderTaken(folder.string());
    }
    // The data folder may lie where others can plant a link named "sessions".
    SecureFiles::createPrivateDirectories(dataDirectory);
    SecureFiles::enterPrivateDirectory(sessions);
    // mkdir, not "create if missing": a folder that appeared meanwhile is
    // never shared by two recordings.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno == EEXIST) {
            throw SessionFolderTaken(folder.string());
        }
        throw fs::filesystem_error("cannot create session folder", folder,
                                   std::error_code(errno, std::generic_category()));
    }
    // Locked before the row files exist, so no other holder of the lock can be working in the
    // folder when they appear.
    std::optional<SessionFolderLock> lock = SessionFolderLock::tryAcquire(folder);
    if (!lock) {
        throw SessionFolderTaken(folder.string());
    }
    FileDescriptor labels = createRowFile(folder / labelsFileName, labelsHeader);
    // Stays empty without diagnostics; hasTimingFile() and writeRows go by that.
    FileDescriptor timing;
    if (timingDiagnostics) {
        timing = createRowFile(folder / timingFileName, timingHeader);
    }
    Log::app("Session: " + Log::escaped(folder.string()));
    return SessionFolder(folder, startDate, std::move(labels), std::move(timing),
                         std::make_unique<SessionFolderLock>(std::move(*lock)));
}

SessionFolder::SessionFolder(fs::path folderPath, std::chrono::system_clock::time_point startedAt,
                             FileDescriptor labels, FileDescriptor timing, std::unique_ptr<SessionFolderLock> lock)
    : folder(std::move(folderPath)),
      started(startedAt),
      labelsDescriptor(std::move(labels)),
      timingDescriptor(std::move(timing)),
      recordingLock(std::move(lock))
{
}

// Destroys the lock object; a second call does nothing.
void SessionFolder::endRecording() { recordingLock.reset(); }

void SessionFolder::writeRows(const LabelRow& label, const std::optional<TimingRow>& timing)
{
    // After closeFiles this descriptor is empty, so a late call writes nothing and does not throw.
    if (labelsDescriptor) {
        SecureFiles::writeAll(labelsDescriptor.get(), labelLine(label), folder / labelsFileName);
    }
    // Written after the label, so if the label write throws, no timing row is added for that
    // frame.
    if (timingDescriptor && timing) {
        SecureFiles::writeAll(timingDescriptor.get(), timingLine(*timing), folder / timingFileName);
    }
}

void SessionFolder::closeFiles()
{
    // Remembers the first file that failed to flush. Throwing inside the loop would leave the
    // second file unflushed and open.
    std::optional<fs::path> unsynced;
    for (auto [descriptor, name] : {std::pair{&labelsDescriptor, labelsFileName}, std::pair{&timingDescriptor, timingFileName}}) {
        if (*descriptor && ::fsync(descriptor->get()) != 0 && !unsynced) {
            unsynced = folder / name;
        }
        // Closed whether or not the flush worked, so a second closeFiles finds nothing to do.
        descriptor->reset();
    }
    if (unsynced) {
        throw FileWriteError(*unsynced, "cannot flush " + unsynced->string() + " to disk");
    }
}

void SessionFolder::writePartialConfig(const nlohmann::json& configuration) const
{
    SecureFiles::writeAtomically(folder / partialConfigFileName, JSONText::pretty(configuration));
}

// Needs an earlier writePartialConfig: fs::rename throws when the partial file is not there.
void SessionFolder::promotePartialConfig() const
{
    // rename(2) replaces a stale config.json in one step, so a reader never
    // finds the folder with neither file.
    fs::rename(folder / partialConfigFileName, folder / configFileName);
    SecureFiles::syncDirectory(folder);
}
