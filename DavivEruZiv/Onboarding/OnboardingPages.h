#pragma once
// The identity and consent pages as the identity-and-consent coordinator
// sees them, and the factory it gets them from: the windows in the program,
// hand-driven stand-ins in tests. GUI thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DavivEruZiv/Onboarding/ConsentWindowController.h"
#include "DavivEruZiv/Onboarding/IdentityWindowController.h"

class ParticipantWindowHost;

// One pass of the identity page; its outcome leaves through the handler the
// factory was given.
class IdentityPage {
public:
    virtual ~IdentityPage() = default;
    virtual void show() = 0;
    // Back on the address screen with `email` in the field, no verified
    // profile, not busy, and `message` as an error.
    virtual void showRetry(const std::string& email, const std::string& message) = 0;
    // Finished without an outcome; the window hides when the page is current.
    virtual void close() = 0;
};

// One consent page; its decision leaves through the handler the factory was given.
class ConsentPage {
public:
    virtual ~ConsentPage() = default;
    virtual void show() = 0;
    // Decided without an outcome; the window hides when the page is current.
    virtual void close() = 0;
};

class OnboardingPageFactory {
public:
    virtual ~OnboardingPageFactory() = default;
    // A null host gives the page a window of its own.
    virtual std::unique_ptr<IdentityPage> identityPage(
        IdentityWindowController::ClaimEmail claimEmail, std::function<void()> onCheckForUpdates,
        std::shared_ptr<ParticipantWindowHost> host,
        std::function<void(const IdentityWindowController::Outcome&)> onOutcome) = 0;
    virtual std::unique_ptr<ConsentPage> consentPage(ConsentPolicy policy, std::string identityLabel,
                                                     std::shared_ptr<ParticipantWindowHost> host,
                                                     ConsentWindowController::DecisionHandler onDecision) = 0;
};

// The real windows. The identity page shows the running build and this
// machine on its support line.
class WindowOnboardingPages final : public OnboardingPageFactory {
public:
    std::unique_ptr<IdentityPage> identityPage(
        IdentityWindowController::ClaimEmail claimEmail, std::function<void()> onCheckForUpdates,
        std::shared_ptr<ParticipantWindowHost> host,
        std::function<void(const IdentityWindowController::Outcome&)> onOutcome) override;
    std::unique_ptr<ConsentPage> consentPage(ConsentPolicy policy, std::string identityLabel,
                                             std::shared_ptr<ParticipantWindowHost> host,
                                             ConsentWindowController::DecisionHandler onDecision) override;
};
