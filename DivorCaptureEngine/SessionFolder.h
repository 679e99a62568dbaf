#pragma once
// Threads: the recorder's capture queue; resolvedDataDir also runs on the thread
// that prepares the recorder.
//
// The folder one recording leaves under the data directory and the files the
// recorder keeps open in it. Researchers, the validators, the upload and the
// recovery of timing-only failures all read these files, so their names, headers
// and number formats never change. Folders are 0700 and files 0600: they hold a
// face video and what the participant looked at.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Protocol/SessionValidator.h"
#include "DivorMacCore/Upload/SessionFolderLock.h"

// One row of labels.csv: the target that was on screen when a frame was captured.
struct LabelRow {
    std::int64_t frameID = 0;
    double timestamp = 0;  // wall-clock capture time, seconds since 1970
    double targetX = 0;
    double targetY = 0;
    std::string mode;
    std::string headBucket;
    bool isValid = false;
    std::string backgroundType;
};

// One row of timing.csv: how the frame's label was timed.
struct TimingRow {
    std::int64_t frameID = 0;
    double capturePTS = 0;
    double captureHostTime = 0;
    double scheduledDisplayHostTime = 0;
    double effectiveDisplayHostTime = 0;
    double labelAgeMilliseconds = 0;
    double callbackHostTime = 0;  // when the display-refresh callback ran
};

class SessionFolder final {
public:
    static constexpr std::string_view labelsFileName = "labels.csv";
    static constexpr std::string_view timingFileName = "timing.csv";
    static constexpr std::string_view videoFileName = "video.mp4";
    static constexpr std::string_view partialConfigFileName = "config.partial.json";
    static constexpr std::string_view configFileName = "config.json";
    static constexpr std::string_view sessionsFolderName = "sessions";
    static constexpr std::string_view labelsHeader = SessionValidator::labelsHeader;
    static constexpr std::string_view timingHeader =
        "frame_id,capture_pts,capture_host_time,scheduled_display_host_time,effective_display_host_time,"
        "label_age_ms,display_callback_lag_ms";

    // An absolute data directory is kept as given; a relative one is taken
    // against the working directory with "." and ".." resolved.
    static std::string resolvedDataDir(const std::string& dataDir, const std::filesystem::path& workingDirectory);
    static std::string resolvedDataDir(const std::string& dataDir);

    // Not empty and free of comma, line feed and carriage return: rows are never
    // quoted, so anything else would shift or split the columns.
    static bool isCSVSafeLabel(std::string_view text);

    // The row texts, each ending with a line feed. A text field that is not
    // CSV-safe throws CaptureEngineError rather than corrupting the file.
    static std::string labelLine(const LabelRow& row);
    static std::string timingLine(const TimingRow& row);

    // Creates `<dataDirectory>/sessions/<session folder name>` with labels.csv
    // (and timing.csv with timing diagnostics) holding their headers, and opens
    // them for appending. The folder name is the collection id, or "session_" and
    // the local start time without one. Refuses a head bucket that is not
    // CSV-safe and a folder that already exists; throws CaptureEngineError or
    // the file system's error. The folder stays locked until endRecording(),
    // so that another process never takes a recording that is still running
    // for one that a crash left behind.
    static SessionFolder prepare(const std::string& dataDirectory, const std::optional<std::string>& collectionID,
                                 const std::string& headBucket, bool timingDiagnostics,
                                 std::chrono::system_clock::time_point startDate);

    SessionFolder(SessionFolder&& other) noexcept = default;
    SessionFolder& operator=(SessionFolder&& other) noexcept = default;
    SessionFolder(const SessionFolder&) = delete;
    SessionFolder& operator=(const SessionFolder&) = delete;

    const std::filesystem::path& path() const { return folder; }
    std::chrono::system_clock::time_point startDate() const { return started; }
    std::filesystem::path videoPath() const { return folder / videoFileName; }
    bool hasTimingFile() const { return timingDescriptor.valid(); }

    // Appends the label row and, when timing.csv is open and a timing row is
    // given, the timing row; one write each. Throws FileWriteError.
    void writeRows(const LabelRow& label, const std::optional<TimingRow>& timing);

    // Flushes both files to disk and closes them; rows cannot be written after.
    // Throws FileWriteError when the flush fails.
    void closeFiles();

    // Replaces config.partial.json atomically with the object, pretty-printed
    // with sorted keys.
    void writePartialConfig(const nlohmann::json& configuration) const;

    // Moves config.partial.json to config.json, replacing a stale config.json.
    void promotePartialConfig() const;

    // The final verdict is written: the upload, or another process, may take
    // the folder now.
    void endRecording();

private:
    SessionFolder(std::filesystem::path folder, std::chrono::system_clock::time_point started, FileDescriptor labels,
                  FileDescriptor timing, std::unique_ptr<SessionFolderLock> lock);

    std::filesystem::path folder;
    std::chrono::system_clock::time_point started;
    FileDescriptor labelsDescriptor;
    FileDescriptor timingDescriptor;
    std::unique_ptr<SessionFolderLock> recordingLock;
};
