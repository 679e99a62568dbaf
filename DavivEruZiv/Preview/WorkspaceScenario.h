#pragma once
// The six fixed situations in which the workspace preview opens the
// participant interface, one per value of --preview-workspace: the campaign
// the preview starts with (which cards are done, when, and which still wait
// for upload), the card it prepares first, and whether an upload is pending.
// Pure apart from reading the machine's time zone; any thread.
#include <array>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "DivorMacCore/Campaign/CollectionCampaign.h"
#include "DivorMacCore/ControlPlane/ConsentPolicy.h"
#include "DivorMacCore/Protocol/SessionCard.h"

enum class WorkspaceScenario { available, preparation, uploading, locked, failed, complete };

inline constexpr std::array<WorkspaceScenario, 6> allWorkspaceScenarios = {
    WorkspaceScenario::available, WorkspaceScenario::preparation, WorkspaceScenario::uploading,
    WorkspaceScenario::locked,    WorkspaceScenario::failed,      WorkspaceScenario::complete,
};

// The case's name.
std::string_view rawValue(WorkspaceScenario scenario);
// The case's name, as GoogleTest's printer finds it beside the type in every
// test that lists or compares scenarios, wherever its check stands.
void PrintTo(WorkspaceScenario scenario, std::ostream* out);
// Exact, case-sensitive match; absent for any other text.
std::optional<WorkspaceScenario> workspaceScenarioFromRawValue(std::string_view text);

// S8 for `complete`, S5 for every other scenario.
SessionCode initialCode(WorkspaceScenario scenario);
// True for `uploading` and `failed`: card S3 is captured but not uploaded.
bool hasPendingUpload(WorkspaceScenario scenario);

// A fresh campaign of the preview participant (consented to `policy`, plan
// "formal-v1") whose completions lie at fixed distances before `now`, dated
// in the machine's time zone. S3 ends 6 minutes back in `locked`, so the
// 20-minute interval still locks S5, and 25 minutes back elsewhere.
CollectionCampaign campaign(WorkspaceScenario scenario, const ConsentPolicy& policy, CollectionCampaign::Date now);
