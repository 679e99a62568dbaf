#pragma once
// The participant's answer to a consent policy, as the consent window, the
// headless upload or a reused stored consent produces it. Only the signer name
// is normalised (trimmed at both ends); the signature text is kept exactly.
#include <string>
#include <vector>

struct ConsentDecision {
    ConsentDecision(bool accepted, std::string retentionOptionID, std::vector<std::string> acknowledgedPoints,
                    std::string signerName, std::string signaturePNGBase64);

    bool accepted;
    std::string retentionOptionID;
    std::vector<std::string> acknowledgedPoints;
    std::string signerName;
    // Standard base64 with padding and no line breaks; empty when none was asked.
    std::string signaturePNGBase64;

    bool operator==(const ConsentDecision&) const = default;
};
