#pragma once
// What the sidebar's upload card shows for an upload state: one of eight
// cases, first match wins, so a running upload outranks a needed sign-in,
// and a needed sign-in outranks an interruption. A recordings' folder that
// cannot be listed outranks every count, which then cannot be trusted. Texts in the current
// interface language.
#include <optional>
#include <string>

#include "DavivEruZiv/Workspace/CampaignProgressPresentation.h"

struct UploadCardFace {
    enum class Case { verifying, uploading, signInRequired, interrupted, unreadable, queued, allUploaded, idle };

    Case which = Case::idle;
    std::string title;
    std::string detail;
    // The bar's fraction, 0 to 1; none while an upload of unknown size runs.
    std::optional<double> bar = 0.0;
    // The button's title; none when the button is hidden.
    std::optional<std::string> button;

    static UploadCardFace of(const CampaignProgressPresentation& presentation);
};
