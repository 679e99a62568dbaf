/*
 * Checks which session card may start at a given moment, what locks the others and until when, and
 * what action an authorized task leads to. The time-based tests build instants from wall-clock
 * times in named zones, wrap them in recorded completions and pass these with an explicit "now" to
 * stateless TaskSchedule calls, so no result depends on the real clock. Most of them share one
 * five-card plan and a New York calendar. The state table fixes the order of the rules; the later
 * tests build on it for the next card, the next unlock, the advisories and the policy.
 */
#include "DivorMacCore/Campaign/TaskSchedule.h"

#include <date/tz.h>
#include <gtest/gtest.h>

namespace {

using Date = TaskSchedule::Date;
using namespace std::chrono_literals;

// Wall-clock time in a named zone; the tests never use the machine's own.
Date at(const char* zone, int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
    // The sum stays in local time, so the hours count from the local date's midnight on the wall
    // clock, not as elapsed time. On a day when clocks change, 9:00 therefore still means nine
    // o'clock.
    const auto local = date::local_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours{hh} +
                       std::chrono::minutes{mm} + std::chrono::seconds{ss};
    // Called without a choice of earliest or latest, to_sys throws for a local time that doesn't
    // exist or comes twice. Midnights that are skipped or repeated therefore have to be written
    // with utc().
    return Date{date::locate_zone(zone)->to_sys(local)};
}

// Used for expected instants where the zone's own offset is under test: writing them in UTC keeps
// the expectation independent of the local conversion being checked.
Date utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) { return at("UTC", y, m, d, hh, mm, ss); }

// The zone is a string apart from the instant, so a case can record a completion under a zone that
// doesn't exist, or one that differs from the calendar.
CardCompletion completion(std::string code, Date endedAt, std::string zone, std::string collectionID = "",
                          std::int64_t attempt = 1) {
    // Without an id the collection is named after the card: "S1" becomes "col_S1". Two completions
    // built from the same code and end are thus equal, which the expected value of a completed
    // state relies on.
    if (collectionID.empty()) collectionID = "col_" + code;
    return CardCompletion(code, attempt, collectionID, endedAt - 10min, endedAt, zone, "2026-03-02", {}, {});
}

// S1 to S5 in this order; the earlier-card rule and the search for the next card both follow it.
const TaskPlan formalPlan = TaskPlan::make(
    {SessionCode::s1, SessionCode::s2, SessionCode::s3, SessionCode::s4, SessionCode::s5}, "formal-v1", 1);

const SessionCard& cardOf(SessionCode code) {
    // The result of the search is used unchecked, so the code must be one of the plan's five. The
    // reference points into formalPlan and stays good for the whole run.
    return *std::find_if(formalPlan.cards.begin(), formalPlan.cards.end(), [&](auto& c) { return c.code == code; });
}

// One row of the state table: what was recorded, which card is asked about, when, and the state
// that must come out.
struct StateCase {
    std::string name;
    std::vector<CardCompletion> completions;
    SessionCode card;
    Date now;
    SessionCardState expected;
    // The zone the day rule falls back on when a completion's own zone is unknown. The rows below
    // all keep New York, so the Shanghai, Havana and Apia rows tell the recorded zone from the
    // calendar's.
    const char* calendar = "America/New_York";
};

// GoogleTest finds this by the argument's namespace, so it must stay beside StateCase; without it
// a failure would print the struct as raw bytes.
void PrintTo(const StateCase& c, std::ostream* out) { *out << c.name; }

class TaskScheduleStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(TaskScheduleStateTest, GivesTheCardsState) {
    const StateCase& c = GetParam();
    // The card is looked up in the same plan that is passed along, so its place and the cards
    // before it agree.
    const auto state =
        TaskSchedule::state(cardOf(c.card), formalPlan, c.completions, c.now, *date::locate_zone(c.calendar));
    EXPECT_EQ(state, c.expected);
}

const char* const ny = "America/New_York";
const char* const sh = "Asia/Shanghai";

// Ended at 10:00, so the twenty-minute interval runs to 10:20 and the day rule to midnight of
// March 3.
const CardCompletion s1At10 = completion("S1", at(ny, 2026, 3, 2, 10, 0), ny);
const CardCompletion s1At09 = completion("S1", at(ny, 2026, 3, 2, 9, 0), ny);
// Recorded late and for a different card, so that the interval and the day rule count from
// different completions: the interval from S4 at 22:00, the day rule of S2 from S1 at 9:00.
const CardCompletion s4At22 = completion("S4", at(ny, 2026, 3, 2, 22, 0), ny);

