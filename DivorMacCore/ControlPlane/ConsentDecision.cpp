/*
 * Builds the participant's answer by moving each text into place, except the signer name, which is
 * stored as a trimmed copy, so that surrounding white space makes no difference when two decisions
 * are compared.
 */
#include "DivorMacCore/ControlPlane/ConsentDecision.h"

#include "DivorMacCore/Foundation/UserPerceivedText.h"

ConsentDecision::ConsentDecision(bool acceptedValue, std::string retentionOptionIDValue,
                                 std::vector<std::string> acknowledgedPointsValue, std::string signerNameValue,
                                 std::string signaturePNGBase64Value)
    : accepted(acceptedValue),
      retentionOptionID(std::move(retentionOptionIDValue)),
      acknowledgedPoints(std::move(acknowledgedPointsValue)),
      signerName(UserPerceivedText::trimmingWhitespaceAndNewlines(signerNameValue)),
      signaturePNGBase64(std::move(signaturePNGBase64Value)) {}
