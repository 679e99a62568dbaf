// The session's task record made from the preparation form's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "DavivEruZiv/Workspace/SessionSetupResult.h"
#include "DivorMacCore/Foundation/TimeZones.h"
#include "DivorMacCore/tests/CampaignFixtures.h"

namespace {

using TimePoint = SessionSetupResult::TimePoint;

// A local time of the given zone as an absolute time.
TimePoint timeIn(const char* zone, int year, unsigned month, unsigned day, int hour, int minute) {
    // The fields are a wall-clock time in `zone`, so the date starts as local days and becomes
    // absolute only once the zone's offset is applied: 2026-03-02 23:59 is 15:59 UTC the same day
    // for Asia/Shanghai, but 04:59 UTC on 3 March for America/New_York.
    const date::local_days local{date::year{year} / date::month{month} / date::day{day}};
    // The date library throws for a zone name it does not know and for a local time that a clock
    // change skips or repeats, so callers must pass real zones and unambiguous times.
    const auto zoned = date::zoned_time<std::chrono::minutes>(
        zone, local + std::chrono::hours{hour} + std::chrono::minutes{minute});
    return zoned.get_sys_time();
}

// The three answers cover a plain text, one padded with spaces and one of spaces alone. The zone
// name is passed on unchecked, which lets a case hand the record a zone that does not exist.
SessionSetupResult result(const char* zone, TimePoint confirmedAt) {
    const SessionTaskSnapshot task = CampaignFixtures::task("S1", 1);
    const SessionCard card = task.plan().card(SessionCode::s1).value();
    return {card,
            card.target,
            {{LabelField::environment, "家庭"}, {LabelField::background, "  靠窗的书架  "}, {LabelField::note, "   "}},
            true,
            confirmedAt,
            zone};
}

struct RecordCase {
    std::string name;
    const char* zone;
    TimePoint confirmedAt;
    std::optional<TimePoint> startedAt;
    std::string calendarDate;
    std::string storedZone;
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

std::vector<RecordCase> recordCases() {
    const TimePoint lateEvening = timeIn("Asia/Shanghai", 2026, 3, 2, 23, 59);
    const TimePoint afterMidnight = timeIn("Asia/Shanghai", 2026, 3, 3, 0, 1);
    // The machine's zone differs from one machine to the next, so the unknown-zone case computes
    // its expected date: noon in Shanghai is 04:00 UTC, which is 2 March in UTC but still 1 March
    // in New York.
    const std::string machine = TimeZones::local()->name();
    return {
        {"WithoutStartTheConfirmationDates", "Asia/Shanghai", lateEvening, std::nullopt, "2026-03-02", "Asia/Shanghai"},
        {"ConfirmedAt2359StartedAt0001IsTheSecondDay", "Asia/Shanghai", lateEvening, afterMidnight, "2026-03-03",
         "Asia/Shanghai"},
        // 15:59 UTC is 23:59 in Shanghai: the zone of the result dates it.
        {"TheResultsZoneDatesIt", "America/New_York", timeIn("America/New_York", 2026, 3, 2, 23, 59), std::nullopt,
         "2026-03-02", "America/New_York"},
        {"UnknownZoneGivesTheMachinesZone", "Mars/Olympus_Mons", timeIn("Asia/Shanghai", 2026, 3, 2, 12, 0),
         std::nullopt, SessionTaskRecord::calendarDateOf(timeIn("Asia/Shanghai", 2026, 3, 2, 12, 0), machine), machine},
    };
}

class SetupRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(SetupRecord, DatedInTheResultsZone) {
    const RecordCase& c = GetParam();
    const SessionTaskSnapshot task = CampaignFixtures::task("S1", 1);
    const SessionTaskRecord record = result(c.zone, c.confirmedAt).record(task, c.startedAt);
    EXPECT_EQ(record.calendarDate, c.calendarDate);
    EXPECT_EQ(record.timeZoneIdentifier, c.storedZone);
    // The confirmation time is stored as given even when the start decides the date: confirmed at
    // 23:59 on 2 March and started at 00:01, the record is dated 3 March and still keeps 23:59.
    EXPECT_EQ(record.confirmedAt, c.confirmedAt);
}

INSTANTIATE_TEST_SUITE_P(Workspace, SetupRecord, testing::ValuesIn(recordCases()),
                         [](const testing::TestParamInfo<RecordCase>& c) { return c.param.name; });

TEST(SessionSetupResult, TheRecordKeepsTargetAnswersAsTypedAndTheCompletedOutcome) {
    const SessionTaskSnapshot task = CampaignFixtures::task("S1", 1);
    const SessionSetupResult answers = result("Asia/Shanghai", timeIn("Asia/Shanghai", 2026, 3, 2, 9, 0));
    const SessionTaskRecord record = answers.record(task);
    EXPECT_EQ(record.snapshot, task);
    EXPECT_EQ(record.target, answers.card.target) << "every assigned value, reported or not";
    EXPECT_TRUE(record.targetAcknowledged);
    const LabelValues expected{{LabelField::environment, "家庭"}, {LabelField::background, "  靠窗的书架  "}};
    EXPECT_EQ(record.actual, expected) << "a custom text keeps its spaces; a blank answer is dropped";
    EXPECT_EQ(record.outcome, SessionTaskRecord::Outcome::completed);
}

}  // namespace
