#pragma once
// Which card of a participant's plan is completed, locked (why, and until
// when) or available, when the next time lock ends, and whether the
// participant is running over the suggested window. Pure rules over the plan,
// the campaign's card completions, the current time and the calendar's zone;
// any thread.
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "DivorMacCore/Campaign/CardCompletion.h"
#include "DivorMacCore/Protocol/SessionCard.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

namespace date {
class time_zone;
}

struct SessionCardLock {
    using Date = CardCompletion::Date;

    // A card earlier in the plan has no completion yet.
    struct EarlierCard {
        SessionCode card;
        bool operator==(const EarlierCard&) const = default;
    };
    // Too little time since the previous session.
    struct Interval {
        Date earliestStart;
        bool operator==(const Interval&) const = default;
    };
    // Must be recorded on a later calendar day than another card.
    struct NextCalendarDay {
        Date earliestStart;
        bool operator==(const NextCalendarDay&) const = default;
    };
    using Case = std::variant<EarlierCard, Interval, NextCalendarDay>;

    static SessionCardLock earlierCard(SessionCode card) { return {EarlierCard{card}}; }
    static SessionCardLock interval(Date earliestStart) { return {Interval{earliestStart}}; }
    static SessionCardLock nextCalendarDay(Date earliestStart) { return {NextCalendarDay{earliestStart}}; }

    // Absent for a lock that no clock lifts.
    std::optional<Date> earliestStart() const;

    Case value;
    bool operator==(const SessionCardLock&) const = default;
};

struct SessionCardState {
    struct Completed {
        CardCompletion completion;
        bool operator==(const Completed&) const = default;
    };
    struct Locked {
        SessionCardLock lock;
        bool operator==(const Locked&) const = default;
    };
    struct Available {
        bool operator==(const Available&) const = default;
    };
    using Case = std::variant<Completed, Locked, Available>;

    static SessionCardState completed(CardCompletion completion) { return {Completed{std::move(completion)}}; }
    static SessionCardState locked(SessionCardLock lock) { return {Locked{std::move(lock)}}; }
    static SessionCardState available() { return {Available{}}; }

    bool isAvailable() const { return std::holds_alternative<Available>(value); }
    bool isCompleted() const { return std::holds_alternative<Completed>(value); }

    Case value;
    bool operator==(const SessionCardState&) const = default;
};

struct SessionCardAdvisory {
    // More than three days since the campaign's first session started.
    static SessionCardAdvisory overRunningTheWindow(int daysElapsed) { return {daysElapsed}; }

    int daysElapsed;
    bool operator==(const SessionCardAdvisory&) const = default;
};

enum class AuthorizedTaskAction { startCapture, resumeUpload, waitForUnlock, reject };

namespace TaskSchedule {

using Date = CardCompletion::Date;

// `calendar` is the zone of the participant's calendar; the next-day rule
// uses the zone recorded with the earlier card's completion when it names one.
SessionCardState state(const SessionCard& card, const TaskPlan& plan, const std::vector<CardCompletion>& completions,
                       Date now, const date::time_zone& calendar);

std::optional<SessionCard> nextAvailableCard(const TaskPlan& plan, const std::vector<CardCompletion>& completions,
                                             Date now, const date::time_zone& calendar);

// The latest by end time; the first listed among equal end times.
std::optional<CardCompletion> latestCompletion(SessionCode code, const std::vector<CardCompletion>& completions);

// The same for every card.
std::vector<SessionCardAdvisory> advisories(const SessionCard& card, const std::vector<CardCompletion>& completions,
                                            Date now);

// The earliest future end of an interval or next-day lock in the plan.
std::optional<Date> nextAutomaticUnlock(const TaskPlan& plan, const std::vector<CardCompletion>& completions, Date now,
                                        const date::time_zone& calendar);

// The user's current zone, UTC on a machine without one.
const date::time_zone& currentCalendar();

}  // namespace TaskSchedule

namespace AuthorizedTaskPolicy {

AuthorizedTaskAction action(const SessionTaskSnapshot& task, const SessionCardState& state,
                            std::string_view authorizedCollectionID, bool recollectionRequested);

}  // namespace AuthorizedTaskPolicy
