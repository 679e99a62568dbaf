#pragma once
// What the crash handler wrote about the previous run, read back at the next
// start and turned into the crash event that run could not send: the signal
// name as exception type, mechanism "signal" (unhandled), the crashing
// thread, its return addresses as frames and the loaded images with their
// ELF build-ids. Plain values; any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DavivEruZiv/Diagnostics/ErrorReportEvent.h"

// A record that is cut short or does not read as one; its text says which
// line is at fault.
struct CrashRecordError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CrashRecord {
    // Far above what the handler writes (a few hundred kilobytes of maps),
    // far below what would keep a start busy.
    static constexpr std::size_t maximumBytes = 8 * 1024 * 1024;
    // The most loaded files whose build-id one event asks for, in address
    // order. This program maps about 200; with the cap per image
    // (ProcessImages::maximumImageBytes) a record that names thousands of
    // hostile files costs the next start at most 16 MiB of reading.
    static constexpr std::size_t maximumImagesRead = 1024;

    std::string eventID;
    std::string release;
    std::string dist;
    std::string codeSHA;
    int signal = 0;
    int code = 0;
    std::uint64_t faultAddress = 0;
    // Where the crashing thread was interrupted; 0 when unknown.
    std::uint64_t instructionAddress = 0;
    std::int64_t threadID = 0;
    bool mainThread = false;
    ErrorReportTime time;
    // Indices into the lists of phase and stage names; -1 for none.
    int phase = -1;
    int stage = -1;
    // Return addresses, innermost first; those above the interrupted
    // instruction belong to the handler.
    std::vector<std::uint64_t> frames;
    // The process's /proc/self/maps at the crash.
    std::string maps;

    bool operator==(const CrashRecord&) const = default;

    // Refuses a text above maximumBytes, more frames or lines of mapped
    // files than the handler writes and numbers out of range; work linear in
    // the text's size.
    // Throws CrashRecordError.
    static CrashRecord parse(std::string_view text);

    struct EventSettings {
        std::string environment = "production";
        std::vector<std::string> phaseNames = {};
        std::vector<std::string> stageNames = {};
        // The build-id of a loaded file (ProcessImages::buildID by default,
        // which reads regular files only and never waits on one).
        std::function<std::optional<std::vector<unsigned char>>(const std::filesystem::path&)> buildID = nullptr;
    };

    // Level "fatal", platform "native", the record's identifier, time,
    // release, dist and tags ("lifecycle_phase", "diagnostic_stage",
    // "source_sha" where known), one exception and one thread; debug images
    // for the first maximumImagesRead loaded files that have a build-id.
    ErrorReportEvent event(const EventSettings& settings) const;
};

// "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT"; "SIG<n>" for others.
std::string signalName(int signal);
