#pragma once
// The local record of one reported failure: enough for a participant to
// quote and for support to find the report that reached the error service.
// It names no person: the event identifier, where and what kind of failure,
// the build, the time and the camera details the privacy filter let through.
#include <chrono>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "DavivEruZiv/Diagnostics/DiagnosticStage.h"

struct DiagnosticReceipt {
    using Date = std::chrono::system_clock::time_point;

    std::string eventID;
    DiagnosticStage stage = DiagnosticStage::session;
    std::string category;
    std::string version;
    std::string build;
    Date timestamp;
    std::optional<std::map<std::string, std::string>> camera;
    // Whether the report went to the error-report service's outbox to be
    // sent; a build without that service keeps nothing. Only the copy text's
    // closing note depends on it, and it is not part of the stored form.
    bool reportKept = true;

    bool operator==(const DiagnosticReceipt&) const = default;

    // What every copy-diagnostics action puts on the clipboard: the build,
    // "Event ID: ", "Stage: ", "Category: " and "Time: " lines, one
    // "<key>: <value>" line per camera entry in key order, and, when the
    // report was kept, a closing note in the current interface language; no
    // trailing line feed.
    std::string copyText() const;

    // Keys "eventID", "stage", "category", "version", "build", "timestamp"
    // (seconds since 2001-01-01T00:00:00Z) and, only when present, "camera".
    // Decoding throws WireDecodingError naming the key at fault; a missing or
    // null "camera" is absent, and a decoded receipt counts as kept.
    nlohmann::json toJSON() const;
    static DiagnosticReceipt fromJSON(const nlohmann::json& value);
};
