#pragma once
// The events that wait to be sent: one 0600 file per event in a private
// (0700) folder, written atomically, named so that names sort oldest first;
// at most `capacity` are kept and the oldest go first. Survives the process,
// so what one run could not send the next one sends. Any thread; a store and
// a removal may meet, and a file removed under a reader is simply gone.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ErrorReportOutbox final {
public:
    ErrorReportOutbox(std::filesystem::path folder, std::size_t capacity);

    const std::filesystem::path& folder() const { return folder_; }

    // Creates the folder (0700). Throws FileWriteError.
    void prepare() const;

    // Writes one event's JSON, then drops the oldest events beyond the
    // capacity. `eventID` must be one safe name component. Throws
    // FileWriteError.
    void store(std::string_view eventID, std::string_view json);

    // The stored events, oldest first.
    std::vector<std::filesystem::path> pending() const;

    // The file's content, or none when it is gone.
    std::optional<std::string> read(const std::filesystem::path& event) const;

    // Gone already is fine.
    void remove(const std::filesystem::path& event) const;

private:
    std::filesystem::path folder_;
    std::size_t capacity_;
    std::mutex lock_;
    std::uint64_t lastStamp_ = 0;
};
