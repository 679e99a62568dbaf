/*
 * Turns a snapshot of the page's input into the accept button's state, and a refusal into a
 * sentence for the participant. evaluate runs before the press, refusal after the gate has
 * answered it. Neither keeps state, so the caller has to ask again after a change of input or
 * language. Both use the same sentences for a missing name and a missing drawing.
 */
#include "DavivEruZiv/Onboarding/ConsentAcceptRule.h"

#include <type_traits>

#include "DavivEruZiv/Copy/CopyConsent.h"
#include "DavivEruZiv/Onboarding/ConsentPageCopy.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"

namespace ConsentAcceptRule {

State evaluate(const Input& input) {
    const std::size_t length = UserPerceivedText::characterCount(input.signerName);
    // A name over the limit blocks accepting even where no name is demanded; one of exactly the
    // limit passes.
    const bool tooLong = length > consentSignerNameLimit;
    const bool nameMissing = input.nameDemanded && input.signerName.empty();
    const bool drawingMissing = input.drawingDemanded && !input.drawingGiven;
    // With no acknowledgements to tick, 0 == 0 holds and this condition is met.
    const bool allTicked = input.ticked == input.total;

    State state;
    state.acceptEnabled = allTicked && !nameMissing && !drawingMissing && !input.decided && !tooLong;
    // With 3 of 5 ticked and a name over the limit, the line reports progress while this flag is
    // already set.
    state.statusIsDanger = tooLong;
    const auto ticked = static_cast<long long>(input.ticked);
    if (!allTicked) {
        state.status = Copy::Consent::acknowledgementProgress(ticked, static_cast<long long>(input.total));
    } else if (tooLong) {
        state.status = Copy::ConsentSignature::nameTooLong(static_cast<long long>(consentSignerNameLimit));
    } else if (nameMissing) {
        state.status = Copy::ConsentPage::nameMissing();
    } else if (drawingMissing) {
        state.status = Copy::ConsentPage::drawingMissing();
    } else {
        state.status = Copy::Consent::acknowledgementsComplete(ticked);
    }
    return state;
}

// Branches are chosen by type at compile time, so a new kind of refusal still compiles and falls
// into the last branch until it gets its own.
std::string refusal(const ConsentError::Case& refused) {
    return std::visit(
        [](const auto& value) -> std::string {
            using Refusal = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Refusal, ConsentError::MissingAcknowledgements>) {
                return Copy::ConsentPage::acknowledgementsMissing();
            } else if constexpr (std::is_same_v<Refusal, ConsentError::MissingSignerName>) {
                return Copy::ConsentPage::nameMissing();
            } else if constexpr (std::is_same_v<Refusal, ConsentError::MissingDrawnSignature>) {
                return Copy::ConsentPage::drawingMissing();
            } else if constexpr (std::is_same_v<Refusal, ConsentError::InvalidDrawnSignature> ||
                                 std::is_same_v<Refusal, ConsentError::DrawnSignatureTooLarge>) {
                return Copy::ConsentPage::signatureUnusable();
            } else {
                // An unoffered retention default, or a refusal the accept gate
                // never gives: nothing the participant can change here.
                return Copy::ConsentPage::cannotAcceptAsIssued();
            }
        },
        refused);
}

}  // namespace ConsentAcceptRule
