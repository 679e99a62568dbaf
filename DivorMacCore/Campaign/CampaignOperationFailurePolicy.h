#pragma once
// How the application reacts when a campaign or onboarding operation fails:
// passing troubles are retried where the participant already is (the
// workspace when a campaign is saved, the identity page otherwise); anything
// that suggests a wrong or tampered answer fails closed. Pure; any thread.
#include <exception>

enum class CampaignOperationFailureAction { retryInWorkspace, retryIdentity, failClosed };

namespace CampaignOperationFailurePolicy {

CampaignOperationFailureAction action(const std::exception& error, bool hasSavedCampaign);

}  // namespace CampaignOperationFailurePolicy
