#pragma once
// Threads: any thread; it only touches the file system.
//
// Moves a session folder that will never be uploaded out of `sessions` into
// `discarded_sessions`, under a name that says which collection it was, when
// and why it was set aside. It only ever moves the active session slot, so a
// wrong path can never move an arbitrary folder.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace UnusableSessionArchive {

inline constexpr std::string_view slotRefusal = "refusing to archive a directory outside the active session slot";

// Returns where the folder is after the call: its archive location, or the
// standardised folder itself when nothing exists there. Throws
// CaptureEngineError (slot refusal) or std::filesystem::filesystem_error.
std::filesystem::path archive(const std::filesystem::path& directory, const std::string& expectedCollectionID,
                              const std::string& reason, std::chrono::system_clock::time_point now,
                              const std::string& identifier);

// "<collection id>-<yyyyMMdd_HHmmss local>-<reason>-<identifier prefix>".
std::string archiveName(const std::string& expectedCollectionID, const std::string& reason,
                        std::chrono::system_clock::time_point now, const std::string& identifier);

}  // namespace UnusableSessionArchive
