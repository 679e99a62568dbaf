/*
 * Turns a campaign and a snapshot of its uploads into the values the workspace shows: counts,
 * upload progress, problems and task cards. The progress builder is the outer step; it describes
 * the active and the waiting upload through one shared helper and has the cards built from the
 * campaign's task. The current time and time zone are passed in, and the interface language is
 * read while the cards are built, so a language change needs a new build.
 */
#include "DavivEruZiv/Workspace/CampaignPresentationBuilder.h"

#include <algorithm>
#include <set>
#include <string>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Services/UploadWaiting.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"

namespace CampaignPresentationBuilder {
namespace {

CampaignUploadPresentation uploadPresentation(const CollectionCampaign& campaign, const UploadQueueSnapshot& queue,
                                              const QueuedCollection& active) {
    std::optional<PersistedUploadState> persisted;
    try {
        persisted = PersistedUploadState::load(active.directory);
    } catch (...) {
        // An unreadable record counts as none: the queue item's own counts
        // still say how far the upload got.
        persisted.reset();
    }

    CampaignUploadPresentation upload;
    const auto& captured = campaign.capturedCollectionIDs;
    const auto listed = std::find(captured.begin(), captured.end(), active.collectionID);
    // The number is the recording's place in the campaign's captured list, counted from 1. One not
    // listed there is taken as the next to go up: with 4 uploaded of 6 local it is min(5, 6) = 5,
    // and with 6 of 6 it stays 6. An empty queue would give 0, which the next step raises to 1.
    const int number = listed != captured.end() ? static_cast<int>(listed - captured.begin()) + 1
                                                : std::min(queue.uploadedCount + 1, queue.localCount);
    upload.sessionNumber = std::max(number, 1);
    // Both part counts come from the same source, never one from each. Only the saved record tells
    // whether the server's confirmation is awaited, so without it that flag keeps its default.
    if (persisted) {
        upload.confirmedParts = persisted->confirmedPartCount();
        upload.totalParts = persisted->totalPartCount();
        upload.awaitingServerConfirmation =
            persisted->state == UploadState::manifestUploaded || persisted->state == UploadState::remoteVerified;
    } else {
        upload.confirmedParts = active.confirmedParts;
        upload.totalParts = active.totalParts;
    }
    return upload;
}

}  // namespace

// A campaign without a task gives no cards. Otherwise the plan is made afresh from the task's card
// codes, plan version and participant number, and the cards keep the plan's order.
std::vector<TaskCardPresentation> cards(const CollectionCampaign& campaign, Date now, const date::time_zone& calendar) {
    if (!campaign.task) return {};
    const SessionTaskSnapshot& task = *campaign.task;
    const TaskPlan plan = TaskPlan::make(task.cardCodes(), task.planVersion, task.participantNo);
    const std::set<std::string> completed(campaign.completedCollectionIDs.begin(),
                                          campaign.completedCollectionIDs.end());
    const bool chinese = Copy::isChinese();

    std::vector<TaskCardPresentation> result;
    result.reserve(plan.cards.size());
    for (const SessionCard& card : plan.cards) {
        TaskCardPresentation shown;
        shown.code = card.code;
        shown.dayGroup = card.dayGroup;
        shown.state = TaskSchedule::state(card, plan, campaign.cardCompletions, now, calendar);
        // Done and uploaded are separate facts: a completed card counts as uploaded only when the
        // very collection that completed it is among the campaign's completed ones.
        if (const auto* done = std::get_if<SessionCardState::Completed>(&shown.state.value)) {
            shown.uploaded = completed.contains(done->completion.collectionID);
        }
        shown.title = chinese ? card.titleChinese : card.titleEnglish;
        shown.purpose = chinese ? card.purposeChinese : card.purposeEnglish;
        // Walking the fixed field list, not the card's own map, gives every card the same field
        // order; fields the card has no target for are left out.
        for (const LabelField field : allLabelFields) {
            const auto value = card.target.find(field);
            if (value != card.target.end()) shown.target.emplace_back(field, value->second);
        }
        shown.advisories = TaskSchedule::advisories(card, campaign.cardCompletions, now);
        result.push_back(std::move(shown));
    }
    return result;
}

std::optional<CampaignProgressPresentation> progress(const CollectionCampaign& campaign,
                                                     const UploadActivitySnapshot& uploads,
                                                     const std::optional<CampaignProgressMessage>& message, Date now,
                                                     bool exitingAfterUpload, const date::time_zone& calendar) {
    // Without a queue snapshot the counts are unknown, which the caller can tell apart from a
    // queue whose counts are zero.
    if (!uploads.queue) return std::nullopt;
    const UploadQueueSnapshot& queue = *uploads.queue;

    CampaignProgressPresentation presentation;
    presentation.localCount = queue.localCount;
    presentation.uploadedCount = queue.uploadedCount;
    // The count the quit question says: a recording of another collection
    // never goes up under this one, so it is never counted as waiting.
    presentation.pendingCount = static_cast<int>(UploadWaiting::of(uploads, false).sessions());
    presentation.target = campaign.targetSessionCount();
    if (uploads.active) presentation.activeUpload = uploadPresentation(campaign, queue, *uploads.active);
    if (const auto waiting = uploads.waitingUpload()) {
        presentation.waitingUpload = uploadPresentation(campaign, queue, *waiting);
    }
    presentation.message = message;
    presentation.uploadProblem = uploads.problem();
    // A problem counts as an interruption only while nothing is uploading; with an upload active
    // the problem is still reported, but this flag stays false.
    presentation.uploadInterrupted = presentation.uploadProblem.has_value() && !uploads.active;
    presentation.uploadRequiresSignIn = !uploads.authorizationBlocked.empty();
    presentation.sessionsUnreadable = queue.sessionsUnreadable;
    presentation.isExitingAfterUpload = exitingAfterUpload;
    presentation.task = campaign.task;
    presentation.cards = cards(campaign, now, calendar);
    return presentation;
}

}  // namespace CampaignPresentationBuilder
