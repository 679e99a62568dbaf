/*
 * Builds session folders on disk under root/sessions/id, as input for tests that scan a data root.
 * The folder builders create the directory through sessionFolder, fill it and return its path, so
 * a test can go on to mark or alter it. The JSON and record builders only return values, which a
 * test can edit before handing them to a folder builder. The disk under root is the only changing
 * state, so a second call with the same id writes into the same folder.
 */
#pragma once
// Data roots built in a test: session folders in every state a restart can
// find them in (recorded, marked, uploading, uploaded, failed on timing
// only), small enough to read at a glance.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/UploadFixtures.h"

namespace SessionLifecycleFixtures {

using nlohmann::json;
namespace fs = std::filesystem;

// Default for both mark and uploadRecord, so a marker and an upload record name the same profile
// unless a test passes another.
inline const std::string gazeProfile = "gp_7";  // the campaign fixture's profile

// "col_" and 16 hex digits from a small number.
inline std::string collection(int number) {
    // Sixteen digits and the closing null fill the 17 bytes exactly; 10 gives
    // col_000000000000000a.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016x", number);
    return std::string("col_") + digits;
}

// Missing parent folders are created too, and an existing folder is no error, so several fixtures
// can share one id.
inline fs::path sessionFolder(const fs::path& root, const std::string& id) {
    const auto folder = root / "sessions" / id;
    fs::create_directories(folder);
    return folder;
}

inline void write(const fs::path& file, const std::string& bytes) {
    UploadFixtures::writeFile(file, bytes);
}

// The task record of a completed card S1 of participant 7, as the recorder
// writes it into config.json.
inline json taskRecord() {
    return {{"outcome", "completed"},    {"target_acknowledged", true},     {"participant_no", 7},
            {"rotation_slot", 7},         {"batch", "阶段1"},                {"plan_version", "formal-v1"},
            {"campaign", SessionTaskSnapshot::campaignID},                  {"session_code", "S1"},
            {"attempt", 1},               {"timezone", "Asia/Shanghai"},    {"calendar_date", "2026-03-02"},
            {"target", {{"environment", "室内"}}}, {"actual", {{"environment", "室内"}}}};
}

// The times agree with taskRecord: 01:00 UTC is 09:00 in Asia/Shanghai, so the session falls on
// the record's calendar_date, 2026-03-02.
inline json completeConfig(const std::string& id) {
    return {{"session_id", id},
            {"status", "complete"},
            {"training_ready", true},
            {"start_time", "2026-03-02T01:00:00Z"},
            {"end_time", "2026-03-02T01:15:00Z"},
            {"task", taskRecord()}};
}

// video.mp4, labels.csv and a complete, training-ready config.json.
inline fs::path completeSession(const fs::path& root, const std::string& id, const json& config) {
    const auto folder = sessionFolder(root, id);
    // The id is part of the bytes, so sessions with different ids have different video contents.
    write(folder / "video.mp4", "VIDEO-" + id);
    write(folder / "labels.csv", "frame_id,timestamp\n0,0.0\n");
    write(folder / "config.json", config.dump());
    return folder;
}
inline fs::path completeSession(const fs::path& root, const std::string& id) {
    return completeSession(root, id, completeConfig(id));
}

// The id is passed apart from the folder, so a marker can also name a session other than the one
// its folder is named after.
inline void mark(const fs::path& folder, const std::string& id, const std::string& capturedAt,
                 const std::string& profile = gazeProfile) {
    PendingUploadMarker(id, profile, capturedAt).save(folder);
}

// An upload record with one object of `total` parts, the first `confirmed` of
// them confirmed.
inline PersistedUploadState uploadRecord(const std::string& id, UploadState state, const std::string& updatedAt,
                                         int confirmed = 0, int total = 0, const std::string& profile = gazeProfile) {
    const auto session = UploadFixtures::authorized();
    std::vector<PersistedPart> parts;
    // Part numbers start at 1 and the second value at 0. With total 3 and confirmed 1 the parts
    // are 1 at 0 (confirmed), 2 at 1 and 3 at 2 (both unconfirmed). A confirmed count above total
    // just confirms them all.
    for (int number = 1; number <= total; ++number) {
        parts.push_back({number, static_cast<std::uint64_t>(number - 1), 1, "d", std::nullopt, number <= confirmed});
    }
    std::vector<PersistedObject> objects;
    // With the default total of 0 the record carries no object at all, rather than an object
    // without parts.
    if (total > 0) {
        objects.emplace_back("video.mp4", "raw/" + id + "/video.mp4", static_cast<std::uint64_t>(total), "d", parts);
    }
    // The values are positional and must keep this order. Consent, policy, version and hash come
    // from one authorized session, so they agree with each other.
    return {PersistedUploadState::currentSchemaVersion,
            id,
            profile,
            "raw/" + id,
            "https://control.test",
            session.consent,
            session.policy,
            session.policy.body.version,
            session.policy.hash,
            state,
            std::nullopt,
            1,
            objects,
            std::nullopt,
            std::nullopt,
            updatedAt};
}

// Saves the record alone, with no video, labels or config. The folder name is separate from the
// record's own id, so the two can be made to differ.
inline fs::path uploadingSession(const fs::path& root, const std::string& folderName, const PersistedUploadState& record) {
    const auto folder = sessionFolder(root, folderName);
    record.save(folder);
    return folder;
}

// A recording judged failed by the earlier timing policy on frame-interval
// spikes alone, with `rows` label rows 1/30 s apart.
inline json partialConfig(const std::string& id, int rows) {
    // Both frame counts follow rows, while the durations stay at 10.0 s whatever rows is. The
    // 120.0 ms interval stands both as a number and in the issue text, so change the two together.
    return {{"session_id", id},
            {"status", "failed"},
            {"training_ready", false},
            {"total_frames", rows},
            {"planned_frames", rows},
            {"actual_duration_seconds", 10.0},
            {"planned_duration_seconds", 10.0},
            {"camera_fps_requested", 30},
            {"client_failure_reason", "system_busy"},
            {"artifact_validation", {{"passed", true}}},
            {"capture_quality",
             {{"passed", false},
              {"policy", "capture-quality-2-percent-v1"},
              {"actual_fps", 30.0},
              {"maximum_frame_interval_ms", 120.0},
              {"issues", {"maximum frame interval 120.0 ms exceeds 66.7 ms"}}}}};
}

inline std::string labels(int rows) {
    std::string text = "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type\n";
    for (int row = 0; row < rows; ++row) {
        // Dividing by 30.0 keeps the fraction; an integer 30 would put rows 0 to 29 at time 0. Six
        // decimals are written, so row 1 reads 0.033333.
        text += std::to_string(row) + "," + std::to_string(row / 30.0) + ",0.5,0.5,grid,center,1,black\n";
    }
    return text;
}

// The config goes to config.partial.json, and no config.json is written. The same rows value sets
// the label rows and the frame counts, so they match: 60 rows run from frame 0 to 59.
inline fs::path recoverableSession(const fs::path& root, const std::string& id, int rows = 60) {
    const auto folder = sessionFolder(root, id);
    write(folder / "video.mp4", "VIDEO-" + id);
    write(folder / "labels.csv", labels(rows));
    write(folder / "config.partial.json", partialConfig(id, rows).dump());
    return folder;
}

}  // namespace SessionLifecycleFixtures
