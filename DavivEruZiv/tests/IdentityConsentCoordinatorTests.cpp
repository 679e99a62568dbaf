// The identity-and-consent coordinator with pages and dependencies that the
// tests answer by hand: every answer arrives exactly when a test gives it.
#include <gtest/gtest.h>

#include <QMainWindow>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DivorMacCore/Campaign/InMemoryCollectionCampaignStore.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/tests/ControlPlaneFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

using Coordinator = IdentityConsentCoordinator;
using Entry = AuthorizedCapture::Entry;
using Stage = IdentityFailureStage;

// Shared by decision() and signedInCampaign(), so a fresh decision and a saved campaign carry the
// same picture.
const std::string signaturePicture =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// Parsed anew on each call. token(), pending() and signedInCampaign() all embed this task, so
// claim, session and saved campaign agree until a test changes one of them.
SessionTaskSnapshot fixtureTask() { return SessionTaskSnapshot::fromJSON(ControlPlaneFixtures::task()); }

// The collection ID matches pending() and authorized(), and the masked label matches
// signedInCampaign(). Claimed as it stands, this token leads to the consent page; a test that
// wants a restore sets existingConsent on its own copy.
CollectionToken token() {
    return CollectionToken{"tok_secret", "col_0123456789abcdef", "i***@example.com", std::nullopt, std::nullopt,
                           fixtureTask()};
}

// Agrees with token() on both collection ID and task. The failure rows change one side, or both
// alike, to reach a particular check.
PendingCollectionSession pending() {
    return PendingCollectionSession("col_0123456789abcdef", "gp_1", "upload_pending", "raw/stage1/P007/S5/col",
                                    std::nullopt, ControlPlaneFixtures::policy(), fixtureTask());
}

// Version and hash are read from the fixture policy rather than written out, so this reference
// keeps matching pending() if the fixture changes.
ConsentReference givenConsent() {
    const auto policy = ControlPlaneFixtures::policy();
    return ConsentReference{"cr_1", policy.version(), policy.hash, "keep_1y", "2026-12-14T00:00:00Z"};
}

// The default ID is the claimed one. Passing another, such as "col_other", makes a grant answer
// for the wrong collection, which the coordinator must refuse before it saves anything as
// authorized.
AuthorizedCollectionSession authorized(std::string collectionID = "col_0123456789abcdef") {
    return AuthorizedCollectionSession(std::move(collectionID), "gp_1", "raw/stage1/P007/S5/col",
                                       ControlPlaneFixtures::policy(), givenConsent(), "tok_secret");
}

// Carries both acknowledgements. The GateRefusesNewDecision row sends the same decision with
// "ack_b" left out and is refused, so removing one here would break every test that needs a grant
// request.
ConsentDecision decision() {
    return ConsentDecision(true, "keep_1y", {"ack_a", "ack_b"}, "测试 参与者", signaturePicture);
}

// The participant's saved campaign with the fixture policy's consent.
CollectionCampaign signedInCampaign(std::string maskedLabel = "i***@example.com") {
    // Policy version and hash come from the same fixture that pending() uses, which is what lets
    // the saved decision be reused for that session. The masked label must equal the token's; the
    // ValidateClaimError row passes "o***@example.com" to break that match.
    const auto policy = ControlPlaneFixtures::policy();
    return CollectionCampaign("invited@example.com", std::move(maskedLabel), "gp_1", policy.version(), policy.hash,
                              "keep_1y", {"ack_a", "ack_b"}, "测试 参与者", signaturePicture, {}, {}, std::nullopt,
                              fixtureTask());
}

// An exception_ptr cannot be inspected directly, so the error is thrown again and sorted by the
// catch clauses. Catching by reference also accepts classes derived from Error. The pointer must
// not be null, as std::rethrow_exception requires.
template <class Error>
bool holds(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error&) {
        return true;
    } catch (...) {
        return false;
    }
}

// ConsentError covers several cases in one variant, so its type alone does not tell a refusal by
// the participant from, say, NoConsentRecord. The held alternative is checked as well.
bool isDeclined(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ConsentError& consent) {
        return std::holds_alternative<ConsentError::Declined>(consent.value);
    } catch (...) {
        return false;
    }
}

// The expected case is a template argument, not a parameter, so that each instantiation has the
// plain signature a FailureCase's error predicate needs.
template <CampaignIdentityConflict::Case expected>
bool isConflict(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CampaignIdentityConflict& conflict) {
        return conflict.value == expected;
    } catch (...) {
        return false;
    }
}

const auto isTaskConflict = isConflict<CampaignIdentityConflict::Case::task>;
const auto isTaskAbsent = isConflict<CampaignIdentityConflict::Case::taskAbsent>;

// What one page was given and what was done to it; it outlives the page.
struct IdentityRecord {
    // Calling this stands for the participant submitting an address. It takes the address and a
    // completion through which the claim's result comes back to the page.
    IdentityWindowController::ClaimEmail claimEmail;
    // Receives Verified when the participant confirms the profile, or Cancelled when the page is
    // closed.
    std::function<void(const IdentityWindowController::Outcome&)> onOutcome;
    std::function<void()> onCheckForUpdates;
    int shows = 0;
    // Pairs of address and message, in the order showRetry() received them.
    std::vector<std::pair<std::string, std::string>> retries;
    // Kept apart from alive because a page can be destroyed without close() being called, which
    // the retry test relies on telling apart.
    bool closed = false;
    bool alive = true;
};

