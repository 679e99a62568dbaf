/*
 * Chains the asynchronous steps from a claimed identity to an authorized collection. A claim
 * yields a token, authorize() opens its session, and sessionOpened() checks the two against each
 * other before choosing a restored consent, a reusable decision or a fresh question. The last two
 * meet in submit(), and all three routes end in finishAuthorization(), which stores the result and
 * announces it. Answers carry the generation they were asked in, so those from before a reset()
 * are dropped. After fail() a step must return without touching state, since the receiver may have
 * changed it.
 */
#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"

#include <QPointer>

#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DivorMacCore/Campaign/CollectionCampaign.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"

namespace {

// Built as an exception_ptr without throwing, which is the form fail() and onFailure take.
std::exception_ptr taskConflict() {
    return std::make_exception_ptr(CampaignIdentityConflict(CampaignIdentityConflict::Case::task));
}

std::exception_ptr taskAbsent() {
    return std::make_exception_ptr(CampaignIdentityConflict(CampaignIdentityConflict::Case::taskAbsent));
}

std::exception_ptr declined() { return std::make_exception_ptr(ConsentError(ConsentError::Declined{})); }

// The checks that tie an opened collection to the claim: the same frozen
// task, the same collection, and a card of that task's own plan.
bool collectionMatchesClaim(const CollectionToken& token, const PendingCollectionSession& pending) {
    if (!pending.task || !token.task || *pending.task != *token.task) return false;
    if (pending.collectionID != token.collectionID) return false;
    // The task keeps its card as a raw value, so a value that names no known code counts as a
    // mismatch.
    const std::optional<SessionCode> code = sessionCodeFromRawValue(pending.task->sessionCode);
    if (!code) return false;
    // The plan is rebuilt from the task's own cards, so a code that parses but has no card in that
    // plan is refused too.
    return TaskPlan::make(pending.task->cardCodes(), pending.task->planVersion, pending.task->participantNo)
        .card(*code)
        .has_value();
}

}  // namespace

IdentityConsentCoordinator::IdentityConsentCoordinator(LifecycleStore& lifecycle, CampaignRepository& repository,
                                                       std::uint64_t seed, Dependencies dependencies,
                                                       std::shared_ptr<ParticipantWindowHost> windowHost,
                                                       std::shared_ptr<OnboardingPageFactory> pages)
    : lifecycle_(lifecycle),
      repository_(repository),
      dependencies_(std::move(dependencies)),
      seed_(seed),
      windowHost_(std::move(windowHost)),
      pages_(std::move(pages)),
      generation_(QUuid::createUuid()) {}

IdentityConsentCoordinator::~IdentityConsentCoordinator() = default;

void IdentityConsentCoordinator::fail(const std::exception_ptr& error, IdentityFailureStage stage) {
    // The receiver may reset or replace this coordinator's handlers.
    const FailureHandler handler = onFailure;
    if (handler) handler(error, stage);
}

// Turns an exception from the lifecycle into a session failure. On false the failure has already
// been delivered, so the caller must simply return.
bool IdentityConsentCoordinator::apply(const LifecycleEvent& event) {
    try {
        lifecycle_.apply(event);
        return true;
    } catch (...) {
        fail(std::current_exception(), IdentityFailureStage::session);
        return false;
    }
}

void IdentityConsentCoordinator::showIdentity(const std::optional<std::string>& retryMessage) {
    if (!apply(LifecycleEvent::showIdentity())) return;
    const QPointer<IdentityConsentCoordinator> self(this);
    // Assigning the new page destroys a previous one, if there was one. The closures hold a
    // QPointer, which turns null when the coordinator is destroyed, so a late callback from the
    // page does nothing.
    identityController_ = pages_->identityPage(
        [self](const std::string& address, IdentityWindowController::ClaimCompletion completion) {
            if (self) self->claimEmail(address, std::move(completion));
        },
        [self] {
            if (!self) return;
            // Called through a copy, so the running closure survives if the receiver replaces
            // onCheckForUpdates.
            const auto handler = self->onCheckForUpdates;
            if (handler) handler();
        },
        windowHost_,
        [self](const IdentityWindowController::Outcome& outcome) {
            if (self) self->handleIdentityOutcome(outcome);
        });
    identityController_->show();
    // email_ still holds the last address here, because reset() leaves it alone.
    if (retryMessage) identityController_->showRetry(email_, *retryMessage);
}

void IdentityConsentCoordinator::claimEmail(const std::string& address,
                                            IdentityWindowController::ClaimCompletion completion) {
    // If the lifecycle refuses the claim, the failure leaves through onFailure and the page's
    // completion is not called.
    if (!apply(LifecycleEvent::claim())) return;
    const QUuid generation = generation_;
    // The normalised form is kept for the campaign, while the claim below receives the address as
    // it was entered.
    email_ = CollectionCampaign::normalisedEmail(address);
    const QPointer<IdentityConsentCoordinator> self(this);
    dependencies_.claim(address, std::nullopt,
                        [self, generation, completion = std::move(completion)](Result<CollectionToken> result) {
                            if (!self || self->generation_ != generation) return;
                            if (!self->apply(LifecycleEvent::showClaimedProfile())) return;
                            // The page shows a failure itself.
                            completion(std::move(result));
                        });
}