// The rows pin an order: completed beats any lock, then a missing earlier card, then the interval,
// then the day rule. Each lock ends at its instant, not after it. With an unknown zone, S1 ending
// at 23:00 on March 2 in Shanghai is 10:00 that day in New York; half past midnight in Shanghai is
// 11:30 there, still the same day, so S2 stays locked where the recorded Shanghai zone would open
// it. In Apia, 10:00 UTC on December 30 is the end of the 29th and the start of the 31st.
INSTANTIATE_TEST_SUITE_P(
    Rules, TaskScheduleStateTest,
    ::testing::Values(StateCase{"IntervalLocksUntilTwentyMinutesAfterTheEnd",
                                {s1At10},
                                SessionCode::s2,
                                at(ny, 2026, 3, 2, 10, 19, 59),
                                SessionCardState::locked(SessionCardLock::interval(at(ny, 2026, 3, 2, 10, 20)))},
                      StateCase{"IntervalOpensAtItsInstantWhereTheDayRuleTakesOver",
                                {s1At10},
                                SessionCode::s2,
                                at(ny, 2026, 3, 2, 10, 20),
                                SessionCardState::locked(SessionCardLock::nextCalendarDay(at(ny, 2026, 3, 3, 0, 0)))},
                      StateCase{"CardWithoutDayRuleOpensAtTheIntervalsInstant",
                                {s1At10, completion("S2", at(ny, 2026, 3, 3, 10, 0), ny)},
                                SessionCode::s3,
                                at(ny, 2026, 3, 3, 10, 20),
                                SessionCardState::available()},
                      StateCase{"IntervalNotAppliedWhenNothingWasRecorded",
                                {},
                                SessionCode::s1,
                                at(ny, 2026, 3, 2, 10, 0),
                                SessionCardState::available()},
                      StateCase{"IntervalCountsFromAnUnknownCode",
                                {completion("X9", at(ny, 2026, 3, 2, 10, 0), ny)},
                                SessionCode::s1,
                                at(ny, 2026, 3, 2, 10, 5),
                                SessionCardState::locked(SessionCardLock::interval(at(ny, 2026, 3, 2, 10, 20)))},
                      StateCase{"EarlierCardLockComesBeforeTheInterval",
                                {s1At10},
                                SessionCode::s3,
                                at(ny, 2026, 3, 2, 10, 5),
                                SessionCardState::locked(SessionCardLock::earlierCard(SessionCode::s2))},
                      StateCase{"EarlierCardLockNamesTheFirstMissingCard",
                                {s1At10, completion("S3", at(ny, 2026, 3, 2, 11, 0), ny)},
                                SessionCode::s5,
                                at(ny, 2026, 3, 4, 10, 0),
                                SessionCardState::locked(SessionCardLock::earlierCard(SessionCode::s2))},
                      StateCase{"CompletedIsNeverLocked",
                                {s1At10, completion("S2", at(ny, 2026, 3, 2, 10, 1), ny)},
                                SessionCode::s2,
                                at(ny, 2026, 3, 2, 10, 2),
                                SessionCardState::completed(completion("S2", at(ny, 2026, 3, 2, 10, 1), ny))},
                      // S1 in the morning, another card late in the evening, all in New York.
                      StateCase{"LateSessionIntervalLocksFirst",
                                {s1At09, s4At22},
                                SessionCode::s2,
                                at(ny, 2026, 3, 2, 22, 10),
                                SessionCardState::locked(SessionCardLock::interval(at(ny, 2026, 3, 2, 22, 20)))},
                      StateCase{"LateSessionThenTheNextDayLocks",
                                {s1At09, s4At22},
                                SessionCode::s2,
                                at(ny, 2026, 3, 2, 23, 0),
                                SessionCardState::locked(SessionCardLock::nextCalendarDay(at(ny, 2026, 3, 3, 0, 0)))},
                      StateCase{"LateSessionOpenAtMidnight",
                                {s1At09, s4At22},
                                SessionCode::s2,
                                at(ny, 2026, 3, 3, 0, 0),
                                SessionCardState::available()},
                      // The day boundary is the one of the zone S1 was recorded in.
                      StateCase{"DayRuleUsesTheRecordedZone",
                                {completion("S1", at(sh, 2026, 3, 2, 23, 0), sh)},
                                SessionCode::s2,
                                at(sh, 2026, 3, 3, 0, 30),
                                SessionCardState::available()},
                      StateCase{"DayRuleLocksUntilTheRecordedZonesMidnight",
                                {completion("S1", at(sh, 2026, 3, 2, 8, 0), sh)},
                                SessionCode::s2,
                                at(sh, 2026, 3, 2, 23, 30),
                                SessionCardState::locked(SessionCardLock::nextCalendarDay(at(sh, 2026, 3, 3, 0, 0)))},
                      StateCase{"UnknownZoneFallsBackToTheCalendars",
                                {completion("S1", at(sh, 2026, 3, 2, 23, 0), "Mars/Olympus")},
                                SessionCode::s2,
                                at(sh, 2026, 3, 3, 0, 30),
                                SessionCardState::locked(SessionCardLock::nextCalendarDay(at(ny, 2026, 3, 3, 0, 0)))},
                      // Spring forward in New York on 2026-03-08 at 02:00: a 23-hour day.
                      StateCase{"NightBeforeClocksSpringForward",
                                {completion("S1", at(ny, 2026, 3, 7, 21, 0), ny)},
                                SessionCode::s2,
                                at(ny, 2026, 3, 7, 23, 0),
                                SessionCardState::locked(SessionCardLock::nextCalendarDay(utc(2026, 3, 8, 5, 0)))},
                      StateCase{"DayOfTheChangeEndsAtMidnightDaylightTime",
                                {completion("S1", at(ny, 2026, 3, 8, 9, 0), ny)},
                                SessionCode::s2,
                                at(ny, 2026, 3, 8, 23, 59, 59),
                                SessionCardState::locked(SessionCardLock::nextCalendarDay(utc(2026, 3, 9, 4, 0)))},
                      StateCase{"AfterTheChangeTheNewDayIsOpen",
                                {completion("S1", at(ny, 2026, 3, 7, 21, 0), ny)},
                                SessionCode::s2,
                                at(ny, 2026, 3, 8, 3, 0),
                                SessionCardState::available()},
                      // Havana springs forward at midnight: 2026-03-08 starts at 01:00.
                      StateCase{"DayWithoutMidnightStartsWhereTheClockLands",
                                {completion("S1", at("America/Havana", 2026, 3, 7, 21, 0), "America/Havana")},
                                SessionCode::s2,
                                at("America/Havana", 2026, 3, 7, 23, 30),
                                SessionCardState::locked(SessionCardLock::nextCalendarDay(utc(2026, 3, 8, 5, 0)))},
                      // Samoa skipped 2011-12-30 altogether.
                      StateCase{"SkippedDayOpensTheDayAfterIt",
                                {completion("S1", at("Pacific/Apia", 2011, 12, 29, 20, 0), "Pacific/Apia")},
                                SessionCode::s2,
                                at("Pacific/Apia", 2011, 12, 29, 23, 0),
                                SessionCardState::locked(SessionCardLock::nextCalendarDay(utc(2011, 12, 30, 10, 0)))},
                      // Havana falls back at 01:00 on 2026-11-01, so its midnight comes twice.
                      StateCase{"RepeatedMidnightOpensAtTheFirst",
                                {completion("S1", at("America/Havana", 2026, 10, 31, 20, 0), "America/Havana")},
                                SessionCode::s2,
                                at("America/Havana", 2026, 10, 31, 23, 0),
                                SessionCardState::locked(SessionCardLock::nextCalendarDay(utc(2026, 11, 1, 4, 0)))},
                      // A clock set back a day: only the interval after the later end locks,
                      // never the following calendar day.
                      StateCase{"ClockSetBackLocksOnlyTheInterval",
                                {s1At10},
                                SessionCode::s2,
                                at(ny, 2026, 3, 1, 12, 0),
                                SessionCardState::locked(SessionCardLock::interval(at(ny, 2026, 3, 2, 10, 20)))}),
    [](const auto& testInfo) { return testInfo.param.name; });

