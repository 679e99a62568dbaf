/*
 * Combines mode, upload-only flag and permission status into one stateless yes-or-no answer.
 */
#include "DavivEruZiv/Workspace/WorkspacePreviewPolicy.h"

namespace WorkspacePreviewPolicy {

bool shouldWaitForCameraAuthorization(const WorkspaceMode& mode, bool isUploadOnly, CameraAuthorizationStatus status) {
    const SessionCardState* state = mode.overviewState();
    // The null test must precede isAvailable(), which dereferences state.
    return !isUploadOnly && state && state->isAvailable() && status == CameraAuthorizationStatus::notDetermined;
}

}  // namespace WorkspacePreviewPolicy