void IdentityConsentCoordinator::handleIdentityOutcome(const IdentityWindowController::Outcome& outcome) {
    const auto* verified = std::get_if<IdentityWindowController::Verified>(&outcome);
    // Every outcome other than Verified counts as declining.
    if (!verified) {
        fail(declined(), IdentityFailureStage::identity);
        return;
    }
    // Copied before the page is closed, since closing destroys the page and the outcome may refer
    // to data it owns.
    const CollectionToken token = verified->token;
    email_ = CollectionCampaign::normalisedEmail(verified->email);
    closeIdentityPage();
    authorize(token, AuthorizedCapture::Entry::workspace());
}

// Clearing current_ and consentSubmission_ matters because sessionOpened() and decide() submit
// nothing while either is set. It also retires a grant still in flight: the generation stays the
// same, but its submission id no longer matches, so its answer is ignored.
void IdentityConsentCoordinator::claimNext(const std::string& email, const std::optional<SessionCode>& code) {
    email_ = email;
    current_.reset();
    consentSubmission_.reset();
    const QUuid generation = generation_;
    const QPointer<IdentityConsentCoordinator> self(this);
    dependencies_.claim(email, code, [self, generation, code](Result<CollectionToken> result) {
        if (!self || self->generation_ != generation) return;
        if (const auto* error = std::get_if<std::exception_ptr>(&result)) {
            self->fail(*error, IdentityFailureStage::session);
            return;
        }
        self->authorize(std::get<CollectionToken>(result),
                        code ? AuthorizedCapture::Entry::preparation(*code) : AuthorizedCapture::Entry::workspace());
    });
}

void IdentityConsentCoordinator::authorize(const CollectionToken& token, const AuthorizedCapture::Entry& entry) {
    if (!apply(LifecycleEvent::requestConsent())) return;
    const QUuid generation = generation_;
    const QPointer<IdentityConsentCoordinator> self(this);
    // Token and entry are captured by value because the answer can arrive after the caller's
    // references are gone.
    dependencies_.begin(token, [self, generation, token, entry](Result<ConsentSession> result) {
        if (!self || self->generation_ != generation) return;
        if (const auto* error = std::get_if<std::exception_ptr>(&result)) {
            self->fail(*error, IdentityFailureStage::session);
            return;
        }
        self->sessionOpened(token, entry, std::get<ConsentSession>(result));
    });
}

void IdentityConsentCoordinator::sessionOpened(const CollectionToken& token, const AuthorizedCapture::Entry& entry,
                                               const ConsentSession& session) {
    const PendingCollectionSession& pending = session.pending;
    // A server that hands out no task contradicts nothing this computer
    // keeps; it is told apart from a task that changed.
    if (!token.task || !pending.task) {
        fail(taskAbsent(), IdentityFailureStage::session);
        return;
    }
    if (!collectionMatchesClaim(token, pending)) {
        fail(taskConflict(), IdentityFailureStage::session);
        return;
    }
    const SessionTaskSnapshot task = *pending.task;
    try {
        // The repository can refuse by throwing, and does so before consent is restored, reused or
        // asked for.
        repository_.validateClaim(token, pending);
    } catch (...) {
        fail(std::current_exception(), IdentityFailureStage::session);
        return;
    }

    if (token.existingConsent) {
        // Held in an optional so that only restore() sits inside the try block. With
        // finishAuthorization() in there as well, an exception from the onAuthorized receiver
        // would be reported as a session failure.
        std::optional<AuthorizedCollectionSession> restored;
        try {
            restored = session.restore(*token.existingConsent);
        } catch (...) {
            fail(std::current_exception(), IdentityFailureStage::session);
            return;
        }
        // No decision is passed on, because this consent was already on record and nothing new was
        // decided.
        finishAuthorization(*restored, std::nullopt, token, task, entry);
        return;
    }

    const auto& campaign = repository_.value();
    // Without a saved campaign, or without a decision it can reuse for this policy, the flow goes
    // on to ask the participant.
    if (const auto reusable = campaign ? campaign->reusableDecision(pending.policy) : std::nullopt) {
        if (consentSubmission_ || current_) return;
        try {
            // A reused decision must pass the same check against the current policy as a fresh one
            // in decide().
            ConsentGate::requireAcceptance(*reusable, pending.policy);
        } catch (...) {
            fail(std::current_exception(), IdentityFailureStage::consent);
            return;
        }
        submit(*reusable, session, token, task, entry);
        return;
    }

    // Refused before it is asked for: laying out a document of many
    // megabytes would stall the window it is shown in.
    try {
        ConsentGate::verifyPolicyShowable(pending.policy);
    } catch (...) {
        fail(std::current_exception(), IdentityFailureStage::consent);
        return;
    }
    const QUuid generation = generation_;
    const QPointer<IdentityConsentCoordinator> self(this);
    // The closure keeps its own copy of the session, so the grant function stays available for as
    // long as the question is open.
    DecisionHandler onDecision = [self, generation, session, token, task,
                                  entry](const std::optional<ConsentDecision>& decision) {
        if (!self || self->generation_ != generation) return;
        self->decide(decision, session, token, task, entry);
    };
    const PresentConsent hook = presentConsent;
    if (hook) {
        // onDecision is moved from only on this branch, which returns, so the page below still
        // receives it intact.
        hook(pending.policy, token.maskedLabel, std::move(onDecision));
        return;
    }
    consentController_ = pages_->consentPage(pending.policy, token.maskedLabel, windowHost_, std::move(onDecision));
    consentController_->show();
}