// The late and tie completions differ only in their collection id, which is what shows which of
// two equal ends was taken.
TEST(TaskScheduleLatestCompletion, LaterEndWinsAndTheFirstListedOnTies) {
    const auto early = completion("S1", utc(2026, 3, 2, 10, 0), ny, "a");
    const auto late = completion("S1", utc(2026, 3, 2, 11, 0), ny, "b");
    const auto tie = completion("S1", utc(2026, 3, 2, 11, 0), ny, "c");
    EXPECT_EQ(TaskSchedule::latestCompletion(SessionCode::s1, {early, late, tie}), late);
    // With the same ends listed the other way round, the tie at 11:00 now comes first and wins, so
    // the choice follows list order and not the id.
    EXPECT_EQ(TaskSchedule::latestCompletion(SessionCode::s1, {tie, early, late}), tie);
    EXPECT_EQ(TaskSchedule::latestCompletion(SessionCode::s2, {early, late}), std::nullopt);
    // Codes match exactly.
    EXPECT_EQ(TaskSchedule::latestCompletion(SessionCode::s1, {completion("s1", utc(2026, 3, 2, 10, 0), ny)}),
              std::nullopt);
}

TEST(TaskScheduleNextAvailableCard, FirstAvailableInPlanOrder) {
    const auto& calendar = *date::locate_zone(ny);
    EXPECT_EQ(TaskSchedule::nextAvailableCard(formalPlan, {}, utc(2026, 3, 2, 10, 0), calendar)->code, SessionCode::s1);
    // At 11:00 the interval is over since 10:20, but the day rule still holds S2 until midnight
    // and S3 to S5 wait for S2, so there is no card to offer.
    EXPECT_EQ(TaskSchedule::nextAvailableCard(formalPlan, {s1At10}, at(ny, 2026, 3, 2, 11, 0), calendar), std::nullopt);
    EXPECT_EQ(TaskSchedule::nextAvailableCard(formalPlan, {s1At10}, at(ny, 2026, 3, 3, 0, 0), calendar)->code,
              SessionCode::s2);
}

