#pragma once
// The campaign and upload summary the workspace renders, and the session
// whose upload is running. Plain values, rebuilt by
// CampaignPresentationBuilder whenever the upload activity changes.
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/UploadProblem.h"
#include "DavivEruZiv/Workspace/CampaignProgressMessage.h"
#include "DavivEruZiv/Workspace/TaskCardPresentation.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

struct CampaignUploadPresentation {
    // Among the participant's recorded sessions, from 1.
    int sessionNumber = 1;
    int confirmedParts = 0;
    int totalParts = 0;
    // The manifest is up (or the server verified it): waiting for the
    // server's final status.
    bool awaitingServerConfirmation = false;
};

struct CampaignProgressPresentation {
    // Recorded on this computer and confirmed by the server, as the upload
    // queue counts them.
    int localCount = 0;
    int uploadedCount = 0;
    // What the participant's plan asks for.
    int target = 0;
    int pendingCount = 0;
    std::optional<CampaignUploadPresentation> activeUpload;
    // With no upload running: the one that stopped and goes on by itself once
    // it can, as far as the server confirmed it.
    std::optional<CampaignUploadPresentation> waitingUpload;
    std::optional<CampaignProgressMessage> message;
    // A problem is reported and nothing is uploading.
    bool uploadInterrupted = false;
    bool uploadRequiresSignIn = false;
    // Why the recordings' folder could not be listed, naming it.
    std::optional<std::string> sessionsUnreadable;
    std::optional<UploadProblem> uploadProblem;
    bool isExitingAfterUpload = false;
    std::optional<SessionTaskSnapshot> task;
    std::vector<TaskCardPresentation> cards;
};
