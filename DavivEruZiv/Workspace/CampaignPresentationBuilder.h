#pragma once
// Turns the participant's campaign, the task schedule and the upload
// coordinator's snapshot into the values the workspace renders. The
// workspace itself never reads the campaign, the schedule or the queue.
// Main thread: texts follow the current interface language, and a progress
// build reads the active session's upload state file.
#include <chrono>
#include <optional>
#include <vector>

#include "DavivEruZiv/Services/UploadActivitySnapshot.h"
#include "DavivEruZiv/Workspace/CampaignProgressPresentation.h"
#include "DivorMacCore/Campaign/CollectionCampaign.h"
#include "DivorMacCore/Campaign/TaskSchedule.h"

namespace CampaignPresentationBuilder {

using Date = std::chrono::system_clock::time_point;

// One card per card of the campaign's task plan, in plan order; none
// without a task. States follow `calendar`, the user's current one unless
// a caller keeps a calendar of its own.
std::vector<TaskCardPresentation> cards(const CollectionCampaign& campaign, Date now,
                                        const date::time_zone& calendar = TaskSchedule::currentCalendar());

// None until the snapshot holds a queue scan. `message` is shown as given.
std::optional<CampaignProgressPresentation> progress(const CollectionCampaign& campaign,
                                                     const UploadActivitySnapshot& uploads,
                                                     const std::optional<CampaignProgressMessage>& message, Date now,
                                                     bool exitingAfterUpload,
                                                     const date::time_zone& calendar = TaskSchedule::currentCalendar());

}  // namespace CampaignPresentationBuilder
