#pragma once
// How the task coordinator drives the workspace window. The window renders
// what it is given and answers through the callbacks it was made with; it
// never reaches the server, the schedule or the recorder. Main thread only.
#include <functional>

#include "DavivEruZiv/Windows/PendingUploadQuitChoice.h"
#include "DivorMacCore/Upload/WaitingUploads.h"
#include "DavivEruZiv/Workspace/TaskWorkspaceContent.h"

class TaskWorkspacePresenting {
public:
    virtual ~TaskWorkspacePresenting() = default;

    // Builds the page when it does not exist yet and shows it.
    virtual void show() = 0;
    // A new card, mode, camera or upload state: a new presentation that has
    // decided nothing yet.
    virtual void apply(const TaskWorkspaceContent& content) = 0;
    // A new upload state for the same presentation.
    virtual void updateUpload(const CampaignProgressPresentation& presentation) = 0;
    // Asks, as a sheet on the window, whether to quit after the uploads, now,
    // or not at all, saying what waits. The completion is
    // always called once: at once with `cancel` while the window already
    // shows a sheet, else when the participant answers.
    virtual void showPendingQuitAlert(const WaitingUploads& waiting,
                                      std::function<void(PendingUploadQuitChoice)> completion) = 0;
    // A preparation or an identity switch is under way: the window is busy.
    virtual void setPreparingCapture(bool preparing) = 0;
    // For good (a new identity): nothing more is decided, the window goes.
    virtual void close() = 0;
    // Out of the way of the recording; nothing else changes.
    virtual void hide() = 0;
};
