/*
 * Checks how a capture configuration turns a session task record into its JSON task object. Each
 * test builds the configuration from the same fixed record and then passes a final status and a
 * training flag to jsonObject. The outcome must follow those two arguments, while the rest of the
 * object must equal the record's own JSON.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "DavivEruZiv/Coordination/CaptureTaskConfiguration.h"

namespace {

SessionTaskRecord startedRecord() {
    const SessionTaskSnapshot snapshot = SessionTaskSnapshot::fromJSON(
        nlohmann::json{{"participant_no", 7},
                       {"participant_label", "P007"},
                       {"batch", "阶段1"},
                       {"plan_version", "formal-v1"},
                       {"cards", {"S1", "S3", "S5", "S6", "S2", "S4", "S7", "S8"}},
                       {"session_code", "S5"},
                       {"attempt", 2},
                       {"campaign", "formal-v4-2026-08"}});
    // The record starts as "completed", so a wrong mapping cannot hide behind it.
    return SessionTaskRecord(snapshot, "UTC", std::chrono::system_clock::time_point{}, std::nullopt,
                             snapshot.card()->target, true, {}, SessionTaskRecord::Outcome::completed);
}

}  // namespace

TEST(CaptureTaskConfiguration, OutcomeFollowsTheFinalStatus) {
    struct Case {
        const char* status;
        bool trainingReady;
        const char* outcome;
    };
    // The training flag matters only for "complete": ready gives "completed", not ready gives
    // "failed". "aborted" gives "cancelled" either way. The capitalised "Complete" row pins a
    // case-sensitive match, with "failed" as its result.
    const Case cases[] = {
        {"complete", true, "completed"}, {"complete", false, "failed"}, {"aborted", true, "cancelled"},
        {"aborted", false, "cancelled"}, {"failed", true, "failed"},    {"Complete", true, "failed"},
    };
    const CaptureExtraConfiguration configuration = CaptureTaskConfiguration::make(startedRecord());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.trainingReady ? " ready" : " not ready"));
        const nlohmann::json task = configuration.jsonObject(c.status, c.trainingReady);
        EXPECT_EQ(task.at("outcome"), c.outcome);
    }
}

TEST(CaptureTaskConfiguration, EverythingButTheOutcomeIsTheRecord) {
    const SessionTaskRecord record = startedRecord();
    nlohmann::json task = CaptureTaskConfiguration::make(record).jsonObject("aborted", false);
    nlohmann::json expected = record.jsonObject();
    // The record says "completed" but "aborted" yields "cancelled", so this key must leave both
    // sides before they can be compared.
    task.erase("outcome");
    expected.erase("outcome");
    EXPECT_EQ(task, expected);
}
