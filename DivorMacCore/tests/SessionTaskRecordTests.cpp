/*
 * Checks the record that ties a task snapshot to one session: its dates, its JSON form and the way
 * back to a snapshot. Snapshots are decoded from JSON by snapshotFor, and recordIn wraps the one
 * for card S5 in a completed record with a chosen zone and time. Instants are given in UTC and
 * expectations in local time, so results do not depend on the machine's zone, except that the
 * unknown-zone test looks up what the machine uses.
 */
#include <gtest/gtest.h>

#include <date/date.h>

#include "DivorMacCore/Protocol/SessionTaskRecord.h"

namespace {

using json = nlohmann::json;
using F = LabelField;
using TaskOutcome = SessionTaskRecord::Outcome;

// No rotation_slot is given, so decoding has to compute it; FifteenKeys expects 7 for participant
// 7. The label and the card order must fit the participant and the plan, or fromJSON throws.
SessionTaskSnapshot snapshotFor(const std::string& code) {
    return SessionTaskSnapshot::fromJSON(json{{"participant_no", 7},
                                              {"participant_label", "P007"},
                                              {"batch", "阶段1"},
                                              {"plan_version", "formal-v1"},
                                              {"cards", {"S1", "S3", "S5", "S6", "S2", "S4", "S7", "S8"}},
                                              {"session_code", code},
                                              {"attempt", 2},
                                              {"campaign", "formal-v4-2026-08"}});
}

// The hour and minute are UTC, so a Shanghai wall time is eight hours later and a New York one
// four hours earlier in August.
SessionTaskRecord::TimePoint augustUTC(unsigned day, int hh, int mm) {
    return date::sys_days{date::year{2026} / date::August / date::day{day}} + std::chrono::hours{hh} +
           std::chrono::minutes{mm};
}

// Without a reference the calendar date is taken from confirmedAt. The code passed to snapshotFor
// must be a card of the plan, because card() is dereferenced unchecked.
SessionTaskRecord recordIn(const std::string& zone, SessionTaskRecord::TimePoint confirmedAt,
                           std::optional<SessionTaskRecord::TimePoint> reference = std::nullopt) {
    const SessionTaskSnapshot snapshot = snapshotFor("S5");
    return SessionTaskRecord(snapshot, zone, confirmedAt, reference, snapshot.card()->target, true,
                             {{F::environment, "家庭"}}, TaskOutcome::completed);
}

// The instant is UTC; date and confirmedAt are the local texts expected for it in the zone.
struct MidnightCase {
    std::string name;
    std::string zone;
    SessionTaskRecord::TimePoint instant;
    std::string date;
    std::string confirmedAt;
};

}  // namespace

TEST(SessionTaskRecord, CalendarDateAndConfirmationTimeFollowTheSessionZone) {
    // The rows sit on both sides of local midnight: 15:30 UTC is 23:30 on the 3rd in Shanghai, and
    // 16:30 UTC is 00:30 on the 4th. For New York the UTC date is already the 4th in both rows, so
    // a date taken from UTC would fail the first of them.
    const std::vector<MidnightCase> table{
        {"Shanghai before midnight", "Asia/Shanghai", augustUTC(3, 15, 30), "2026-08-03", "2026-08-03T23:30:00+08:00"},
        {"Shanghai after midnight", "Asia/Shanghai", augustUTC(3, 16, 30), "2026-08-04", "2026-08-04T00:30:00+08:00"},
        {"New York before midnight, UTC already next day", "America/New_York", augustUTC(4, 3, 30), "2026-08-03",
         "2026-08-03T23:30:00-04:00"},
        {"New York after midnight", "America/New_York", augustUTC(4, 4, 30), "2026-08-04", "2026-08-04T00:30:00-04:00"},
        {"UTC writes Z", "UTC", augustUTC(3, 23, 59), "2026-08-03", "2026-08-03T23:59:00Z"},
    };
    for (const MidnightCase& c : table) {
        SCOPED_TRACE(c.name);
        // The extra 750 ms must be dropped from confirmed_at, not rounded up: 23:59:00.750 is
        // still written as 23:59:00.
        const SessionTaskRecord record = recordIn(c.zone, c.instant + std::chrono::milliseconds(750));
        EXPECT_EQ(record.timeZoneIdentifier, c.zone);
        EXPECT_EQ(record.calendarDate, c.date);
        EXPECT_EQ(SessionTaskRecord::calendarDateOf(c.instant, c.zone), c.date);
        const json object = record.jsonObject();
        EXPECT_EQ(object.at("calendar_date"), c.date);
        EXPECT_EQ(object.at("confirmed_at"), c.confirmedAt);
        EXPECT_EQ(object.at("timezone"), c.zone);
    }
}

TEST(SessionTaskRecord, TheReferenceDatesTheSessionWhenGiven) {
    const auto confirmed = augustUTC(3, 15, 0);  // 23:00 on the 3rd in Shanghai
    EXPECT_EQ(recordIn("Asia/Shanghai", confirmed).calendarDate, "2026-08-03");
    // The reference, 17:00 UTC, is 01:00 on the 4th in Shanghai. It moves the calendar date only;
    // confirmed_at keeps the confirmation on the 3rd.
    const SessionTaskRecord record = recordIn("Asia/Shanghai", confirmed, augustUTC(3, 17, 0));
    EXPECT_EQ(record.calendarDate, "2026-08-04");
    EXPECT_EQ(record.jsonObject().at("confirmed_at"), "2026-08-03T23:00:00+08:00");
}