// Built by aggregate initialisation in consentPage(), which fills the first three fields by
// position and leaves the rest at their defaults. Keep policy, identityLabel and onDecision first
// and in this order.
struct ConsentRecord {
    ConsentPolicy policy;
    std::string identityLabel;
    ConsentWindowController::DecisionHandler onDecision;
    int shows = 0;
    bool closed = false;
    bool alive = true;
};

// The coordinator receives the page through a unique_ptr and decides when it dies, while the
// record is shared with FakePages. That is why a test can still read closed and alive after the
// page is gone.
class FakeIdentityPage final : public IdentityPage {
public:
    explicit FakeIdentityPage(std::shared_ptr<IdentityRecord> recordValue) : record(std::move(recordValue)) {}
    // Clearing the flag here lets a test prove that the page was really destroyed and not merely
    // closed.
    ~FakeIdentityPage() override { record->alive = false; }
    void show() override { ++record->shows; }
    void showRetry(const std::string& email, const std::string& message) override {
        record->retries.emplace_back(email, message);
    }
    void close() override { record->closed = true; }
    std::shared_ptr<IdentityRecord> record;
};

class FakeConsentPage final : public ConsentPage {
public:
    explicit FakeConsentPage(std::shared_ptr<ConsentRecord> recordValue) : record(std::move(recordValue)) {}
    ~FakeConsentPage() override { record->alive = false; }
    void show() override { ++record->shows; }
    void close() override { record->closed = true; }
    std::shared_ptr<ConsentRecord> record;
};

// Stands in for the participant's screen: it stores the callbacks instead of running them, so
// nothing proceeds until a test calls one. The window host argument is ignored, which is why the
// fixture can pass a null host.
class FakePages final : public OnboardingPageFactory {
public:
    std::unique_ptr<IdentityPage> identityPage(
        IdentityWindowController::ClaimEmail claimEmail, std::function<void()> onCheckForUpdates,
        std::shared_ptr<ParticipantWindowHost>,
        std::function<void(const IdentityWindowController::Outcome&)> onOutcome) override {
        auto record = std::make_shared<IdentityRecord>();
        record->claimEmail = std::move(claimEmail);
        record->onCheckForUpdates = std::move(onCheckForUpdates);
        record->onOutcome = std::move(onOutcome);
        // The list and the page share one record, so whatever the coordinator does to the page
        // shows up here at once.
        identities.push_back(record);
        return std::make_unique<FakeIdentityPage>(record);
    }
    std::unique_ptr<ConsentPage> consentPage(ConsentPolicy policy, std::string identityLabel,
                                             std::shared_ptr<ParticipantWindowHost>,
                                             ConsentWindowController::DecisionHandler onDecision) override {
        // The record is built with braces and then moved in, because make_shared passes its
        // arguments in parentheses, which does not initialise an aggregate before C++20.
        auto record = std::make_shared<ConsentRecord>(
            ConsentRecord{std::move(policy), std::move(identityLabel), std::move(onDecision)});
        consents.push_back(record);
        return std::make_unique<FakeConsentPage>(record);
    }

    // Records are appended and not removed, so the last entry is the newest page and earlier pages
    // can still be examined by index.
    std::vector<std::shared_ptr<IdentityRecord>> identities;
    std::vector<std::shared_ptr<ConsentRecord>> consents;
};

// A claim held open. Nothing comes back to the coordinator until a test calls completion with a
// token or an exception.
struct ClaimRequest {
    std::string email;
    // Empty for a claim made from the identity page; holds the session code that claimNext() was
    // given otherwise.
    std::optional<SessionCode> code;
    Coordinator::TokenCompletion completion;
};

// A grant held open in the same way, with the decision kept so a test can compare what was
// submitted.
struct GrantRequest {
    ConsentDecision decision;
    Coordinator::GrantCompletion completion;
};

// The coordinator's dependencies append their arguments and completions to the vectors below, and
// the tests answer from there in whatever order they need. Since the completions are stored, late,
// repeated and out-of-order answers can be produced without threads or timers.
class IdentityConsentCoordinatorTest : public testing::Test {
public:
    IdentityConsentCoordinatorTest()
        : store(std::make_shared<InMemoryCollectionCampaignStore>()),
          repository(root.path, store),
          pages(std::make_shared<FakePages>()) {
        guiTestApplication();
        Coordinator::Dependencies dependencies;
        dependencies.claim = [this](const std::string& email, const std::optional<SessionCode>& code,
                                    Coordinator::TokenCompletion completion) {
            claims.push_back({email, code, std::move(completion)});
        };
        // begins and beginCompletions grow together, so the same index in both belongs to one
        // request.
        dependencies.begin = [this](const CollectionToken& begun, Coordinator::ConsentSessionCompletion completion) {
            begins.push_back(begun);
            beginCompletions.push_back(std::move(completion));
        };
        dependencies.rememberToken = [this](const CollectionToken& kept) {
            // The campaign is saved before the token is kept.
            campaignSavedBeforeToken = repository.value().has_value();
            // Thrown before the push, so a refused token does not appear in keptTokens, while
            // campaignSavedBeforeToken has already been recorded.
            if (tokenRefusal) throw RuntimeError(*tokenRefusal);
            keptTokens.push_back(kept);
        };
        // The seed 42 is expected again as lastSeed in the saved campaign. The host is null
        // because FakePages does not use it.
        coordinator = std::make_unique<Coordinator>(lifecycle, repository, 42, std::move(dependencies), nullptr,
                                                     pages);
        coordinator->onAuthorized = [this](const AuthorizedCapture& capture) { authorizations.push_back(capture); };
        // Failures are collected rather than asserted here, so a test can check both that none
        // arrived and that exactly one did, with its stage.
        coordinator->onFailure = [this](const std::exception_ptr& error, Stage stage) {
            failures.push_back({error, stage});
        };
    }

