#pragma once
// What the camera column shows without a live picture, and what the label
// form shows while it is disabled, for each mode and card state. Texts in
// the interface language of the call. Main thread only.
#include <optional>
#include <string>

#include "DavivEruZiv/Workspace/WorkspaceMode.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewCamera.h"
#include "DivorMacCore/Protocol/SessionCard.h"

namespace WorkspacePresentation {

// The unavailable preview's text names the Diagnostics menu only when the
// window has it (`diagnosticsMenu`); a camera the participant may not open,
// or one another program holds (`failure`), says so and what mends it, as
// the preparation would.
std::string emptyPreviewMessage(const WorkspaceMode& mode, bool exitingAfterUpload, bool diagnosticsMenu,
                                const std::optional<WorkspacePreviewCamera::Failure>& failure = std::nullopt);

// None in preparation while not busy: the form is then enabled. After a
// failed preparation (`lastPreparationFailed`) an available card's hint
// offers it again, as its button does.
std::optional<std::string> formDisabledHint(const SessionCard& card, const WorkspaceMode& mode, bool busy,
                                            bool lastPreparationFailed = false);

}  // namespace WorkspacePresentation
