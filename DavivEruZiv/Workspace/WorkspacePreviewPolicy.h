#pragma once
// When the overview must wait for the participant's answer to the camera
// permission prompt instead of opening the camera. Pure; any thread.
#include "DavivEruZiv/Workspace/WorkspaceCameraAccess.h"
#include "DavivEruZiv/Workspace/WorkspaceMode.h"

namespace WorkspacePreviewPolicy {

// Only the overview of an available card, not quitting after the upload,
// with a permission never answered; a denial does not wait, the open fails.
bool shouldWaitForCameraAuthorization(const WorkspaceMode& mode, bool isUploadOnly, CameraAuthorizationStatus status);

}  // namespace WorkspacePreviewPolicy
