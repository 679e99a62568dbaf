/*
 * Decides how to react to a caught exception by its dynamic type. action() first asks isRetryable,
 * and a retryable error then goes to the workspace or the identity page. An exception that is
 * neither a ControlPlaneError nor an OnboardingError fails closed, so a new error type has to be
 * added to isRetryable before it is ever retried.
 */
#include "DivorMacCore/Campaign/CampaignOperationFailurePolicy.h"

#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"

namespace CampaignOperationFailurePolicy {

namespace {

// The server may well answer differently soon.
bool isTransientStatus(int status) { return status == 408 || status == 425 || status == 429 || status >= 500; }

bool isRetryable(const std::exception& error) {
    if (const auto* controlPlane = dynamic_cast<const ControlPlaneError*>(&error)) {
        const auto& value = controlPlane->value;
        if (std::holds_alternative<ControlPlaneError::Transport>(value) ||
            std::holds_alternative<ControlPlaneError::DeadlineExceeded>(value) ||
            std::holds_alternative<ControlPlaneError::Stalled>(value) ||
            std::holds_alternative<ControlPlaneError::Cancelled>(value)) {
            return true;
        }
        // A rejection is judged by its status alone: 429 and 503 are retried, 403 and 409 are not.
        if (const auto* rejected = std::get_if<ControlPlaneError::Rejected>(&value)) {
            return isTransientStatus(rejected->status);
        }
        return false;
    }
    if (const auto* onboarding = dynamic_cast<const OnboardingError*>(&error)) {
        const auto& value = onboarding->value;
        if (std::holds_alternative<OnboardingError::Locked>(value) ||
            std::holds_alternative<OnboardingError::PlanComplete>(value)) {
            return true;
        }
        if (const auto* server = std::get_if<OnboardingError::Server>(&value)) return isTransientStatus(server->status);
        // An alternative not listed above counts as final, as it does for the control plane.
        return false;
    }
    return false;
}

}  // namespace

CampaignOperationFailureAction action(const std::exception& error, bool hasSavedCampaign) {
    // Asked first, so a saved campaign never turns a final failure into a retry.
    if (!isRetryable(error)) return CampaignOperationFailureAction::failClosed;
    return hasSavedCampaign ? CampaignOperationFailureAction::retryInWorkspace
                            : CampaignOperationFailureAction::retryIdentity;
}

}  // namespace CampaignOperationFailurePolicy
