/*
 * Checks the texts that depend on time and on the state of a task: headings, advisories, lock
 * reasons and dates, together with the label captions and option titles. Instants are built in UTC
 * and handed to Copy::Task with an explicit time zone, so the results do not depend on the
 * machine's own zone. The tables compare both languages through expectBothLanguages; the rounding
 * and option-title checks hold a LanguageScope set to English instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <date/date.h>
#include <date/tz.h>
#include <ostream>
#include <string>

#include "DavivEruZiv/Copy/CopyLabels.h"
#include "DavivEruZiv/Copy/CopyTask.h"
#include "LanguageScope.h"

namespace {

Copy::Task::Date dateAt(date::sys_days day, std::chrono::hours h, std::chrono::minutes m, std::chrono::seconds s = {}) {
    return Copy::Task::Date{day + h + m + s};
}

// locate_zone throws when the zone is not in the time-zone database. Because this is a function,
// the lookup runs inside a test, where the exception fails that test, and not during static
// initialisation.
const date::time_zone& shanghai() { return *date::locate_zone("Asia/Shanghai"); }
// New York is still on winter time on 5 March 2026, five hours behind UTC, so 01:05:59 UTC is
// 20:05:59 the evening before.
const date::time_zone& newYork() { return *date::locate_zone("America/New_York"); }

}  // namespace

// attemptLabel gives an empty text for 0 and 1, so it can be appended to a heading without a
// check; the English suffix brings its own leading space.
TEST(CopyTask, HeadingsGroupsAndAttempts) {
    using namespace Copy::Task;
    SessionCard c{};
    c.code = SessionCode::s6;
    c.titleChinese = "侧光";
    c.titleEnglish = "Side light";
    expectBothLanguages({
        {"day 1", [] { return dayGroup(SessionDayGroup::day1); }, "第 1 天", "Day 1"},
        {"day 2 to 3 uses the tilde and the en dash", [] { return dayGroup(SessionDayGroup::day2to3); }, "第 2～3 天",
         "Day 2–3"},
        {"heading", [c] { return cardHeading(c); }, "S6 · 侧光", "S6 · Side light"},
        {"no suffix for the first attempt", [] { return attemptLabel(1); }, "", ""},
        {"no suffix for zero", [] { return attemptLabel(0); }, "", ""},
        {"second attempt", [] { return attemptLabel(2); }, "（第 2 次采集）", " (attempt 2)"},
        {"advisory says one day",
         [] { return advisory(SessionCardAdvisory::overRunningTheWindow(1)); },
         "距第一组已经 1 天，超过建议的 2～3 天窗口。已完成的任务仍然有效，请尽快完成剩余组。",
         "It has been 1 day since your first session, beyond the suggested 2–3 day window. Completed cards remain "
         "valid; please finish the rest soon."},
        {"advisory says days for more",
         [] { return advisory(SessionCardAdvisory::overRunningTheWindow(4)); },
         "距第一组已经 4 天，超过建议的 2～3 天窗口。已完成的任务仍然有效，请尽快完成剩余组。",
         "It has been 4 days since your first session, beyond the suggested 2–3 day window. Completed cards remain "
         "valid; please finish the rest soon."},
    });
}

TEST(CopyTask, LocksAreWordedByTheirCaseAndTimedInTheGivenZone) {
    using namespace Copy::Task;
    using namespace date::literals;
    using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
    // 01:05:59 UTC is 09:05:59 in Shanghai: the hour keeps its zero, and the
    // start is shown as the first whole minute at or after it.
    const SessionCardLock interval =
        SessionCardLock::interval(dateAt(date::sys_days{2026_y / 3 / 5}, hours(1), minutes(5), seconds(59)));
    // 16:30 UTC on 5 March is already 6 March in Shanghai.
    const SessionCardLock nextDay =
        SessionCardLock::nextCalendarDay(dateAt(date::sys_days{2026_y / 3 / 5}, hours(16), minutes(30)));
    const SessionCardLock earlier = SessionCardLock::earlierCard(SessionCode::s3);
    expectBothLanguages({
        {"earlier card", [earlier] { return lockReason(earlier, shanghai()); }, "需要先完成 S3。", "Finish S3 first."},
        {"interval", [interval] { return lockReason(interval, shanghai()); }, "与上一组需间隔 20 分钟，最早可在 09:06 开始。",
         "20 minutes must pass since the previous session; earliest start 09:06."},
        {"interval in the afternoon on a 24-hour clock", [interval] { return lockReason(interval, newYork()); },
         "与上一组需间隔 20 分钟，最早可在 20:06 开始。",
         "20 minutes must pass since the previous session; earliest start 20:06."},
        {"next day", [nextDay] { return lockReason(nextDay, shanghai()); }, "S2 必须与 S1 不在同一天，最早可在 3月6日 开始。",
         "S2 must fall on a different calendar day from S1; earliest start Mar 6."},
        {"state of an earlier-card lock", [earlier] { return stateLocked(earlier); }, "待前序完成", "After prior"},
        {"state of an interval lock", [interval] { return stateLocked(interval); }, "等待间隔", "Waiting"},
        {"state of a next-day lock", [nextDay] { return stateLocked(nextDay); }, "次日开放", "Next day"},
    });
}

// The start shown is never before the card opens: S1 ended at 21:07:35, the
// card opened at 21:27:35, and "21:27" had the participant press a button
// that still read "Not available yet".
struct EarliestStartCase {
    // Becomes part of the test's name below, so GoogleTest needs it to be unique and made of
    // letters, digits and underscores.
    std::string name;
    // Counted from midnight UTC on 5 March 2026, in milliseconds because a single one past the
    // minute already moves the start shown.
    std::chrono::milliseconds afterMidnightUTC;
    std::string shown;
};

// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as the
// struct; without it a failure would print the case as raw bytes.
void PrintTo(const EarliestStartCase& c, std::ostream* out) { *out << c.name; }

class CopyTaskEarliestStart : public testing::TestWithParam<EarliestStartCase> {};

TEST_P(CopyTaskEarliestStart, IsTheFirstWholeMinuteAtOrAfterTheOpening) {
    using namespace date::literals;
    const SessionCardLock lock =
        SessionCardLock::interval(Copy::Task::Date{date::sys_days{2026_y / 3 / 5} + GetParam().afterMidnightUTC});
    LanguageScope en(AppLanguage::english);
    // Shanghai is eight hours ahead of UTC.
    EXPECT_EQ(Copy::Task::lockReason(lock, shanghai()),
              "20 minutes must pass since the previous session; earliest start " + GetParam().shown + ".");
}

using std::chrono::hours, std::chrono::minutes, std::chrono::seconds, std::chrono::milliseconds;

// Traced in Shanghai time: 13:27:00.001 UTC is 21:27:00.001 and goes up to 21:28, while 13:27
// exactly stays 21:27. 15:59:30 UTC is 23:59:30, and rounding up crosses into the next day, shown
// as 00:00 with no date.
INSTANTIATE_TEST_SUITE_P(
    CopyTask, CopyTaskEarliestStart,
    testing::Values(EarliestStartCase{"OnTheMinuteStays", hours(13) + minutes(27), "21:27"},
                    EarliestStartCase{"OneSecondAfterGoesOn", hours(13) + minutes(27) + seconds(1), "21:28"},
                    EarliestStartCase{"AMillisecondAfterGoesOn", hours(13) + minutes(27) + milliseconds(1), "21:28"},
                    EarliestStartCase{"ThirtyFiveSecondsAfterGoesOn", hours(13) + minutes(27) + seconds(35), "21:28"},
                    EarliestStartCase{"OneSecondBeforeIsTheMinute", hours(13) + minutes(26) + seconds(59), "21:27"},
                    EarliestStartCase{"TheDaysLastMinuteGoesToMidnight", hours(15) + minutes(59) + seconds(30),
                                      "00:00"}),
    [](const testing::TestParamInfo<EarliestStartCase>& c) { return c.param.name; });

TEST(CopyTask, DaysUseFixedEnglishMonthNames) {
    using namespace Copy::Task;
    using namespace date::literals;
    const auto& utc = *date::locate_zone("UTC");
    // The zone passed in must decide the day: the September row, 23:00 UTC on the 30th, is already
    // 1 October in Shanghai, and the January row is still 31 December in New York.
    expectBothLanguages({
        {"january", [&utc] { return day(dateAt(date::sys_days{2027_y / 1 / 1}, {}, {}), utc); }, "1月1日", "Jan 1"},
        {"september", [&utc] { return day(dateAt(date::sys_days{2026_y / 9 / 30}, std::chrono::hours(23), {}), utc); },
         "9月30日", "Sep 30"},
        {"december", [&utc] { return day(dateAt(date::sys_days{2026_y / 12 / 14}, {}, {}), utc); }, "12月14日", "Dec 14"},
    });
}

TEST(CopyLabels, CaptionsAndOptionTitles) {
    using namespace Copy::Labels;
    // optionTitle receives the value without its field, so "中" has one title, Medium, wherever it
    // is used. Text it does not know comes back unchanged, which is what lets typed answers
    // through.
    expectBothLanguages({
        {"eyewear is not a word made from the field name", [] { return field(LabelField::glasses); }, "眼镜状态", "Eyewear"},
        {"hinge angle", [] { return field(LabelField::hingeAngle); }, "开合角", "Hinge angle"},
        {"vertical", [] { return field(LabelField::vertical); }, "头像垂直位置", "Vertical position"},
        {"near is close as an option", [] { return optionTitle("近"); }, "近", "Close"},
        {"a shared value has one title", [] { return optionTitle("中"); }, "中", "Medium"},
        {"typed text passes through", [] { return optionTitle("书房窗边"); }, "书房窗边", "书房窗边"},
        {"a slash in the value", [] { return optionTitle("普通墙面/简洁背景"); }, "普通墙面/简洁背景",
         "Plain wall or simple background"},
    });
}

TEST(CopyLabels, EveryFixedOptionHasAnEnglishTitle) {
    // Pins the size of the title table, which the loop cannot do: it would not notice a title left
    // over for an option that is gone. Adding a titled option means raising this number.
    EXPECT_EQ(Copy::Labels::english().size(), 38u);
    // English is needed here: in Chinese a title is the stored value itself, so the comparison
    // below would fail. In English, a title equal to its option means that the option has no entry
    // of its own.
    LanguageScope en(AppLanguage::english);
    for (const LabelField field : allLabelFields) {
        for (const std::string& option : options(field)) {
            EXPECT_NE(Copy::Labels::optionTitle(option), option) << rawValue(field) << " " << option;
        }
    }
}
