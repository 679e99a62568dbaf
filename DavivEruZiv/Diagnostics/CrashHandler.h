#pragma once
// The process's crash handler. On SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT
// the first crashing thread writes a crash record (signal, code, fault
// address, thread, time, lifecycle phase and stage, return addresses and a
// copy of /proc/self/maps) to a 0600 file, then the last words of what was
// written to fds 1 and 2 (Log::writeLastWords), and the signal then takes its
// default course, so the process still dies by it; a fault of another thread
// meanwhile waits for that end. The next start turns the record into a crash
// event (CrashRecord).
//
// A signal handler has no context argument, so this state is process-wide:
// one installation at a time. The handler runs on an alternate signal stack
// of the thread that installs it; other threads have none, so a stack
// overflow is caught on that thread only. Everything the handler needs is
// prepared at installation; it makes only async-signal-safe calls.
#include <filesystem>
#include <string>

namespace CrashHandler {

inline constexpr const char* recordName = "crash-record.txt";
// Written first and renamed to the record only when complete, so a record
// that exists is whole and a partial one is a damaged record.
inline constexpr const char* partialRecordName = "crash-record.partial";
inline constexpr std::size_t minimumAlternateStackBytes = 64 * 1024;
// The most return addresses a record holds; the reader refuses more.
inline constexpr int maximumFrames = 128;
// The most lines of the maps copy that name a file (a "/" in the line); the
// copy ends after the last of them, and the reader refuses more. They may
// name images whose build-ids the next start reads from disk before its
// first window (a bounded number, CrashRecord::maximumImagesRead); this
// program has about 900 such lines, in about 200 files.
inline constexpr int maximumMappedFileLines = 4096;

// What the record of this run says about the build and the event it becomes.
struct RecordHeader {
    std::string eventID;
    std::string release;
    std::string dist;
    std::string codeSHA;
};

// Installs the handler for the five signals, writing into `folder` (which
// must exist). Returns false, and installs nothing, when the paths are too
// long or the system refuses; a second installation replaces the first.
bool install(const std::filesystem::path& folder, const RecordHeader& header);

// Restores the signal actions that were there before.
void uninstall();

bool isInstalled();

// Indices into the caller's lists of phase and stage names, kept for the
// record; -1 for none. Lock-free; any thread.
void setPhase(int index);
void setStage(int index);

}  // namespace CrashHandler
