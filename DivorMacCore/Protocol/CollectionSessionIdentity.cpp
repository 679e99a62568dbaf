/*
 * Names session folders and checks that an upload prefix and a manifest belong to the same
 * collection. A folder name is the checked collection id or, without one, a local timestamp. The
 * checks split the prefix into its components and compare those, so extra slashes make no
 * difference. With a task the whole path must fit one of its layouts; without one only the last
 * component counts.
 */
#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"

#include <cstdio>
#include <date/tz.h>
#include <vector>

#include "DivorMacCore/Foundation/TimeZones.h"

namespace CollectionSessionIdentity {

namespace {

std::string timestampName(std::chrono::system_clock::time_point startDate, const date::time_zone* zone) {
    // Rounds down to whole seconds; with a finer clock type %S would print a fraction too. A start
    // at 09:05:07.9 ends in "_090507".
    const date::zoned_time<std::chrono::seconds> local{zone, std::chrono::floor<std::chrono::seconds>(startDate)};
    return "session_" + date::format("%Y%m%d_%H%M%S", local);
}

std::string checkedCollectionID(const std::string& collectionID) {
    if (!isSafePathComponent(collectionID)) {
        throw UnsafeCollectionIDError("collection id \"" + collectionID +
                                      "\" cannot name a session folder: it must be 1 to 128 letters, digits, "
                                      "\"_\" or \"-\"");
    }
    return collectionID;
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and an empty prefix gives no parts.
std::vector<std::string> components(std::string_view prefix) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= prefix.size()) {
        const std::size_t slash = prefix.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? prefix.size() : slash;
        if (end > start) {
            parts.emplace_back(prefix.substr(start, end - start));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

// At least two digits, as "%02d" writes them.
std::string twoDigits(std::int64_t value) {
    // Large enough for the longest 64-bit number with its sign. 2 gives "02" and 100 gives "100".
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02lld", static_cast<long long>(value));
    return buffer;
}

}  // namespace

bool isSafePathComponent(std::string_view text) {
    if (text.empty() || text.size() > 128) {
        return false;
    }
    // An allow list: "/" and "." are both refused, so neither a nested path nor ".." can pass. Any
    // non-ASCII byte is refused as well.
    for (const char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::string sessionDirectoryName(const std::optional<std::string>& collectionID,
                                 std::chrono::system_clock::time_point startDate) {
    // An id that is present but unsafe throws; it does not fall back to the timestamp.
    if (collectionID) {
        return checkedCollectionID(*collectionID);
    }
    return timestampName(startDate, TimeZones::local());
}

std::string sessionDirectoryName(const std::optional<std::string>& collectionID,
                                 std::chrono::system_clock::time_point startDate,
                                 std::string_view timeZoneIdentifier) {
    if (collectionID) {
        return checkedCollectionID(*collectionID);
    }
    return timestampName(startDate, TimeZones::namedOrLocal(timeZoneIdentifier));
}

std::string sessionComponent(std::string_view objectPrefix) {
    const std::vector<std::string> parts = components(objectPrefix);
    return parts.empty() ? std::string() : parts.back();
}

std::optional<std::string> objectPrefixMismatch(const std::string& collectionID, const std::string& objectPrefix,
                                                const std::optional<SessionTaskSnapshot>& task) {
    const std::vector<std::string> parts = components(objectPrefix);
    // Without a task the leading components are not checked. An empty prefix yields "" here, which
    // matches only an empty id.
    if (!task) {
        const std::string last = parts.empty() ? std::string() : parts.back();
        if (last == collectionID) {
            return std::nullopt;
        }
        return "object prefix names session " + last + " but the collection is " + collectionID;
    }
    const std::string& label = task->participantLabel;
    const std::string& code = task->sessionCode;
    // The first attempt uses the bare code and later ones add a suffix: code S01 gives "S01", then
    // "S01-02" for attempt 2.
    const std::string folder = task->attempt == 1 ? code : code + "-" + twoDigits(task->attempt);
    // For label P07, code S01, attempt 2 and id abc the accepted paths are
    // participants/P07/sessions/S01/abc, participants/P07/sessions/S01-02 and
    // participants/P07/sessions/S01/attempt-02/abc. The second does not contain the collection id,
    // so a match there says nothing about it.
    std::vector<std::vector<std::string>> layouts{
        {"participants", label, "sessions", code, collectionID},
        {"participants", label, "sessions", folder},
        {"participants", label, "sessions", code, "attempt-" + twoDigits(task->attempt), collectionID},
    };
    // The stage is compared as a single component, so a value containing "/" could never match.
    if (const auto stage = task->stageDirectory()) {
        layouts.push_back({"participants", label, *stage, folder});
    }
    for (const auto& layout : layouts) {
        if (layout == parts) {
            return std::nullopt;
        }
    }
    // Spells out only the first layout, although the others were tried too.
    return "object prefix " + objectPrefix + " does not match task " + label + "/sessions/" + code + "/" +
           collectionID;
}

std::optional<std::string> mismatch(const std::string& collectionID, const std::string& objectPrefix,
                                    const std::string& manifestSessionID,
                                    const std::optional<SessionTaskSnapshot>& task) {
    // The prefix is checked first and its text returned alone, so a wrong manifest id stays
    // unreported until the prefix matches.
    if (auto text = objectPrefixMismatch(collectionID, objectPrefix, task)) {
        return text;
    }
    if (manifestSessionID == collectionID) {
        return std::nullopt;
    }
    return "manifest session_id is " + manifestSessionID + " but the collection is " + collectionID;
}

}  // namespace CollectionSessionIdentity
