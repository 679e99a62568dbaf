/*
 * Turns a scenario into the fixed campaign the preview opens with. campaign() builds a consented
 * record around previewTask(), then walks the chosen cards and places each one in time with
 * endBeforeNow(), leaving S3 unfinished where hasPendingUpload() says so. The name functions
 * convert between scenarios and their text through a single table. Times are all derived from the
 * caller's `now`, so the distances between them do not depend on when the code runs.
 */
#include "DavivEruZiv/Preview/WorkspaceScenario.h"

#include <algorithm>
#include <chrono>
#include <date/tz.h>
#include <ostream>
#include <string>
#include <vector>

#include "DivorMacCore/Foundation/TimeZones.h"
#include "DivorMacCore/Foundation/URLReference.h"
#include "DivorMacCore/Protocol/SessionTaskRecord.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"
#include "DavivEruZiv/Preview/InMemoryControlPlane.h"

namespace {

using std::chrono::seconds;

// Used both as the task's plan and as the key into planCards(), where at() throws if the plan does
// not exist.
const std::string planVersion = "formal-v1";
// A 1x1-pixel PNG image, standing in for a drawn signature.
const std::string signaturePNGBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVQIHWP4z8DwHwAFgAI/ScLbtAAAAABJRU5ErkJggg==";
constexpr seconds oneDay{86'400};
constexpr seconds sessionLength{300};

SessionTaskSnapshot previewTask(WorkspaceScenario scenario) {
    SessionTaskSnapshot task;
    task.participantNo = InMemoryControlPlane::participantNo;
    task.participantLabel = "P999";
    task.batch = "阶段1";
    task.planVersion = planVersion;
    task.cards = SessionTaskSnapshot::planCards().at(planVersion);
    // The task names the card to prepare next, S5 or S8, which is not one of the cards recorded as
    // done except in the complete scenario.
    task.sessionCode = rawValue(initialCode(scenario));
    task.attempt = 1;
    task.rotationSlot = 9;
    task.campaign = SessionTaskSnapshot::campaignID;
    return task;
}

// Takes every required acknowledgement, so the campaign's consent leaves none of the policy's
// open.
std::vector<std::string> acknowledgementIDs(const ConsentPolicy& policy) {
    std::vector<std::string> ids;
    for (const auto& acknowledgement : policy.requiredAcknowledgements()) ids.push_back(acknowledgement.id);
    return ids;
}

// How long before `now` the card at `position` of `count` chosen cards ended.
seconds endBeforeNow(WorkspaceScenario scenario, const std::string& code, std::size_t position, std::size_t count) {
    // Spreads the cards one day apart, oldest first. With a count of 8, position 0 ended eight
    // days ago and position 7 one day ago, so none lies in the future.
    if (scenario == WorkspaceScenario::complete) return oneDay * static_cast<std::int64_t>(count - position);
    if (code == "S1") return oneDay;
    // For S3, 360 seconds leaves 840 of the 1,200-second interval to run, so S5 is locked for 14
    // more minutes; 1,500 seconds is already 5 minutes past it.
    return seconds{scenario == WorkspaceScenario::locked ? 360 : 1'500};
}

}  // namespace

std::string_view rawValue(WorkspaceScenario scenario) {
    switch (scenario) {
        case WorkspaceScenario::available: return "available";
        case WorkspaceScenario::preparation: return "preparation";
        case WorkspaceScenario::uploading: return "uploading";
        case WorkspaceScenario::locked: return "locked";
        case WorkspaceScenario::failed: return "failed";
        case WorkspaceScenario::complete: return "complete";
    }
    // Reached only by a value outside the enumeration, since every enumerator returns above.
    return "available";
}

void PrintTo(WorkspaceScenario scenario, std::ostream* out) { *out << rawValue(scenario); }

std::optional<WorkspaceScenario> workspaceScenarioFromRawValue(std::string_view text) {
    // Searches through rawValue(), so parsing and printing cannot drift apart; a new scenario must
    // also be added to allWorkspaceScenarios to be found.
    const auto found = std::find_if(allWorkspaceScenarios.begin(), allWorkspaceScenarios.end(),
                                    [text](WorkspaceScenario scenario) { return rawValue(scenario) == text; });
    if (found == allWorkspaceScenarios.end()) return std::nullopt;
    return *found;
}

SessionCode initialCode(WorkspaceScenario scenario) {
    return scenario == WorkspaceScenario::complete ? SessionCode::s8 : SessionCode::s5;
}

bool hasPendingUpload(WorkspaceScenario scenario) {
    return scenario == WorkspaceScenario::uploading || scenario == WorkspaceScenario::failed;
}

CollectionCampaign campaign(WorkspaceScenario scenario, const ConsentPolicy& policy, CollectionCampaign::Date now) {
    CollectionCampaign record(InMemoryControlPlane::email, InMemoryControlPlane::maskedAddress(InMemoryControlPlane::email),
                              InMemoryControlPlane::profileID, policy.version(), policy.hash,
                              policy.retentionDefaultID(), acknowledgementIDs(policy), "Preview Fixture",
                              signaturePNGBase64, {}, {}, 1, previewTask(scenario), {}, false, {});

    const std::vector<std::string> chosen = scenario == WorkspaceScenario::complete
                                                ? SessionTaskSnapshot::planCards().at(planVersion)
                                                : std::vector<std::string>{"S1", "S3"};
    // Read once, so that every completion carries the same zone.
    const std::string zone = TimeZones::local()->name();
    for (std::size_t position = 0; position < chosen.size(); ++position) {
        const std::string& code = chosen[position];
        // In the locked scenario S3 ends at now minus 360 seconds and, with a session of 300,
        // starts at now minus 660.
        const CollectionCampaign::Date endedAt = now - endBeforeNow(scenario, code, position, chosen.size());
        const std::string collectionID = "preview-" + asciiLowercase(code);
        // The calendar date is taken from the end time in the local zone, so a session that
        // crosses midnight is dated by the day it ended.
        record.recordCardCompletion(CardCompletion(code, 1, collectionID, endedAt - sessionLength, endedAt, zone,
                                                   SessionTaskRecord::calendarDateOf(endedAt, zone), {}, {}));
        // Every card gets its completion above, but in the uploading and failed scenarios
        // preview-s3 is not marked completed, which leaves it waiting for upload while preview-s1
        // is done.
        if (!(hasPendingUpload(scenario) && code == "S3")) record.recordCompleted(collectionID);
    }
    return record;
}