    // A consent session whose grants the test answers; restore answers
    // `restored` or throws `restoreError`.
    Coordinator::ConsentSession session(PendingCollectionSession opened = pending()) {
        return Coordinator::ConsentSession{
            std::move(opened),
            [this](const ConsentReference&) {
                // Counted before the possible throw, so a restore that fails counts as an attempt
                // too.
                ++restores;
                if (restoreError) std::rethrow_exception(restoreError);
                return authorized();
            },
            [this](const ConsentDecision& given, Coordinator::GrantCompletion completion) {
                // The completion is stored, not called, so a submission stays in flight for as
                // long as the test wants.
                grants.push_back({given, std::move(completion)});
            }};
    }

    // Refers to the record of the newest page, not to the page, so it stays usable after that page
    // is closed or destroyed. At least one page must have been created, since back() on an empty
    // vector is undefined.
    IdentityRecord& identityPage() { return *pages->identities.back(); }
    ConsentRecord& consentPage() { return *pages->consents.back(); }

    // The participant submits `address` on the identity page.
    void submit(const std::string& address) {
        // Acts as the page does: hands over the address and keeps the result for inspection. An
        // answer that the coordinator drops leaves pageAnswers unchanged.
        identityPage().claimEmail(address, [this](IdentityWindowController::ClaimResult result) {
            pageAnswers.push_back(std::move(result));
        });
    }

    // Identity page shown, address claimed, profile confirmed: `begin` waits.
    void confirmIdentity(const CollectionToken& claimed = token()) {
        // The order matters: the page must exist before an address can be submitted, and the claim
        // must be answered before the profile can be confirmed. Afterwards one claim has been
        // answered and one begin request is waiting in beginCompletions. The address is in mixed
        // case so that later checks see the lower-casing.
        coordinator->showIdentity();
        submit("Invited@Example.com");
        claims.back().completion(claimed);
        identityPage().onOutcome(IdentityWindowController::Verified{claimed, "Invited@Example.com"});
    }

    // As far as the consent page.
    void openConsent() {
        // With the default token and an empty repository there is neither an existing consent nor
        // a reusable decision, so the answered begin request ends at the consent page.
        confirmIdentity();
        beginCompletions.back()(session());
    }

    // Members are initialised in the order they are declared. root and store must stay above
    // repository, whose initialiser reads both.
    TestFolder root;
    LifecycleStore lifecycle;
    // The test keeps its own handle to the store, so it can save a campaign there directly and
    // have the repository pick it up with load().
    std::shared_ptr<InMemoryCollectionCampaignStore> store;
    CampaignRepository repository;
    std::shared_ptr<FakePages> pages;
    std::unique_ptr<Coordinator> coordinator;

    std::vector<ClaimRequest> claims;
    std::vector<CollectionToken> begins;
    std::vector<Coordinator::ConsentSessionCompletion> beginCompletions;
    std::vector<GrantRequest> grants;
    std::vector<IdentityWindowController::ClaimResult> pageAnswers;
    std::vector<CollectionToken> keptTokens;
    // When set, rememberToken throws a RuntimeError with this text instead of keeping the token.
    std::optional<std::string> tokenRefusal;
    // When set, the session's restore callback throws this instead of returning an authorized
    // session. It is read at the time of the call, so it may be set at any point before the
    // restore.
    std::exception_ptr restoreError;
    int restores = 0;
    // Sampled inside rememberToken, because looking after the whole grant has finished could not
    // show which of the two writes came first.
    bool campaignSavedBeforeToken = false;
    std::vector<AuthorizedCapture> authorizations;
    std::vector<std::pair<std::exception_ptr, Stage>> failures;
};

TEST_F(IdentityConsentCoordinatorTest, ClaimsTheAddressAsThePageTrimmedItAndKeepsItLowerCased) {
    coordinator->showIdentity();
    ASSERT_EQ(pages->identities.size(), 1U);
    EXPECT_EQ(identityPage().shows, 1);
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::identifying());

    // The fake page passes the text on unchanged, so spaces, capitals and the line break all reach
    // the coordinator. The claim must carry them as received, while email() gives the trimmed,
    // lower-case form.
    submit(" Invited@Example.COM\n");
    ASSERT_EQ(claims.size(), 1U);
    EXPECT_EQ(claims[0].email, " Invited@Example.COM\n");
    EXPECT_EQ(claims[0].code, std::nullopt);
    EXPECT_EQ(coordinator->email(), "invited@example.com");
    // The state is claiming only while the request is open: submitting moves it there from
    // identifying, and the answer moves it back.
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::claiming());

    claims[0].completion(token());
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::identifying());
    ASSERT_EQ(pageAnswers.size(), 1U);
    EXPECT_EQ(std::get<CollectionToken>(pageAnswers[0]), token());
}

