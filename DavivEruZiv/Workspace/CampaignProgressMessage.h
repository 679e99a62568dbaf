#pragma once
// The one notice type of the participant application: a session's outcome,
// an upload problem or an operation failure with the receipt of its report.
// The notice bar shows it; the footer looks at its tone.
#include <optional>
#include <string>

#include "DavivEruZiv/Diagnostics/DiagnosticReceipt.h"

struct CampaignProgressMessage {
    enum class Tone { success, error };

    // May hold line feeds; the renderer ignores white space around it.
    std::string text;
    Tone tone = Tone::success;
    // Ignored by the renderer unless the tone is error.
    std::optional<DiagnosticReceipt> diagnostic;

    bool operator==(const CampaignProgressMessage&) const = default;
};
