#pragma once
// Texts of the task schedule: day groups, card headings, the attempt suffix,
// the short state of a locked card, the schedule advisory and why a card is
// locked. Dates are written in the machine's time zone unless one is given.
#include <chrono>
#include <string>

#include "DivorMacCore/Campaign/TaskSchedule.h"
#include "DivorMacCore/Protocol/SessionCard.h"

namespace date {
class time_zone;
}

namespace Copy::Task {

using Date = std::chrono::system_clock::time_point;

std::string dayGroup(SessionDayGroup group);
std::string cardHeading(const SessionCard& card);
// Empty below 2; otherwise appended directly to the card heading.
std::string attemptLabel(long long attempt);
// Looks at the case of the lock only.
std::string stateLocked(const SessionCardLock& lock);
std::string advisory(const SessionCardAdvisory& advisory);

// "MMM d" in English (month abbreviations fixed, whatever the locale) and
// "M月d日" in Chinese.
std::string day(Date date);
std::string day(Date date, const date::time_zone& zone);

// An interval lock names its earliest start as "HH:mm" on a 24-hour clock.
std::string lockReason(const SessionCardLock& lock);
std::string lockReason(const SessionCardLock& lock, const date::time_zone& zone);

}  // namespace Copy::Task