TEST(SessionTaskRecord, AnUnknownZoneStandsForTheMachinesOwn) {
    const SessionTaskRecord unknown = recordIn("Nowhere/Atlantis", augustUTC(3, 12, 0));
    EXPECT_NE(unknown.timeZoneIdentifier, "Nowhere/Atlantis");
    EXPECT_FALSE(unknown.timeZoneIdentifier.empty());
    // The machine's zone is not known here, so the record is compared with one built from the name
    // it resolved to.
    EXPECT_EQ(unknown, recordIn(unknown.timeZoneIdentifier, augustUTC(3, 12, 0)));
    EXPECT_EQ(SessionTaskRecord::calendarDateOf(augustUTC(3, 12, 0), "Nowhere/Atlantis"),
              SessionTaskRecord::calendarDateOf(augustUTC(3, 12, 0), unknown.timeZoneIdentifier));
}

TEST(SessionTaskRecord, FifteenKeys) {
    const SessionTaskRecord record = recordIn("Asia/Shanghai", augustUTC(3, 1, 2));
    // 01:02 UTC becomes 09:02+08:00. field_source repeats the keys of target and actual, with
    // "assigned" for the card's values and "self_reported" for the participant's.
    const json expected{
        {"plan_version", "formal-v1"},
        {"session_code", "S5"},
        {"participant_no", 7},
        {"rotation_slot", 7},
        {"batch", "阶段1"},
        {"attempt", 2},
        {"campaign", "formal-v4-2026-08"},
        {"timezone", "Asia/Shanghai"},
        {"calendar_date", "2026-08-03"},
        {"target", {{"lighting", "左侧光"}, {"distance", "中"}, {"vertical", "中"}, {"horizontal", "中"}, {"pose", "坐直"}}},
        {"target_acknowledged", true},
        {"actual", {{"environment", "家庭"}}},
        {"field_source",
         {{"target", {{"lighting", "assigned"}, {"distance", "assigned"}, {"vertical", "assigned"},
                      {"horizontal", "assigned"}, {"pose", "assigned"}}},
          {"actual", {{"environment", "self_reported"}}}}},
        {"confirmed_at", "2026-08-03T09:02:00+08:00"},
        {"outcome", "completed"},
    };
    const json object = record.jsonObject();
    EXPECT_EQ(object.size(), 15u);
    EXPECT_EQ(object, expected);
    // JSON equality treats 7 and 7.0 as equal, so the integer type needs its own check.
    EXPECT_TRUE(object.at("participant_no").is_number_integer());
}

TEST(SessionTaskRecord, BlankReportsAreDroppedOthersKeptUntrimmed) {
    const SessionTaskSnapshot s8 = snapshotFor("S8");
    SessionTaskRecord record(s8, "UTC", augustUTC(3, 12, 0), std::nullopt, s8.card()->target, false,
                             {{F::environment, "  家庭 "}, {F::pose, " \n\t"}, {F::note, "\u3000"}, {F::glasses, "无矫正"}},
                             TaskOutcome::failed);
    // A report of only spaces, line breaks or tabs is blank, and so is the ideographic space
    // U+3000. The kept text holds its outer spaces.
    EXPECT_EQ(record.actual, (LabelValues{{F::environment, "  家庭 "}, {F::glasses, "无矫正"}}));
    const json object = record.jsonObject();
    EXPECT_EQ(object.at("target"), json::object());
    // An empty target is written as an empty object, not null, and the dropped pose and note must
    // not show up among the sources either.
    EXPECT_EQ(object.at("field_source"),
              (json{{"target", json::object()}, {"actual", {{"environment", "self_reported"}, {"glasses", "self_reported"}}}}));
    EXPECT_EQ(object.at("target_acknowledged"), false);
    EXPECT_EQ(object.at("outcome"), "failed");
}

TEST(SessionTaskRecord, OutcomeRawValues) {
    for (const auto& [outcome, raw] : std::vector<std::pair<TaskOutcome, std::string>>{
             {TaskOutcome::completed, "completed"},
             {TaskOutcome::cancelled, "cancelled"},
             {TaskOutcome::failed, "failed"}}) {
        EXPECT_EQ(rawValue(outcome), raw);
        EXPECT_EQ(sessionTaskOutcomeFromRawValue(raw), outcome);
    }
    // Matching is case-sensitive, and "aborted" is a session status but not a task outcome.
    EXPECT_FALSE(sessionTaskOutcomeFromRawValue("Completed"));
    EXPECT_FALSE(sessionTaskOutcomeFromRawValue("aborted"));
}

// The record has neither the participant label nor the card list, so decoding must restore P007
// from the number and the cards from the plan version. The codes cover the first, a middle and the
// last card, and a cancelled record with no reports still rebuilds.
TEST(SessionTaskRecord, TheRecordRebuildsItsSnapshot) {
    for (const std::string code : {"S1", "S5", "S8"}) {
        SCOPED_TRACE(code);
        const SessionTaskSnapshot snapshot = snapshotFor(code);
        const SessionTaskRecord record(snapshot, "America/New_York", augustUTC(3, 12, 0), std::nullopt,
                                       snapshot.card()->target, true, {}, TaskOutcome::cancelled);
        EXPECT_EQ(SessionTaskSnapshot::decodeFromSessionRecordJSONObject(record.jsonObject()), snapshot);
    }
}