TEST_F(IdentityConsentCoordinatorTest, AClaimFailureStillShowsTheClaimedProfileStateAndReachesThePage) {
    coordinator->showIdentity();
    submit("invited@example.com");
    // The failure travels the same road as a token: the state returns to identifying and the error
    // becomes the page's answer. onFailure must stay silent, or the same error would be reported
    // twice.
    claims[0].completion(std::make_exception_ptr(RuntimeError("claim refused")));

    EXPECT_EQ(lifecycle.state(), SessionLifecycle::identifying());
    ASSERT_EQ(pageAnswers.size(), 1U);
    EXPECT_TRUE(holds<RuntimeError>(std::get<std::exception_ptr>(pageAnswers[0])));
    EXPECT_TRUE(failures.empty()) << "the page shows a claim failure itself";
}

TEST_F(IdentityConsentCoordinatorTest, ARetryMessageReopensTheAddressScreenWithTheAddressSoFar) {
    coordinator->showIdentity();
    submit("Invited@Example.com");
    // The claim is still unanswered here, so a page with a message can be requested while the
    // state is claiming. The address offered again is the normalised one, not the text as typed.
    coordinator->showIdentity("try again");
    ASSERT_EQ(pages->identities.size(), 2U);
    EXPECT_FALSE(pages->identities[0]->closed) << "the previous page is dropped, not closed";
    EXPECT_EQ(identityPage().retries,
              (std::vector<std::pair<std::string, std::string>>{{"invited@example.com", "try again"}}));
}

