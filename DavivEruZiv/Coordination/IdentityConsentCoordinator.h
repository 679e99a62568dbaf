#pragma once
// Takes the participant from no identity to an authorized collection: the
// identity page (the invited address, then the masked profile to confirm),
// the claim, the collection session, consent (restored, reused from the saved
// campaign, or asked for on the consent page), the campaign and the tokens
// kept, and finally an AuthorizedCapture through `onAuthorized`. Later it
// claims a further session whenever a task card starts. Every failure leaves
// through `onFailure` with the stage it happened in; calling either callback
// ends the step, since its receiver may reset this coordinator inside it.
//
// GUI thread only. The dependencies do the blocking control-plane work
// elsewhere and answer on the GUI thread; an answer is taken only while the
// coordinator lives and its generation, renewed only by reset(), is the one
// the request was made in. A consent grant must also still be the submission
// in flight. Nothing is written before consent is granted. Every closure this
// coordinator hands out holds it weakly.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <QObject>
#include <QUuid>

#include "DavivEruZiv/Coordination/AuthorizedCapture.h"
#include "DavivEruZiv/Diagnostics/IdentityFailureStage.h"
#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Onboarding/OnboardingPages.h"
#include "DavivEruZiv/Services/BackgroundWork.h"
#include "DavivEruZiv/Services/CollectionServices.h"
#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DivorMacCore/ControlPlane/CollectionToken.h"
#include "DivorMacCore/ControlPlane/ConsentDecision.h"
#include "DivorMacCore/ControlPlane/ConsentPolicy.h"
#include "DivorMacCore/ControlPlane/ConsentReference.h"
#include "DivorMacCore/ControlPlane/ControlPlaneRecords.h"

class CampaignRepository;
class ParticipantWindowHost;

class IdentityConsentCoordinator final : public QObject {
public:
    template <class Value>
    using Result = std::variant<Value, std::exception_ptr>;
    using TokenCompletion = std::function<void(Result<CollectionToken>)>;
    using GrantCompletion = std::function<void(Result<AuthorizedCollectionSession>)>;

    // An opened collection waiting for consent. `restore` reuses a consent
    // already on record, synchronously; `grant` submits a decision and
    // answers once on the GUI thread.
    struct ConsentSession {
        PendingCollectionSession pending;
        std::function<AuthorizedCollectionSession(const ConsentReference&)> restore;
        std::function<void(const ConsentDecision&, GrantCompletion)> grant;
    };
    using ConsentSessionCompletion = std::function<void(Result<ConsentSession>)>;

    // Every completion is called exactly once, on the GUI thread, unless the
    // coordinator that asked is gone.
    struct Dependencies {
        // Claims an identity; with a code, the session of that card.
        std::function<void(const std::string& email, const std::optional<SessionCode>& code, TokenCompletion)>
            claim;
        // Opens the collection session of the token's collection.
        std::function<void(const CollectionToken&, ConsentSessionCompletion)> begin;
        // Keeps the token for later runs; throws.
        std::function<void(const CollectionToken&)> rememberToken;

        // The control plane at `controlPlane`, with services made of
        // `environment` and `transports`: claims, sessions and grants on
        // worker threads that count against `termination`, whose token ends
        // their requests; the token kept in `tokenStore`, then in the
        // collection's own store, the first error stopping.
        static Dependencies live(std::string controlPlane, std::shared_ptr<CollectionTokenStoring> tokenStore,
                                 std::shared_ptr<BackgroundWork::Termination> termination,
                                 CollectionServices::Environment environment = ProcessEnvironment::current(),
                                 std::shared_ptr<const ControlPlaneTransportFactory> transports =
                                     std::make_shared<URLSessionTransportFactory>());
        // The same through `services`, with a termination of their own that
        // nothing ends: nobody waits for these workers at exit.
        static Dependencies live(std::string controlPlane, std::shared_ptr<CollectionTokenStoring> tokenStore,
                                 CollectionServices services = CollectionServices::live());
    };

    using FailureHandler = std::function<void(const std::exception_ptr& error, IdentityFailureStage stage)>;
    using DecisionHandler = std::function<void(const std::optional<ConsentDecision>&)>;
    using PresentConsent =
        std::function<void(const ConsentPolicy& policy, const std::string& identityLabel, DecisionHandler)>;

    // `lifecycle` and `repository` outlive the coordinator. Without a window
    // host every page gets a window of its own.
    IdentityConsentCoordinator(LifecycleStore& lifecycle, CampaignRepository& repository, std::uint64_t seed,
                               Dependencies dependencies, std::shared_ptr<ParticipantWindowHost> windowHost,
                               std::shared_ptr<OnboardingPageFactory> pages =
                                   std::make_shared<WindowOnboardingPages>());
    ~IdentityConsentCoordinator() override;

    // Opens the identity page from scratch; with a message, on the address
    // screen with the address so far and the message as an error.
    void showIdentity(const std::optional<std::string>& retryMessage = std::nullopt);
    // A further session for the remembered identity: for that card's
    // preparation, or the overview without a code. The caller has applied
    // the claim to the lifecycle. Keeps the generation.
    void claimNext(const std::string& email, const std::optional<SessionCode>& code);
    // A new generation; closes every page. Applies no lifecycle event.
    void reset();

    const std::string& email() const { return email_; }
    const std::optional<AuthorizedCapture>& current() const { return current_; }
    bool hasIdentityPage() const { return identityController_ != nullptr; }
    bool hasConsentPage() const { return consentController_ != nullptr; }

    std::function<void(const AuthorizedCapture&)> onAuthorized;
    FailureHandler onFailure;
    std::function<void()> onCheckForUpdates;
    // When set, asked instead of opening the consent page.
    PresentConsent presentConsent;

private:
    void claimEmail(const std::string& address, IdentityWindowController::ClaimCompletion completion);
    void handleIdentityOutcome(const IdentityWindowController::Outcome& outcome);
    void authorize(const CollectionToken& token, const AuthorizedCapture::Entry& entry);
    void sessionOpened(const CollectionToken& token, const AuthorizedCapture::Entry& entry,
                       const ConsentSession& session);
    void decide(const std::optional<ConsentDecision>& decision, const ConsentSession& session,
                const CollectionToken& token, const SessionTaskSnapshot& task, const AuthorizedCapture::Entry& entry);
    void submit(const ConsentDecision& decision, const ConsentSession& session, const CollectionToken& token,
                const SessionTaskSnapshot& task, const AuthorizedCapture::Entry& entry);
    void finishAuthorization(const AuthorizedCollectionSession& authorized,
                             const std::optional<ConsentDecision>& decision, const CollectionToken& token,
                             const SessionTaskSnapshot& task, const AuthorizedCapture::Entry& entry);
    void closeIdentityPage();
    void closeConsentPage();
    // Calls `onFailure`; the caller's step ends with it.
    void fail(const std::exception_ptr& error, IdentityFailureStage stage);
    bool apply(const LifecycleEvent& event);

    LifecycleStore& lifecycle_;
    CampaignRepository& repository_;
    Dependencies dependencies_;
    std::uint64_t seed_;
    std::shared_ptr<ParticipantWindowHost> windowHost_;
    std::shared_ptr<OnboardingPageFactory> pages_;
    QUuid generation_;
    std::optional<QUuid> consentSubmission_;
    std::unique_ptr<IdentityPage> identityController_;
    std::unique_ptr<ConsentPage> consentController_;
    std::string email_;
    std::optional<AuthorizedCapture> current_;
};
