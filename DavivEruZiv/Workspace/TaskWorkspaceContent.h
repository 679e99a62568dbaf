#pragma once
// Everything the workspace window shows for one moment, as the task
// coordinator hands it over: the card and task, the card list, the mode,
// the camera picture and the upload state. A plain value; main thread (it
// holds the camera session the window shows).
#include <memory>
#include <optional>
#include <vector>

#include "DavivEruZiv/Workspace/CampaignProgressPresentation.h"
#include "DavivEruZiv/Workspace/TaskCardPresentation.h"
#include "DavivEruZiv/Workspace/WorkspaceMode.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewCamera.h"
#include "DivorMacCore/Campaign/TaskSchedule.h"
#include "DivorMacCore/Protocol/SessionCard.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

class CameraSession;

struct TaskWorkspaceContent {
    // The overview's selected card, or the card being prepared.
    SessionCard card;
    // The campaign's frozen task in the overview, the authorization's in
    // preparation.
    SessionTaskSnapshot task;
    std::vector<SessionCardAdvisory> advisories;
    // The overview always says true; the preparation says what the prepared
    // camera is, and Start requires the built-in one.
    bool cameraIsBuiltIn = true;
    // The live camera the window shows, or none.
    std::shared_ptr<CameraSession> previewSession;
    // Without a live camera: why the overview's camera did not open, and
    // which camera it was; none when it was not tried.
    std::optional<WorkspacePreviewCamera::Failure> previewFailure;
    // One per card of the task, in plan order.
    std::vector<TaskCardPresentation> cards;
    WorkspaceMode mode = WorkspaceMode::preparation();
    std::optional<CampaignProgressPresentation> uploads;
};
