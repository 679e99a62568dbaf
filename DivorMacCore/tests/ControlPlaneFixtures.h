/*
 * Builds one consent policy and the JSON of server answers that carry or stand beside it. Each
 * call returns a fresh value, so a test can drop or replace a key without affecting another test.
 * The create-session answer embeds the policy and the task by calling their functions, so an edit
 * to either one also changes that answer.
 */
#pragma once
// Small, valid control-plane values shared by the client and record tests.
#include <nlohmann/json.hpp>

#include "DivorMacCore/ControlPlane/ConsentPolicy.h"
#include "DivorMacCore/Protocol/SessionCard.h"

namespace ControlPlaneFixtures {

inline ConsentPolicy policy() {
    ConsentPolicy::Body body;
    body.version = "consent-v3";
    body.purpose = "收集视线数据 / gaze";
    // The default ID must match an entry in the options; here the single option carries the same
    // keep_1y.
    body.uploadedArtifacts = {"video.mp4", "labels.csv"};
    body.retentionDefaultID = "keep_1y";
    body.retentionOptions = {{"keep_1y", "一年", "detail", "tradeoff"}};
    body.deletionDescription = "delete any time";
    body.sharedModelNotice = "notice";
    body.requiredAcknowledgements = {{"ack_a", "A"}, {"ack_b", "B"}};
    body.signature = ConsentPolicy::SignatureRequirement{true, false, false, "statement"};
    return ConsentPolicy(body);
}

// The values depend on each other: participant 7 gives the label P007 and the argument to the
// rotation table, and S5 is one of the listed cards.
inline nlohmann::json task() {
    return nlohmann::json{{"participant_no", 7},
                          {"participant_label", "P007"},
                          {"batch", "阶段1"},
                          {"plan_version", "formal-v1"},
                          {"cards", {"S1", "S3", "S5", "S6", "S2", "S4", "S7", "S8"}},
                          {"session_code", "S5"},
                          {"attempt", 1},
                          {"rotation_slot", RotationTable::slot(7)},
                          {"campaign", "formal-v4-2026-08"}};
}

// The object prefix repeats the label, session code and collection ID as literal text, so changing
// the task does not update it. The part size is 8 * 1024 * 1024 = 8388608 bytes.
inline nlohmann::json createSessionAnswer() {
    return nlohmann::json{{"collection_id", "col_0123456789abcdef"},
                          {"gaze_profile_id", "gp_1"},
                          {"status", "upload_pending"},
                          {"object_prefix", "raw/stage1/P007/S5/col_0123456789abcdef/"},
                          {"part_size_bytes", 8388608},
                          {"policy", policy().toJSON()},
                          {"task", task()},
                          {"server_time", "2026-12-14T00:00:00Z"}};
}

inline nlohmann::json signedPartAnswer() {
    return nlohmann::json{{"object_key", "raw/x/video.mp4"},
                          {"part_number", 3},
                          {"method", "PUT"},
                          {"upload_url", "https://store.example/raw/x/video.mp4?X-Amz-Signature=secret"},
                          {"headers", {{"x-amz-checksum-sha256", "abc="}}},
                          {"max_bytes", 8388608},
                          {"expires_at", "2026-12-14T01:00:00Z"}};
}

}  // namespace ControlPlaneFixtures
