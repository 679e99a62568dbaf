#pragma once
// One task card as the task list shows it, built for the workspace by
// CampaignPresentationBuilder. Title and purpose are in the interface
// language of the moment the value was built.
#include <string>
#include <utility>
#include <vector>

#include "DivorMacCore/Campaign/TaskSchedule.h"
#include "DivorMacCore/Protocol/SessionCard.h"

struct TaskCardPresentation {
    SessionCode code = SessionCode::s1;
    std::string title;
    SessionDayGroup dayGroup = SessionDayGroup::day1;
    SessionCardState state = SessionCardState::available();
    std::string purpose;
    // In the declaration order of LabelField, whatever the card's own order.
    std::vector<std::pair<LabelField, std::string>> target;
    std::vector<SessionCardAdvisory> advisories;
    // Completed, and the server has confirmed its collection.
    bool uploaded = false;
};
