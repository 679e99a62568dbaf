/*
 * Sorts a caught exception by its dynamic type. A sign-in is requested for a control-plane
 * rejection with an authorization status, and for an onboarding error that is either not eligible
 * or a server answer with such a status. Whatever matches none of these falls through to the
 * automatic retry.
 */
#include "DivorMacCore/Upload/UploadFailurePolicy.h"

#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"

namespace UploadFailurePolicy {

namespace {

bool isAuthorizationStatus(int status) { return status == 401 || status == 403; }

}  // namespace

UploadFailureAction action(const std::exception& error) {
    // Works only on the original exception object: a copy sliced to std::exception would match
    // neither cast and be retried.
    if (const auto* controlPlane = dynamic_cast<const ControlPlaneError*>(&error)) {
        if (const auto* rejected = std::get_if<ControlPlaneError::Rejected>(&controlPlane->value);
            rejected && isAuthorizationStatus(rejected->status)) {
            return UploadFailureAction::requireSignIn;
        }
    } else if (const auto* onboarding = dynamic_cast<const OnboardingError*>(&error)) {
        if (std::holds_alternative<OnboardingError::NotEligible>(onboarding->value)) {
            return UploadFailureAction::requireSignIn;
        }
        if (const auto* server = std::get_if<OnboardingError::Server>(&onboarding->value);
            server && isAuthorizationStatus(server->status)) {
            return UploadFailureAction::requireSignIn;
        }
    }
    return UploadFailureAction::retryAutomatically;
}

}  // namespace UploadFailurePolicy
