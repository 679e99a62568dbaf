#pragma once
// How tall the identity card and the consent card are, from their measured
// texts and the screen. Pure; any thread.
#include <optional>

namespace OnboardingCardHeights {

// The identity card's measured text heights and which optional rows show.
struct IdentityRows {
    double titleHeight = 0;
    double bodyHeight = 0;
    // 0 when the status line is empty: it then takes no room at all.
    double statusHeight = 0;
    double footnoteHeight = 0;
    bool profileShown = false;
    bool backShown = false;
};

// Top margin, brand mark, heading, body, the field (40 + 12) or the profile
// box (46 + 14), primary button, back button, version row, status line,
// footnote and bottom margin.
double identity(const IdentityRows& rows);

// The consent card around a document D high: D + 184, at most 720, and at
// most the screen's visible height − 76 but never below 420 for that reason
// alone; without a screen only the first two limits apply.
double consent(double documentHeight, const std::optional<double>& visibleScreenHeight);

}  // namespace OnboardingCardHeights
