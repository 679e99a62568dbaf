#pragma once
// The overview modes that several workspace tests show their cards in; one
// copy here, as test files are compiled several to a unit.
#include "DavivEruZiv/Workspace/WorkspaceMode.h"
#include "DivorMacCore/Campaign/TaskSchedule.h"

inline WorkspaceMode availableOverview() { return WorkspaceMode::overview(SessionCardState::available()); }

inline WorkspaceMode lockedOverview() {
    return WorkspaceMode::overview(SessionCardState::locked(SessionCardLock::earlierCard(SessionCode::s1)));
}
