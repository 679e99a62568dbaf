/*
 * Decides whether a card can be recorded by testing the completions in a fixed order: the card's
 * own completion, missing earlier cards, the minimum interval, then the next-day rule. The first
 * test that holds gives the state, and a card that passes them all is available. The plan-wide
 * queries rerun that decision for cards in the plan, and the policy at the end turns one state
 * into an action. Nothing is remembered between calls, so a caller must ask again as time passes
 * or completions change.
 */
#include "DivorMacCore/Campaign/TaskSchedule.h"

#include <date/tz.h>

#include "DivorMacCore/Foundation/TimeZones.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

using Date = TaskSchedule::Date;

// The strict comparison keeps the first of equal end times: for sessions ending at 10:00, 12:00
// and 12:00 the second is returned. The list needs no order, and an empty list or one with no
// match gives nothing.
std::optional<CardCompletion> latestWhere(const std::vector<CardCompletion>& completions,
                                          const std::function<bool(const CardCompletion&)>& keep) {
    std::optional<CardCompletion> held;
    for (const auto& completion : completions) {
        if (!keep(completion)) continue;
        if (!held || completion.endedAt > held->endedAt) held = completion;
    }
    return held;
}

// The latest session of any other card, known or not, in the plan or not.
std::optional<CardCompletion> previousCompletion(const SessionCard& card,
                                                 const std::vector<CardCompletion>& completions) {
    const std::string code = rawValue(card.code);
    return latestWhere(completions, [&](const CardCompletion& c) { return c.sessionCode != code; });
}

// locate_zone throws for a name the time zone database doesn't have, and the calendar's zone then
// stands in. The result may be a reference to `calendar` itself, so that must outlive its use.
const date::time_zone& zoneOf(const CardCompletion& completion, const date::time_zone& calendar) {
    try {
        return *date::locate_zone(completion.timeZoneIdentifier);
    } catch (const std::exception&) {
        return calendar;
    }
}

date::local_days localDay(const date::time_zone& zone, Date time) {
    // floor rounds towards the earlier day even for times before 1970, where a plain cast would
    // round towards zero.
    return date::floor<date::days>(zone.to_local(time));
}

// The first instant of the day after `endedAt`'s day in `zone`. Where that day
// has no midnight (the clocks jump over it, or over the whole day), the day
// starts where the jump lands; where midnight comes twice, at the first one.
Date startOfNextDay(const date::time_zone& zone, Date endedAt) {
    const date::local_days nextDay = localDay(zone, endedAt) + date::days{1};
    // Without a choose argument to_sys throws when the local time doesn't exist or occurs twice.
    return Date{zone.to_sys(nextDay, date::choose::earliest)};
}

// Locks only while `now` falls on the same local day as the latest completion of the card named in
// the rule. If that card ended at 23:30, a start at 00:10 is allowed after 40 minutes, because the
// day counts and not the hours. A card without the rule, or whose named card has no completion,
// gets no lock here.
std::optional<SessionCardLock> nextCalendarDayLock(const SessionCard& card,
                                                   const std::vector<CardCompletion>& completions, Date now,
                                                   const date::time_zone& calendar) {
    if (!card.timeRule.differentCalendarDayFrom) return std::nullopt;
    const auto earlier = TaskSchedule::latestCompletion(*card.timeRule.differentCalendarDayFrom, completions);
    if (!earlier) return std::nullopt;
    const date::time_zone& zone = zoneOf(*earlier, calendar);
    if (localDay(zone, earlier->endedAt) != localDay(zone, now)) return std::nullopt;
    return SessionCardLock::nextCalendarDay(startOfNextDay(zone, earlier->endedAt));
}

}  // namespace

std::optional<SessionCardLock::Date> SessionCardLock::earliestStart() const {
    if (const auto* lock = std::get_if<Interval>(&value)) return lock->earliestStart;
    if (const auto* lock = std::get_if<NextCalendarDay>(&value)) return lock->earliestStart;
    // An EarlierCard lock ends here; the callers below read the missing time as a lock that
    // waiting won't end.
    return std::nullopt;
}