// Two cards time-locked at once only happens in a plan where two cards share
// a place; it shows whether the earliest unlock is taken, not the first.
TaskPlan twoLockedCards(int otherCardMinutes) {
    // S2 and S3 both get place 2, so neither counts as an earlier card for the other, and after S1
    // both are held by time alone.
    const auto rotation = RotationTable::assignment(1);
    TaskPlan twin{
        "formal-v1",
        1,
        1,
        {SessionCardCatalog::card(SessionCode::s1, 1, rotation), SessionCardCatalog::card(SessionCode::s2, 2, rotation),
         SessionCardCatalog::card(SessionCode::s3, 2, rotation)}};
    // With no interval, S2 is held by its day rule only. S3 has no day rule, so its lock depends
    // on the minutes given.
    twin.cards[1].timeRule.minimumMinutesAfterPreviousCard = 0;
    twin.cards[2].timeRule.minimumMinutesAfterPreviousCard = otherCardMinutes;
    return twin;
}

TEST(TaskScheduleNextAutomaticUnlock, EarliestOfTheTimeLocks) {
    const auto& calendar = *date::locate_zone(ny);
    // Ten minutes after S1 ended: inside the twenty-minute interval and on the same calendar day.
    const auto now = at(ny, 2026, 3, 2, 10, 10);
    // S1 is available and the other cards wait for an earlier one, which passing time alone never
    // ends.
    EXPECT_EQ(TaskSchedule::nextAutomaticUnlock(formalPlan, {}, now, calendar), std::nullopt)
        << "only earlier-card locks";
    // The answer is the end of the lock in force now, not the moment the card opens: at 10:20 the
    // day rule takes S2 over until midnight.
    EXPECT_EQ(TaskSchedule::nextAutomaticUnlock(formalPlan, {s1At10}, now, calendar), at(ny, 2026, 3, 2, 10, 20));
    // S3 unlocks at 10:20, before S2 at midnight, although S2 is listed first.
    EXPECT_EQ(TaskSchedule::nextAutomaticUnlock(twoLockedCards(20), {s1At10}, now, calendar),
              at(ny, 2026, 3, 2, 10, 20));
    // Three days of interval put S3 at 10:00 on March 5, so now S2's midnight is the earlier one.
    // Together with the call above this rules out taking a fixed card.
    EXPECT_EQ(TaskSchedule::nextAutomaticUnlock(twoLockedCards(3 * 24 * 60), {s1At10}, now, calendar),
              at(ny, 2026, 3, 3, 0, 0));
    // At midnight S2 is already available, and S3 to S5 wait for it, so no time lock is left.
    EXPECT_EQ(TaskSchedule::nextAutomaticUnlock(formalPlan, {s1At10}, at(ny, 2026, 3, 3, 0, 0), calendar),
              std::nullopt);
}