// An answer of each kind that arrives after reset() changes nothing.
struct StaleCase {
    // Also becomes the suffix of the test's name, so it must be unique among the rows and contain
    // only letters, digits or underscores.
    std::string name;
    // Brings the coordinator to the point where one answer is outstanding.
    std::function<void(IdentityConsentCoordinatorTest&)> request;
    // Delivers that answer, after the test has called reset().
    std::function<void(IdentityConsentCoordinatorTest&)> answer;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// StaleCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const StaleCase& row, std::ostream* out) { *out << row.name; }

class StaleAnswerTest : public IdentityConsentCoordinatorTest, public testing::WithParamInterface<StaleCase> {};

TEST_P(StaleAnswerTest, IsDroppedAfterReset) {
    GetParam().request(*this);
    // Taken before reset(), so the later comparison covers both steps: neither reset() nor the
    // late answer may move the lifecycle.
    const SessionLifecycle before = lifecycle.state();
    const auto identityPages = pages->identities.size();
    const auto consentPages = pages->consents.size();
    // Counts are compared instead of expecting empty lists, because some requests have already
    // been through earlier steps. In the Begin row, confirmIdentity() leaves one identity page and
    // one page answer before reset() is called.
    const auto answersToPage = pageAnswers.size();
    coordinator->reset();
    GetParam().answer(*this);

    EXPECT_EQ(lifecycle.state(), before);
    EXPECT_EQ(pageAnswers.size(), answersToPage);
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(authorizations.empty());
    EXPECT_TRUE(keptTokens.empty());
    // No campaign may be written either, which matters most for the Grant row, where a live answer
    // would save one.
    EXPECT_FALSE(repository.value().has_value());
    EXPECT_EQ(pages->identities.size(), identityPages);
    EXPECT_EQ(pages->consents.size(), consentPages);
    EXPECT_EQ(coordinator->current(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StaleAnswerTest,
    testing::Values(
        StaleCase{"Claim",
                  [](IdentityConsentCoordinatorTest& f) {
                      f.coordinator->showIdentity();
                      f.submit("invited@example.com");
                  },
                  [](IdentityConsentCoordinatorTest& f) { f.claims.back().completion(token()); }},
        StaleCase{"ClaimFailure",
                  [](IdentityConsentCoordinatorTest& f) {
                      f.coordinator->showIdentity();
                      f.submit("invited@example.com");
                  },
                  [](IdentityConsentCoordinatorTest& f) {
                      f.claims.back().completion(std::make_exception_ptr(RuntimeError("late")));
                  }},
        StaleCase{"Begin", [](IdentityConsentCoordinatorTest& f) { f.confirmIdentity(); },
                  [](IdentityConsentCoordinatorTest& f) { f.beginCompletions.back()(f.session()); }},
        StaleCase{"Decision",
                  [](IdentityConsentCoordinatorTest& f) { f.openConsent(); },
                  [](IdentityConsentCoordinatorTest& f) {
                      // Both answers a consent page can give are tried. The refusal is the telling
                      // one for the failures check, since without the reset it would be reported
                      // as declined.
                      f.consentPage().onDecision(decision());
                      f.consentPage().onDecision(std::nullopt);
                  }},
        StaleCase{"Grant",
                  [](IdentityConsentCoordinatorTest& f) {
                      f.openConsent();
                      f.consentPage().onDecision(decision());
                  },
                  [](IdentityConsentCoordinatorTest& f) { f.grants.back().completion(authorized()); }}),
    [](const testing::TestParamInfo<StaleCase>& row) { return row.param.name; });

TEST_F(IdentityConsentCoordinatorTest, ResetClosesEveryOpenPage) {
    openConsent();
    ASSERT_TRUE(coordinator->hasConsentPage());
    coordinator->reset();
    // close() must come before destruction, and the record shows both: closed was set by the call,
    // alive was cleared by the destructor.
    EXPECT_TRUE(consentPage().closed);
    EXPECT_FALSE(consentPage().alive);
    EXPECT_FALSE(coordinator->hasConsentPage());

    // The coordinator remains usable after reset(), so a new identity page can be opened and taken
    // away in the same manner.
    coordinator->showIdentity();
    coordinator->reset();
    EXPECT_TRUE(identityPage().closed);
    EXPECT_FALSE(coordinator->hasIdentityPage());
}

TEST_F(IdentityConsentCoordinatorTest, AGrantedDecisionWritesCampaignThenTokenAndAuthorizes) {
    openConsent();
    EXPECT_TRUE(pages->identities[0]->closed) << "the confirmed identity page is taken away";
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::consenting());
    // The consent page is given the masked label from the token, not the address the participant
    // typed.
    EXPECT_EQ(consentPage().identityLabel, "i***@example.com");

    consentPage().onDecision(decision());
    ASSERT_EQ(grants.size(), 1U);
    // Submitting a decision merely asks for a grant. Writing at this point would leave a saved
    // campaign behind if the server then refused.
    EXPECT_FALSE(repository.value().has_value()) << "nothing is written before consent is granted";
    EXPECT_TRUE(keptTokens.empty());

    grants[0].completion(authorized());
    ASSERT_EQ(authorizations.size(), 1U);
    // The entry is workspace because the claim came from the identity page; a claim through
    // claimNext() with a code gives a preparation entry instead.
    EXPECT_EQ(authorizations[0], (AuthorizedCapture{token(), authorized(), fixtureTask(), Entry::workspace()}));
    EXPECT_EQ(coordinator->current(), authorizations[0]);
    ASSERT_TRUE(repository.value().has_value());
    EXPECT_EQ(repository.value()->email, "invited@example.com");
    EXPECT_EQ(repository.value()->lastSeed, 42U);
    EXPECT_EQ(keptTokens, std::vector<CollectionToken>{token()});
    EXPECT_TRUE(campaignSavedBeforeToken);
    EXPECT_TRUE(consentPage().closed);
    EXPECT_FALSE(coordinator->hasConsentPage());
    EXPECT_TRUE(failures.empty());
}

TEST_F(IdentityConsentCoordinatorTest, TwoDecisionsGiveOneGrant) {
    openConsent();
    consentPage().onDecision(decision());
    // The first grant is still unanswered, so a second press must not send another request.
    consentPage().onDecision(decision());
    EXPECT_EQ(grants.size(), 1U);

    grants[0].completion(authorized());
    // The page is closed by now, but its record still holds the handler. This stands for a
    // decision that arrives after authorization, which must be ignored for a different reason than
    // the one above: nothing is in flight any more.
    consentPage().onDecision(decision());
    EXPECT_EQ(grants.size(), 1U) << "an authorization is held";
    EXPECT_EQ(authorizations.size(), 1U);
}

TEST_F(IdentityConsentCoordinatorTest, ALateGrantLeavesTheNewerSubmissionInFlight) {
    openConsent();
    consentPage().onDecision(decision());
    ASSERT_EQ(grants.size(), 1U);

    // The task side claims a card meanwhile, in the same generation.
    lifecycle.apply(LifecycleEvent::showWorkspace());
    // claimNext() expects the lifecycle to be in the claiming state already, so the test applies
    // these events itself, as its caller would.
    lifecycle.apply(LifecycleEvent::claim(SessionCode::s5));
    coordinator->claimNext("invited@example.com", SessionCode::s5);
    // This answers the second claim, and the next line the second begin request, which opens a
    // second consent page. The first grant stays open throughout.
    claims.back().completion(token());
    beginCompletions.back()(session());
    consentPage().onDecision(decision());
    ASSERT_EQ(grants.size(), 2U);

    // The answer belongs to the submission that was replaced. There was no reset in between, so it
    // has to be recognised as belonging to an older submission.
    grants[0].completion(authorized());
    EXPECT_TRUE(authorizations.empty());
    // Probes the in-flight mark. Had the late answer cleared it, this third decision would have
    // produced a third grant.
    consentPage().onDecision(decision());
    EXPECT_EQ(grants.size(), 2U) << "the newer submission is still in flight";

    grants[1].completion(authorized());
    ASSERT_EQ(authorizations.size(), 1U);
    // The entry shows which submission won: the first would have given a workspace entry, the card
    // claim gives preparation for s5.
    EXPECT_EQ(authorizations[0].entry, Entry::preparation(SessionCode::s5));
}

TEST_F(IdentityConsentCoordinatorTest, AnExistingConsentIsRestoredWithoutAConsentPage) {
    CollectionToken withConsent = token();
    // This alone switches the flow from asking for consent to restoring it; the session opened
    // below is the same as in the other tests.
    withConsent.existingConsent = givenConsent();
    confirmIdentity(withConsent);
    beginCompletions.back()(session());

    EXPECT_EQ(restores, 1);
    EXPECT_TRUE(pages->consents.empty());
    EXPECT_TRUE(grants.empty());
    ASSERT_EQ(authorizations.size(), 1U);
    // The token is kept exactly as claimed, with its existing consent still attached.
    EXPECT_EQ(keptTokens, std::vector<CollectionToken>{withConsent});
}

TEST_F(IdentityConsentCoordinatorTest, AReusableDecisionIsGrantedWithoutAConsentPageUnlessAuthorized) {
    // The campaign goes into the store first and becomes visible to the coordinator through
    // load(), which must therefore happen before the session opens.
    store->save(signedInCampaign());
    repository.load();
    confirmIdentity();
    beginCompletions.back()(session());
    EXPECT_TRUE(pages->consents.empty());
    ASSERT_EQ(grants.size(), 1U);
    // The decision sent is the one the repository derives from the saved campaign for this policy,
    // not one built by the test.
    EXPECT_EQ(grants[0].decision, repository.value()->reusableDecision(ControlPlaneFixtures::policy()));
    grants[0].completion(authorized());
    ASSERT_EQ(authorizations.size(), 1U);

    // Another session while this authorization is held does nothing at all.
    lifecycle.apply(LifecycleEvent::showWorkspace());
    // Walks the lifecycle back to identifying one accepted event at a time, so that showIdentity()
    // below is not refused for its state and the held authorization is what gets tested.
    lifecycle.apply(LifecycleEvent::claim(SessionCode::s5));
    lifecycle.apply(LifecycleEvent::requestConsent());
    lifecycle.apply(LifecycleEvent::showIdentity());
    coordinator->showIdentity();
    submit("invited@example.com");
    claims.back().completion(token());
    identityPage().onOutcome(IdentityWindowController::Verified{token(), "invited@example.com"});
    // The saved decision is still reusable, so this session would go straight to a second grant if
    // the held authorization did not stop it. It is ignored quietly, without a failure.
    beginCompletions.back()(session());
    EXPECT_EQ(grants.size(), 1U);
    EXPECT_EQ(authorizations.size(), 1U);
    EXPECT_TRUE(failures.empty());
}

TEST_F(IdentityConsentCoordinatorTest, ClaimNextAuthorizesForThePreparationWithoutTheIdentityPage) {
    // The starting state is prepared by hand, because claimNext() begins from claiming and no
    // identity page is shown to get there.
    lifecycle.apply(LifecycleEvent::showIdentity());
    lifecycle.apply(LifecycleEvent::claim(SessionCode::s5));
    coordinator->claimNext("Invited@Example.com", SessionCode::s5);
    ASSERT_EQ(claims.size(), 1U);
    // The claim carries the address as the caller gave it, while the campaign checked at the end
    // holds it in lower case.
    EXPECT_EQ(claims[0].email, "Invited@Example.com");
    EXPECT_EQ(claims[0].code, SessionCode::s5);
    claims[0].completion(token());
    // There is no profile to confirm on this path, so a successful claim goes directly to
    // consenting instead of back to identifying.
    EXPECT_EQ(lifecycle.state(), SessionLifecycle::consenting());
    beginCompletions.back()(session());
    consentPage().onDecision(decision());
    grants.back().completion(authorized());

    EXPECT_TRUE(pages->identities.empty());
    ASSERT_EQ(authorizations.size(), 1U);
    EXPECT_EQ(authorizations[0].entry, Entry::preparation(SessionCode::s5));
    EXPECT_EQ(repository.value()->email, "invited@example.com");
}

// Every way out through onFailure, with its error and stage.
struct FailureCase {
    std::string name;
    // Drives the fixture until the failure has been reported. It may also make checks of its own
    // about what must not have happened on the way.
    std::function<void(IdentityConsentCoordinatorTest&)> run;
    // Tells whether the reported error is the expected one. Rows use the narrowest predicate they
    // need, from a type test down to a single message.
    std::function<bool(const std::exception_ptr&)> error;
    // The step the failure is attributed to, which can differ for the same error: declining gives
    // identity on one page and consent on the other.
    Stage stage;
};

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class FailureTableTest : public IdentityConsentCoordinatorTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTableTest, LeavesThroughOnFailureWithItsStage) {
    GetParam().run(*this);
    // Exactly one report is required. An assertion that stops the test is used because the next
    // lines read failures[0].
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_TRUE(GetParam().error(failures[0].first));
    EXPECT_EQ(failures[0].second, GetParam().stage);
    EXPECT_TRUE(authorizations.empty());
    EXPECT_EQ(coordinator->current(), std::nullopt);
}

using T = IdentityConsentCoordinatorTest;

// Opens the collection with `opened` for the claimed token `claimed`.
std::function<void(T&)> opening(std::function<void(CollectionToken&, PendingCollectionSession&)> change) {
    // The change function is captured by value, since the returned function runs long after
    // opening() has returned. It edits fresh copies of the token and the session before either is
    // used, so rows cannot affect one another.
    return [change](T& f) {
        CollectionToken claimed = token();
        PendingCollectionSession opened = pending();
        change(claimed, opened);
        f.confirmIdentity(claimed);
        f.beginCompletions.back()(f.session(opened));
    };
}

// Takes whatever type the grant completion takes, so a row can pass either an authorized session
// or an exception through the same path.
std::function<void(T&)> granting(Coordinator::GrantCompletion::argument_type answer) {
    return [answer](T& f) {
        f.openConsent();
        f.consentPage().onDecision(decision());
        f.grants.back().completion(answer);
    };
}

const auto invalidTransition = holds<InvalidLifecycleTransition>;
const auto runtimeError = holds<RuntimeError>;

INSTANTIATE_TEST_SUITE_P(
    Rows, FailureTableTest,
    testing::Values(
        FailureCase{"ShowIdentityRefused",
                    [](T& f) {
                        // From the workspace an identity page may not be shown. The refused
                        // transition must be reported before any page is built.
                        f.lifecycle.apply(LifecycleEvent::showWorkspace());
                        f.coordinator->showIdentity();
                        EXPECT_TRUE(f.pages->identities.empty());
                    },
                    invalidTransition, Stage::session},
        FailureCase{"ClaimRefused",
                    [](T& f) {
                        f.coordinator->showIdentity();
                        // Moves the lifecycle on while the page is still open, so that the
                        // submission arrives in a state that does not allow a claim. The
                        // transition is tried first, so no request goes out.
                        f.lifecycle.apply(LifecycleEvent::requestConsent());
                        f.submit("invited@example.com");
                        EXPECT_TRUE(f.claims.empty());
                    },
                    invalidTransition, Stage::session},
        FailureCase{"ShowClaimedProfileRefused",
                    [](T& f) {
                        f.coordinator->showIdentity();
                        f.submit("invited@example.com");
                        // Here the state changes between the request and its answer. The claim
                        // succeeded, yet the page gets no result because the return to identifying
                        // is refused.
                        f.lifecycle.apply(LifecycleEvent::requestConsent());
                        f.claims.back().completion(token());
                        EXPECT_TRUE(f.pageAnswers.empty());
                    },
                    invalidTransition, Stage::session},
        FailureCase{"RequestConsentRefused",
                    [](T& f) {
                        f.coordinator->showIdentity();
                        f.submit("invited@example.com");
                        f.claims.back().completion(token());
                        f.lifecycle.apply(LifecycleEvent::requestConsent());
                        // Leaves consenting for the workspace, from which consent cannot be
                        // requested, so confirming the profile must not start a session.
                        f.lifecycle.apply(LifecycleEvent::showWorkspace());
                        f.identityPage().onOutcome(IdentityWindowController::Verified{token(), "a@b.c"});
                        EXPECT_TRUE(f.begins.empty());
                    },
                    invalidTransition, Stage::session},
        FailureCase{"IdentityPageClosed",
                    [](T& f) {
                        f.coordinator->showIdentity();
                        // Closing the page counts as declining, but with the identity stage, which
                        // sets it apart from a refusal on the consent page.
                        f.identityPage().onOutcome(IdentityWindowController::Cancelled{});
                    },
                    isDeclined, Stage::identity},
        FailureCase{"ClaimNextFailure",
                    [](T& f) {
                        f.lifecycle.apply(LifecycleEvent::showIdentity());
                        f.lifecycle.apply(LifecycleEvent::claim(SessionCode::s5));
                        f.coordinator->claimNext("invited@example.com", SessionCode::s5);
                        // With no identity page to show the error, it goes to onFailure. Compare a
                        // claim made from the page, whose failure is returned to that page alone.
                        f.claims.back().completion(std::make_exception_ptr(RuntimeError("refused")));
                    },
                    runtimeError, Stage::session},
        FailureCase{"BeginFailure",
                    [](T& f) {
                        f.confirmIdentity();
                        f.beginCompletions.back()(std::make_exception_ptr(RuntimeError("no session")));
                    },
                    runtimeError, Stage::session},
        // A server that hands out no task: nothing of this computer's is
        // in question, so it is no changed task.
        FailureCase{"TaskMissing", opening([](CollectionToken&, PendingCollectionSession& p) { p.task.reset(); }),
                    isTaskAbsent, Stage::session},
        FailureCase{"ClaimWithoutTask", opening([](CollectionToken& c, PendingCollectionSession&) { c.task.reset(); }),
                    isTaskAbsent, Stage::session},
        FailureCase{"NeitherHoldsATask", opening([](CollectionToken& c, PendingCollectionSession& p) {
                        // With both tasks missing the two sides are equal, so a mere comparison
                        // would pass. The absence has to be checked on its own.
                        c.task.reset();
                        p.task.reset();
                    }),
                    isTaskAbsent, Stage::session},
        FailureCase{"TaskDifferent",
                    opening([](CollectionToken&, PendingCollectionSession& p) { p.task->attempt = 2; }),
                    isTaskConflict, Stage::session},
        FailureCase{"CollectionDifferent",
                    opening([](CollectionToken&, PendingCollectionSession& p) { p.collectionID = "col_other"; }),
                    isTaskConflict, Stage::session},
        FailureCase{"SessionCodeUnknown",
                    opening([](CollectionToken& c, PendingCollectionSession& p) {
                        // Both sides get the same value, so the tasks still agree with each other
                        // and the failure comes from the code itself being unknown.
                        c.task->sessionCode = "S9";
                        p.task->sessionCode = "S9";
                    }),
                    isTaskConflict, Stage::session},
        FailureCase{"CardNotInPlan",
                    opening([](CollectionToken& c, PendingCollectionSession& p) {
                        // Changed on both sides for the same reason: the tasks match, so the card
                        // list is what gets refused.
                        c.task->cards = {"S1", "S3"};
                        p.task->cards = {"S1", "S3"};
                    }),
                    isTaskConflict, Stage::session},
        FailureCase{"ValidateClaimError",
                    [](T& f) {
                        // The saved campaign is masked as "o***@example.com" while the token says
                        // "i***@example.com". It must be saved and loaded before the session
                        // opens, or there would be nothing to conflict with.
                        f.store->save(signedInCampaign("o***@example.com"));
                        f.repository.load();
                        f.openConsent();
                        EXPECT_TRUE(f.pages->consents.empty());
                    },
                    holds<CampaignIdentityConflict>, Stage::session},
        FailureCase{"RestoreError",
                    [](T& f) {
                        // Set first, because opening() below runs the whole flow, restore
                        // included, before it returns.
                        f.restoreError = std::make_exception_ptr(ConsentError(ConsentError::NoConsentRecord{}));
                        opening([](CollectionToken& c, PendingCollectionSession&) {
                            c.existingConsent = givenConsent();
                        })(f);
                    },
                    holds<ConsentError>, Stage::session},
        FailureCase{"GateRefusesNewDecision",
                    [](T& f) {
                        // The page's own answer is checked as well: "ack_b" is missing, and the
                        // refusal comes before a grant is requested.
                        f.openConsent();
                        f.consentPage().onDecision(
                            ConsentDecision(true, "keep_1y", {"ack_a"}, "测试 参与者", signaturePicture));
                        EXPECT_TRUE(f.grants.empty());
                    },
                    holds<ConsentError>, Stage::consent},
        FailureCase{"PolicyTooLongToShow",
                    [](T& f) {
                        opening([](CollectionToken&, PendingCollectionSession& p) {
                            // The body is copied, changed and built into a new policy instead of
                            // being edited in place. The purpose is 5 * 1024 * 1024 = 5,242,880
                            // characters long.
                            ConsentPolicy::Body body = p.policy.body;
                            body.purpose = std::string(5 * 1024 * 1024, 'a');
                            p.policy = ConsentPolicy(std::move(body));
                        })(f);
                        EXPECT_TRUE(f.pages->consents.empty()) << "refused before the page is built";
                    },
                    [](const std::exception_ptr& error) {
                        try {
                            std::rethrow_exception(error);
                        } catch (const ConsentError& consent) {
                            // The type alone would also accept other consent errors, such as a
                            // declined one, so the alternative is checked.
                            return std::holds_alternative<ConsentError::PolicyTooLong>(consent.value);
                        } catch (...) {
                            return false;
                        }
                    },
                    Stage::consent},
        FailureCase{"ConsentDeclined",
                    [](T& f) {
                        f.openConsent();
                        f.consentPage().onDecision(std::nullopt);
                    },
                    isDeclined, Stage::consent},
        FailureCase{"GrantFailure", granting(std::make_exception_ptr(RuntimeError("grant refused"))),
                    runtimeError, Stage::consent},
        FailureCase{"AuthorizedCollectionDifferent", granting(authorized("col_other")), isTaskConflict,
                    Stage::persistence},
        FailureCase{"RememberError",
                    [](T& f) {
                        f.lifecycle.apply(LifecycleEvent::showIdentity());
                        f.lifecycle.apply(LifecycleEvent::claim());
                        // An empty address passes the claim, the session and the grant, and first
                        // causes an error when the campaign is to be saved. The token must then
                        // not be kept either, since it comes after the campaign.
                        f.coordinator->claimNext("", std::nullopt);
                        f.claims.back().completion(token());
                        f.beginCompletions.back()(f.session());
                        f.consentPage().onDecision(decision());
                        f.grants.back().completion(authorized());
                        EXPECT_TRUE(f.keptTokens.empty()) << "the first error stops";
                    },
                    [](const std::exception_ptr& error) {
                        try {
                            std::rethrow_exception(error);
                        } catch (const RuntimeError& runtime) {
                            // The text is compared because RuntimeError is used for many failures,
                            // and another one at the same stage would otherwise pass.
                            return std::string(runtime.what()) == "confirmed email unavailable";
                        } catch (...) {
                            return false;
                        }
                    },
                    Stage::persistence},
        FailureCase{"RememberTokenError",
                    [](T& f) {
                        // Must be set before granting() runs the flow. The campaign is written
                        // before the token, so it remains when the token is refused; there is no
                        // rollback.
                        f.tokenRefusal = "token store refused";
                        granting(authorized())(f);
                        EXPECT_TRUE(f.repository.value().has_value()) << "the campaign saved first stays";
                    },
                    runtimeError, Stage::persistence}),
    [](const testing::TestParamInfo<FailureCase>& row) { return row.param.name; });

}  // namespace

