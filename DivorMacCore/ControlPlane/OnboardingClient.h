#pragma once
// The onboarding claim: an invited e-mail address in, the identity of one
// collection out. It needs no credential and sends none. Each claim blocks
// its caller until the transport answers; the client holds no state, so any
// thread may use it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"
#include "DivorMacCore/Protocol/SessionCard.h"

class OnboardingClient final {
public:
    static inline const std::string claimPath = "/v1/onboarding/claim";

    // `baseURL` has been checked with ControlPlaneURLPolicy by the caller.
    OnboardingClient(std::string baseURL, std::shared_ptr<ControlPlaneTransport> transport);

    // Throws OnboardingError for a refusal or an implausible address (nothing
    // is sent then), ControlPlaneError::MalformedResponse for an unusable
    // answer, and whatever the transport raised.
    OnboardingIdentity claim(std::string_view email,
                             const std::optional<std::string>& resumeCollectionID = std::nullopt,
                             const std::optional<SessionCode>& requestedSessionCode = std::nullopt) const;

    // A loose check that catches typing slips, not a validation of the address.
    static bool isPlausibleEmail(std::string_view text);

    // The error a refusal (a status outside 200...299) stands for.
    static OnboardingError refusal(const HTTPResponse& response);
    // The identity in a 2xx answer; ControlPlaneError::MalformedResponse otherwise.
    static OnboardingIdentity identity(const HTTPResponse& response);

    const std::string& baseURL() const { return base; }

private:
    std::string base;
    std::shared_ptr<ControlPlaneTransport> transport;
};
