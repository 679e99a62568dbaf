#pragma once
// The consent page's own texts: the card around the document, the fixed
// explanations of the document, the signature section, and the status lines
// that say why an accept was refused. The policy's own wording comes through
// Copy::policyText; the acknowledgement progress lines are Copy::Consent's.
#include <string>

namespace Copy::ConsentPage {

// Window title and the document's title.
std::string title();
std::string declineButton();
std::string acceptButton();

// Status lines: what is still missing, and why an accept was refused.
std::string nameMissing();
std::string drawingMissing();
std::string acknowledgementsMissing();
std::string signatureUnusable();
std::string cannotAcceptAsIssued();

// The failure page's text for a document refused before it is shown.
std::string documentTooLong();

// The explanation cards, each with a mark before its title.
std::string collectedTitle();
std::string collectedSummary();
std::string useTitle();
std::string useSummary();
std::string retentionTitle();
std::string retentionSummary();
std::string partyTitle();
std::string partySummary();
std::string policyCaption();
std::string collectingPartyRow();
std::string dataLocationRow();
std::string licenseGrantRow();
std::string compensationRow();

std::string agreeHeading();
std::string agreeInstruction();

std::string signHeading();
std::string legalNameLabel();
std::string legalNamePlaceholder();
std::string drawingLabel();
std::string drawingHint();
std::string clearButton();
std::string drawnSignatureNote();

// "Policy hash: <hash>" (the colon is ASCII in both languages).
std::string hashLine(const std::string& hash);

}  // namespace Copy::ConsentPage