namespace TaskSchedule {

std::optional<CardCompletion> latestCompletion(SessionCode code, const std::vector<CardCompletion>& completions) {
    const std::string raw = rawValue(code);
    return latestWhere(completions, [&](const CardCompletion& c) { return c.sessionCode == raw; });
}

SessionCardState state(const SessionCard& card, const TaskPlan& plan, const std::vector<CardCompletion>& completions,
                       Date now, const date::time_zone& calendar) {
    // Tested first so that a recorded card stays completed even if an earlier card is missing or a
    // time rule would now hold.
    if (auto own = latestCompletion(card.code, completions)) return SessionCardState::completed(std::move(*own));
    // Order comes from orderIndex, so the plan's list needn't be sorted. When several earlier
    // cards are missing, the lock names the first one in list order.
    for (const auto& earlier : plan.cards) {
        if (earlier.orderIndex < card.orderIndex && !latestCompletion(earlier.code, completions)) {
            return SessionCardState::locked(SessionCardLock::earlierCard(earlier.code));
        }
    }
    // With a previous session ended at 10:00 and a minimum of 30 minutes, 10:20 is locked until
    // 10:30, and 10:30 itself passes.
    if (const auto previous = previousCompletion(card, completions)) {
        const Date earliestStart =
            previous->endedAt + std::chrono::minutes{card.timeRule.minimumMinutesAfterPreviousCard};
        if (earliestStart > now) return SessionCardState::locked(SessionCardLock::interval(earliestStart));
    }
    // Reached only once the interval has passed, so a card held by both rules reports the interval
    // first and may turn to a next-day lock when that ends.
    if (auto lock = nextCalendarDayLock(card, completions, now, calendar)) {
        return SessionCardState::locked(std::move(*lock));
    }
    return SessionCardState::available();
}

std::optional<SessionCard> nextAvailableCard(const TaskPlan& plan, const std::vector<CardCompletion>& completions,
                                             Date now, const date::time_zone& calendar) {
    // Takes the first available card in list order, without comparing orderIndex.
    for (const auto& card : plan.cards) {
        if (state(card, plan, completions, now, calendar).isAvailable()) return card;
    }
    return std::nullopt;
}

std::vector<SessionCardAdvisory> advisories(const SessionCard&, const std::vector<CardCompletion>& completions,
                                            Date now) {
    // min_element returns the end iterator for an empty list, which must not be dereferenced
    // below.
    if (completions.empty()) return {};
    const auto first = std::min_element(completions.begin(), completions.end(),
                                        [](const auto& a, const auto& b) { return a.startedAt < b.startedAt; });
    // Counts elapsed 24-hour days, not calendar days. Exactly 3.0 gives no advisory; 3.9 gives one
    // that reports 3, since the fraction is cut off.
    const double days = std::chrono::duration<double>(now - first->startedAt).count() / 86'400.0;
    if (!(days > 3.0)) return {};
    return {SessionCardAdvisory::overRunningTheWindow(static_cast<int>(std::trunc(days)))};
}

// Completed and available cards are skipped, as are locks without a time. If one card opens at
// 14:00 and another at midnight, the result is 14:00; with no timed lock there is no result.
std::optional<Date> nextAutomaticUnlock(const TaskPlan& plan, const std::vector<CardCompletion>& completions, Date now,
                                        const date::time_zone& calendar) {
    std::optional<Date> earliest;
    for (const auto& card : plan.cards) {
        const SessionCardState cardState = state(card, plan, completions, now, calendar);
        const auto* locked = std::get_if<SessionCardState::Locked>(&cardState.value);
        if (locked == nullptr) continue;
        const auto unlock = locked->lock.earliestStart();
        if (unlock && *unlock > now && (!earliest || *unlock < *earliest)) earliest = unlock;
    }
    return earliest;
}

const date::time_zone& currentCalendar() { return *TimeZones::local(); }

}  // namespace TaskSchedule

namespace AuthorizedTaskPolicy {

// A completed card may be captured again only on request. Otherwise its upload resumes only if
// collection, session code and attempt all match, so attempt 2 is rejected against a completion of
// attempt 1.
AuthorizedTaskAction action(const SessionTaskSnapshot& task, const SessionCardState& state,
                            std::string_view authorizedCollectionID, bool recollectionRequested) {
    if (state.isAvailable()) return AuthorizedTaskAction::startCapture;
    if (const auto* completed = std::get_if<SessionCardState::Completed>(&state.value)) {
        if (recollectionRequested) return AuthorizedTaskAction::startCapture;
        const CardCompletion& c = completed->completion;
        const bool sameSession =
            c.collectionID == authorizedCollectionID && c.sessionCode == task.sessionCode && c.attempt == task.attempt;
        return sameSession ? AuthorizedTaskAction::resumeUpload : AuthorizedTaskAction::reject;
    }
    // The other two alternatives have returned by now, so this get can't throw.
    const auto& lock = std::get<SessionCardState::Locked>(state.value).lock;
    return lock.earliestStart() ? AuthorizedTaskAction::waitForUnlock : AuthorizedTaskAction::reject;
}

}  // namespace AuthorizedTaskPolicy