void IdentityConsentCoordinator::decide(const std::optional<ConsentDecision>& decision,
                                        const ConsentSession& session, const CollectionToken& token,
                                        const SessionTaskSnapshot& task, const AuthorizedCapture::Entry& entry) {
    // An empty decision means the participant declined, which ends the step as a consent failure.
    if (!decision) {
        fail(declined(), IdentityFailureStage::consent);
        return;
    }
    // A second decision is ignored while one is being submitted or once a capture exists. After a
    // failed grant both are empty again, so another decision from the same open page can go
    // through.
    if (consentSubmission_ || current_) return;
    try {
        ConsentGate::requireAcceptance(*decision, session.pending.policy);
    } catch (...) {
        fail(std::current_exception(), IdentityFailureStage::consent);
        return;
    }
    submit(*decision, session, token, task, entry);
}

void IdentityConsentCoordinator::submit(const ConsentDecision& decision, const ConsentSession& session,
                                        const CollectionToken& token, const SessionTaskSnapshot& task,
                                        const AuthorizedCapture::Entry& entry) {
    const QUuid submission = QUuid::createUuid();
    // Stored before grant() is called, so the answer finds its own id in place however soon it
    // comes.
    consentSubmission_ = submission;
    const QUuid generation = generation_;
    const QPointer<IdentityConsentCoordinator> self(this);
    session.grant(decision, [self, generation, submission, decision, token, task,
                             entry](Result<AuthorizedCollectionSession> result) {
        if (!self || self->generation_ != generation || self->consentSubmission_ != submission) return;
        // Cleared before the result is examined; left set after an error, it would make decide()
        // ignore each further attempt.
        self->consentSubmission_.reset();
        if (const auto* error = std::get_if<std::exception_ptr>(&result)) {
            self->fail(*error, IdentityFailureStage::consent);
            return;
        }
        self->finishAuthorization(std::get<AuthorizedCollectionSession>(result), decision, token, task, entry);
    });
}

void IdentityConsentCoordinator::finishAuthorization(const AuthorizedCollectionSession& authorized,
                                                     const std::optional<ConsentDecision>& decision,
                                                     const CollectionToken& token, const SessionTaskSnapshot& task,
                                                     const AuthorizedCapture::Entry& entry) {
    // Checked before anything is stored, so an authorization for another collection leaves no
    // trace in the campaign or the kept tokens.
    if (authorized.collectionID != token.collectionID) {
        fail(taskConflict(), IdentityFailureStage::persistence);
        return;
    }
    try {
        // The campaign comes first, so when it cannot be remembered the token is not kept either.
        // An error from either call returns before current_ is set and onAuthorized is called.
        repository_.remember(authorized, token, email_, decision, task, seed_);
        dependencies_.rememberToken(token);
    } catch (...) {
        fail(std::current_exception(), IdentityFailureStage::persistence);
        return;
    }
    current_ = AuthorizedCapture{token, authorized, task, entry};
    closeConsentPage();
    // The receiver may reset this coordinator.
    const auto handler = onAuthorized;
    // The receiver gets a local copy, since a reference into current_ would dangle as soon as it
    // called reset().
    const AuthorizedCapture capture = *current_;
    if (handler) handler(capture);
}

void IdentityConsentCoordinator::closeIdentityPage() {
    // Without an open page there is nothing to do, so reset() can call this at any stage.
    if (!identityController_) return;
    identityController_->close();
    identityController_.reset();
}

void IdentityConsentCoordinator::closeConsentPage() {
    if (!consentController_) return;
    consentController_->close();
    consentController_.reset();
}

// The generation changes first, so a decision that a closing consent page still delivers is
// already out of date. Clearing the submission and the capture lets the next session pass the
// guards in sessionOpened() and decide(). The address is kept for a later retry.
void IdentityConsentCoordinator::reset() {
    generation_ = QUuid::createUuid();
    consentSubmission_.reset();
    current_.reset();
    closeIdentityPage();
    closeConsentPage();
}