namespace {

// The real pages in the participant window: shown by the coordinator and
// taken away again by reset().
TEST(IdentityConsentCoordinatorWindows, ShowsTheIdentityPageInTheHostAndResetTakesItAway) {
    // Qt widgets need an application object before they are created, so this comes before the
    // host.
    guiTestApplication();
    const TestFolder root;
    LifecycleStore lifecycle;
    CampaignRepository repository(root.path, std::make_shared<InMemoryCollectionCampaignStore>());
    const auto host = std::make_shared<ParticipantWindowHost>();
    Coordinator::Dependencies dependencies;
    // The callbacks do nothing, because this test submits no address and looks only at whether the
    // window appears and disappears.
    dependencies.claim = [](const std::string&, const std::optional<SessionCode>&, Coordinator::TokenCompletion) {};
    dependencies.begin = [](const CollectionToken&, Coordinator::ConsentSessionCompletion) {};
    dependencies.rememberToken = [](const CollectionToken&) {};
    // No page factory is passed, so the coordinator uses its default pages, and this time it needs
    // a real host to put them in.
    Coordinator coordinator(lifecycle, repository, 42, std::move(dependencies), host);

    coordinator.showIdentity();
    EXPECT_TRUE(host->window()->isVisible());
    // Searched for by object name through all levels below the window, so the check survives
    // changes of layout but not a renamed card.
    EXPECT_NE(host->window()->findChild<QWidget*>("identity-card"), nullptr);

    coordinator.reset();
    // The host outlives the reset, so its window can still be asked; it is hidden, not destroyed.
    EXPECT_FALSE(host->window()->isVisible());
    EXPECT_FALSE(coordinator.hasIdentityPage());
}

}  // namespace