TEST(TaskScheduleAdvisories, OverRunningAfterMoreThanThreeDays) {
    const Date first = utc(2026, 3, 2, 10, 0);
    // The window counts from the start of a session: 72 hours and a second after the start is less
    // than 72 hours after the end five minutes later, and the advisory is already expected then.
    const auto started = [](Date when) { return CardCompletion("S1", 1, "c", when, when + 5min, ny, "", {}, {}); };
    // The later session is listed first, so taking the first entry instead of the earliest would
    // start the window a day late and miss the advisory at three days and a second.
    const std::vector<CardCompletion> completions{started(first + 24h), started(first)};
    struct Case {
        const char* name;
        Date now;
        std::vector<SessionCardAdvisory> expected;
    };
    // The advisory needs strictly more than 72 hours, and its number is whole days rounded down:
    // 362,880 seconds are 4.2 days and give 4. A clock 96 hours before the first session gives
    // nothing, so the size of the gap alone doesn't count.
    for (const Case& c : std::vector<Case>{
             {"exactly three days", first + 72h, {}},
             {"three days and a second", first + 72h + 1s, {SessionCardAdvisory::overRunningTheWindow(3)}},
             {"three and a half days", first + 84h, {SessionCardAdvisory::overRunningTheWindow(3)}},
             {"4.2 days", first + std::chrono::seconds{362'880}, {SessionCardAdvisory::overRunningTheWindow(4)}},
             {"clock before the first session", first - 96h, {}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TaskSchedule::advisories(cardOf(SessionCode::s3), completions, c.now), c.expected);
    }
    // With nothing recorded there is no start to count from, even a hundred days later.
    EXPECT_TRUE(TaskSchedule::advisories(cardOf(SessionCode::s1), {}, first + 2400h).empty());
}

TEST(AuthorizedTaskPolicyTest, ActionFollowsTheCardState) {
    // The authorized session is card S3, attempt 2, and each row is checked against collection
    // col_a.
    SessionTaskSnapshot task;
    task.sessionCode = "S3";
    task.attempt = 2;
    // Card, collection and attempt are the three values the rows vary.
    const auto done = [](std::string code, std::string id, std::int64_t attempt) {
        return SessionCardState::completed(
            completion(std::move(code), utc(2026, 3, 2, 10, 0), ny, std::move(id), attempt));
    };
    struct Case {
        const char* name;
        SessionCardState state;
        bool recollection;
        AuthorizedTaskAction expected;
    };
    // An upload resumes only when card, collection and attempt all match; each of the three reject
    // rows for a completed card changes just one of them. A recollection turns a completed state
    // into a new capture, even with a different card, but it doesn't lift a time lock: the
    // interval row still waits. A missing earlier card is rejected, as waiting wouldn't clear it.
    for (const Case& c : std::vector<Case>{
             {"available", SessionCardState::available(), false, AuthorizedTaskAction::startCapture},
             {"available, recollection", SessionCardState::available(), true, AuthorizedTaskAction::startCapture},
             {"completed, recollection", done("S1", "other", 7), true, AuthorizedTaskAction::startCapture},
             {"this very session", done("S3", "col_a", 2), false, AuthorizedTaskAction::resumeUpload},
             {"another collection", done("S3", "col_b", 2), false, AuthorizedTaskAction::reject},
             {"another card", done("S4", "col_a", 2), false, AuthorizedTaskAction::reject},
             {"another attempt", done("S3", "col_a", 1), false, AuthorizedTaskAction::reject},
             {"earlier card", SessionCardState::locked(SessionCardLock::earlierCard(SessionCode::s1)), false,
              AuthorizedTaskAction::reject},
             {"interval", SessionCardState::locked(SessionCardLock::interval(utc(2026, 3, 2, 10, 0))), true,
              AuthorizedTaskAction::waitForUnlock},
             {"next day", SessionCardState::locked(SessionCardLock::nextCalendarDay(utc(2026, 3, 2, 10, 0))), false,
              AuthorizedTaskAction::waitForUnlock},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AuthorizedTaskPolicy::action(task, c.state, "col_a", c.recollection), c.expected);
    }
}

}  // namespace
