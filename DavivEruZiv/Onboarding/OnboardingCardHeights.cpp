/*
 * Adds up fixed gaps and measured text heights for the identity card, and bounds the consent card
 * by its document and the screen.
 */
#include "DavivEruZiv/Onboarding/OnboardingCardHeights.h"

#include <algorithm>

namespace OnboardingCardHeights {

double identity(const IdentityRows& rows) {
    double height = 30 + 34 + 16 + rows.titleHeight + 6 + rows.bodyHeight + 18;
    height += rows.profileShown ? 46 + 14 : 40 + 12;
    height += 38;
    if (rows.backShown) height += 8 + 26;
    height += 10 + 18;
    if (rows.statusHeight > 0) height += 12 + rows.statusHeight;
    return height + 14 + rows.footnoteHeight + 24;
}

double consent(double documentHeight, const std::optional<double>& visibleScreenHeight) {
    const double wanted = std::min(documentHeight + 184, 720.0);
    if (!visibleScreenHeight) return wanted;
    // A visible height of 480 leaves 404, raised to 420; a document 200 high still gets just 384.
    return std::min(wanted, std::max(420.0, *visibleScreenHeight - 76));
}

}  // namespace OnboardingCardHeights
