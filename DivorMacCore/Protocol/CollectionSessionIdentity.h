#pragma once
// One identifier names a recorded session everywhere: its local folder, the
// server's object prefix for its uploads and its manifest's session id. These
// rules tie them together. The checks never throw; they give a plain English
// mismatch text and leave the decision to the caller.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

// A collection id that would not stay one folder inside the sessions folder.
struct UnsafeCollectionIDError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace CollectionSessionIdentity {

inline constexpr std::string_view timestampFormat = "yyyyMMdd_HHmmss";

// 1 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
bool isSafePathComponent(std::string_view text);

// The collection id itself, which must be one safe path component
// (UnsafeCollectionIDError otherwise), or, without one, "session_" and the
// start time in the local time zone.
std::string sessionDirectoryName(const std::optional<std::string>& collectionID,
                                 std::chrono::system_clock::time_point startDate);
// The same with the timestamp written in the named zone (the local zone when
// the name is not a known zone).
std::string sessionDirectoryName(const std::optional<std::string>& collectionID,
                                 std::chrono::system_clock::time_point startDate,
                                 std::string_view timeZoneIdentifier);

// The last non-empty component, or "" when there is none.
std::string sessionComponent(std::string_view objectPrefix);

std::optional<std::string> objectPrefixMismatch(const std::string& collectionID, const std::string& objectPrefix,
                                                const std::optional<SessionTaskSnapshot>& task);

std::optional<std::string> mismatch(const std::string& collectionID, const std::string& objectPrefix,
                                    const std::string& manifestSessionID,
                                    const std::optional<SessionTaskSnapshot>& task);

}  // namespace CollectionSessionIdentity
