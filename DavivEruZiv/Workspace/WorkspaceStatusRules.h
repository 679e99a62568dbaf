#pragma once
// What the workspace's one main button will do and, when it cannot be used,
// why: the notice as the workspace shows it, the blocking reason and
// everything the footer shows. Nothing is stored; every value is computed
// from the session-setup window's state when asked, in the interface
// language of that moment. Main thread only.
#include <optional>
#include <string>

#include <QColor>

#include "DavivEruZiv/Workspace/CampaignProgressPresentation.h"
#include "DavivEruZiv/Workspace/WorkspaceMode.h"
#include "DivorMacCore/Protocol/SessionCard.h"

// A status line: its text (also its tool tip) and its colour.
struct WorkspaceStatusLine {
    std::string text;
    QColor color;

    bool operator==(const WorkspaceStatusLine&) const = default;
};

// What the preparation form says about its answers.
struct WorkspaceFormGate {
    std::optional<std::string> blockingReason;
    WorkspaceStatusLine status;
};

// The window's state as the rules read it.
struct WorkspaceStatusState {
    SessionCard card{};
    WorkspaceMode mode = WorkspaceMode::preparation();
    // A preparation or an identity switch is under way.
    bool busy = false;
    // An outcome that ends the presentation has been sent.
    bool decided = false;
    std::optional<CampaignProgressPresentation> upload;
    // The page's form; absent until the page is built.
    std::optional<WorkspaceFormGate> form;
};

struct WorkspaceFooterFace {
    // A: quitting once uploads drain; B: preparation; C: overview.
    enum class Kind { exitingAfterUpload, preparation, overview };

    Kind kind = Kind::overview;
    std::string primaryTitle;
    bool primaryEnabled = false;
    std::string secondaryTitle;
    bool secondaryVisible = false;
    bool secondaryEnabled = false;
    WorkspaceStatusLine status;
    std::string note;
};

namespace WorkspaceStatusRules {

// The upload state's message as the notice shows it: worded again in the
// language of the moment, closed by the diagnostics hint when it asks for one
// and the window has the Diagnostics menu (`diagnosticsMenu`), its text
// trimmed; none without an upload state or a message, or when nothing but
// white space is left.
std::optional<CampaignProgressMessage> normalizedStatusMessage(const std::optional<CampaignProgressPresentation>& upload,
                                                               bool diagnosticsMenu = false);

// Why the primary action is not available; none when it is.
std::optional<std::string> blockingReason(const WorkspaceStatusState& state);

// An available card in the overview whose last preparation failed: the
// notice holds an error of its own, not an upload problem, and the card is
// offered again.
bool lastPreparationFailed(const WorkspaceStatusState& state);

// None before the page exists.
std::optional<WorkspaceFooterFace> footer(const WorkspaceStatusState& state);

}  // namespace WorkspaceStatusRules
