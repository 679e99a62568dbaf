/*
 * Turns schedule values (day groups, card headings, attempt numbers, locks, advisories and dates)
 * into short texts in the interface language. Lock texts come from std::visit over the lock's
 * alternatives, with stateLocked giving the brief form and lockReason the full sentence. Instants
 * are first converted to local time and only then cut to a day or a minute, so the zone passed in
 * decides which date or hour is shown. The overloads without a zone look up the machine's zone and
 * forward to the ones that take it.
 */
#include "DavivEruZiv/Copy/CopyTask.h"

#include <array>
#include <cstdio>
#include <date/tz.h>
#include <string_view>
#include <variant>

#include "DavivEruZiv/Copy/Copy.h"
#include "DivorMacCore/Foundation/TimeZones.h"

namespace Copy::Task {
namespace {

std::string number(long long value) { return std::to_string(value); }

date::local_seconds localTime(Date when, const date::time_zone& zone) {
    return zone.to_local(std::chrono::floor<std::chrono::seconds>(when));
}

// Hours and minutes of the first whole minute at or after `when`: a start
// shown as a time must never come before the moment it stands for.
std::string clockTimeRoundedUp(Date when, const date::time_zone& zone) {
    // The rounding works on local time, after the zone's offset is applied. 09:20:00 stays 09:20,
    // 09:20:01 becomes 09:21, and 23:59:30 becomes 00:00 of the next day, with no date beside it.
    const auto local = std::chrono::ceil<std::chrono::minutes>(zone.to_local(when));
    // Subtracting local midnight leaves the time of day, which hh_mm_ss splits into hours and
    // minutes.
    const date::hh_mm_ss<std::chrono::minutes> time{local - std::chrono::floor<date::days>(local)};
    // Room for any int the compiler can imagine, though hours stay below 24.
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%02d:%02d", static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()));
    return text.data();
}

}  // namespace

std::string dayGroup(SessionDayGroup group) {
    switch (group) {
        case SessionDayGroup::day1: return Copy::pick("第 1 天", "Day 1");
        case SessionDayGroup::day2: return Copy::pick("第 2 天", "Day 2");
        case SessionDayGroup::day2to3: return Copy::pick("第 2～3 天", "Day 2–3");
    }
    // Reached only by a value outside the cases above, which is then shown by its raw name.
    return rawValue(group);
}

std::string cardHeading(const SessionCard& card) {
    return rawValue(card.code) + " · " + (Copy::isChinese() ? card.titleChinese : card.titleEnglish);
}

std::string attemptLabel(long long attempt) {
    // A first attempt, and also zero or a negative number, gets no suffix. The English suffix
    // brings its own leading space because it is appended directly; the full-width Chinese
    // brackets need none.
    if (attempt < 2) return "";
    if (Copy::isChinese()) return "（第 " + number(attempt) + " 次采集）";
    return " (attempt " + number(attempt) + ")";
}

std::string stateLocked(const SessionCardLock& lock) {
    return std::visit(
        [](const auto& reason) -> std::string {
            using Reason = std::decay_t<decltype(reason)>;
            if constexpr (std::is_same_v<Reason, SessionCardLock::EarlierCard>) {
                return Copy::pick("待前序完成", "After prior");
            } else if constexpr (std::is_same_v<Reason, SessionCardLock::Interval>) {
                return Copy::pick("等待间隔", "Waiting");
            } else {
                // This branch takes whatever alternative is not named above, so a lock kind added
                // later would compile and read as a next-day lock. The same holds for the last
                // branch of lockReason.
                return Copy::pick("次日开放", "Next day");
            }
        },
        lock.value);
}

std::string advisory(const SessionCardAdvisory& advisory) {
    if (Copy::isChinese()) {
        return "距第一组已经 " + number(advisory.daysElapsed) +
               " 天，超过建议的 2～3 天窗口。已完成的任务仍然有效，请尽快完成剩余组。";
    }
    return "It has been " + Copy::counted(advisory.daysElapsed, "day", "days") +
           " since your first session, beyond the suggested 2–3 day window. Completed cards remain valid; please "
           "finish the rest soon.";
}

std::string day(Date date) { return day(date, *TimeZones::local()); }

std::string day(Date date, const date::time_zone& zone) {
    static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Conversion to local time has to come before the cut to whole days: 23:30 UTC on 3 May is
    // already 4 May in a zone two hours ahead.
    const date::year_month_day calendarDay{std::chrono::floor<date::days>(localTime(date, zone))};
    const unsigned month = static_cast<unsigned>(calendarDay.month());
    const unsigned dayOfMonth = static_cast<unsigned>(calendarDay.day());
    if (Copy::isChinese()) return std::to_string(month) + "月" + std::to_string(dayOfMonth) + "日";
    // Months count from 1 and the array from 0, so May, month 5, reads months[4].
    return std::string(months[month - 1]) + " " + std::to_string(dayOfMonth);
}

std::string lockReason(const SessionCardLock& lock) { return lockReason(lock, *TimeZones::local()); }

std::string lockReason(const SessionCardLock& lock, const date::time_zone& zone) {
    return std::visit(
        [&zone](const auto& reason) -> std::string {
            using Reason = std::decay_t<decltype(reason)>;
            if constexpr (std::is_same_v<Reason, SessionCardLock::EarlierCard>) {
                const std::string code = rawValue(reason.card);
                if (Copy::isChinese()) return "需要先完成 " + code + "。";
                return "Finish " + code + " first.";
            } else if constexpr (std::is_same_v<Reason, SessionCardLock::Interval>) {
                // The 20 minutes in both sentences are fixed words; only the time comes from the
                // lock.
                const std::string time = clockTimeRoundedUp(reason.earliestStart, zone);
                if (Copy::isChinese()) return "与上一组需间隔 20 分钟，最早可在 " + time + " 开始。";
                return "20 minutes must pass since the previous session; earliest start " + time + ".";
            } else {
                const std::string when = day(reason.earliestStart, zone);
                if (Copy::isChinese()) return "S2 必须与 S1 不在同一天，最早可在 " + when + " 开始。";
                return "S2 must fall on a different calendar day from S1; earliest start " + when + ".";
            }
        },
        lock.value);
}

}  // namespace Copy::Task
