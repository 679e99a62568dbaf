#pragma once
// The one notice type of the participant application: a session's outcome,
// an upload problem or an operation failure with the receipt of its report.
// The notice bar shows it; the footer looks at its tone.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "DavivEruZiv/Diagnostics/DiagnosticReceipt.h"

struct CampaignProgressMessage {
    enum class Tone { success, error };

    // May hold line feeds; the renderer ignores white space around it.
    std::string text;
    Tone tone = Tone::success;
    // Ignored by the renderer unless the tone is error.
    std::optional<DiagnosticReceipt> diagnostic;
    // Words the text again in the interface language of the moment. The
    // workspace asks it at every render, so that a notice made of the
    // program's own texts follows a language switch; absent, `text` stands.
    std::function<std::string()> wording = {};
    // The notice closes with how to copy diagnostics, where the window
    // offers a way (its Diagnostics menu); the workspace adds it.
    bool diagnosticsHint = false;

    // Worded now, and again whenever it is shown.
    static CampaignProgressMessage worded(std::function<std::string()> wording, Tone tone,
                                          std::optional<DiagnosticReceipt> diagnostic = std::nullopt) {
        std::string now = wording();
        return {std::move(now), tone, std::move(diagnostic), std::move(wording)};
    }

    // A wording counts by the text it gave.
    bool operator==(const CampaignProgressMessage& other) const {
        return text == other.text && tone == other.tone && diagnostic == other.diagnostic &&
               diagnosticsHint == other.diagnosticsHint;
    }
};
