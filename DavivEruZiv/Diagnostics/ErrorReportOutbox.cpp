/*
 * Keeps waiting events as files whose names carry their order, so no separate index is needed. A
 * store takes a stamp, writes the file, then lists the folder and trims it; readers list it afresh
 * through pending() and may find that a listed file has gone by the time they read it. prepare()
 * creates the folder, so it belongs before the first store.
 */
#include "DavivEruZiv/Diagnostics/ErrorReportOutbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view extension = ".json";

// Temporary files of atomic writes start with a dot and never end in
// ".json"; the crash record has its own names.
bool isEventFile(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    std::error_code error;
    return !name.empty() && name.front() != '.' && name.ends_with(extension) && entry.is_regular_file(error);
}

}  // namespace

ErrorReportOutbox::ErrorReportOutbox(fs::path folder, std::size_t capacity)
    : folder_(std::move(folder)), capacity_(capacity) {}

void ErrorReportOutbox::prepare() const { SecureFiles::createPrivateDirectories(folder_); }

void ErrorReportOutbox::store(std::string_view eventID, std::string_view json) {
    // Guards the stamp and keeps two stores from trimming at once. pending() and remove() take no
    // lock, so store() can call them while it holds this one.
    const std::lock_guard guard(lock_);
    // Nanoseconds of the wall clock, never repeated within the process:
    // names sort in the order events were stored, across runs too.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // A clock that went back still gives a rising stamp: 500 after 700 becomes 701.
    lastStamp_ = std::max(now, lastStamp_ + 1);
    char stamp[21];
    // Twenty digits hold any 64-bit value, and the zero padding makes text order equal numeric
    // order.
    std::snprintf(stamp, sizeof stamp, "%020llu", static_cast<unsigned long long>(lastStamp_));
    SecureFiles::writeAtomically(folder_ / (std::string(stamp) + "-" + std::string(eventID) + std::string(extension)),
                                 json);
    const auto stored = pending();
    if (stored.size() > capacity_) {
        // With 32 files and a capacity of 30, the first two go.
        for (std::size_t i = 0; i < stored.size() - capacity_; ++i) remove(stored[i]);
    }
}

std::vector<fs::path> ErrorReportOutbox::pending() const {
    std::vector<fs::path> events;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty list.
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
        if (isEventFile(entry)) events.push_back(entry.path());
    }
    std::sort(events.begin(), events.end());
    return events;
}

std::optional<std::string> ErrorReportOutbox::read(const fs::path& event) const {
    try {
        return LocalJSONFile::read(event);
    } catch (const FileReadError&) {
        return std::nullopt;
    }
}

void ErrorReportOutbox::remove(const fs::path& event) const {
    std::error_code error;
    fs::remove(event, error);
}
