// The identity-and-consent coordinator's production dependencies: the
// control plane's claim, collection session and consent grant, each blocking
// a worker thread with its own copies and answering on the GUI thread
// through a runner that dies with the coordinator's dependencies; the
// restore of an existing consent (no network) and the keeping of the token
// on the calling thread.
#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/Services/BlockingCallRunner.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"

using Coordinator = IdentityConsentCoordinator;

Coordinator::Dependencies Coordinator::Dependencies::live(std::string controlPlane,
                                                          std::shared_ptr<CollectionTokenStoring> tokenStore,
                                                          CollectionServices services) {
    const auto runner = std::make_shared<BlockingCallRunner>();
    const std::weak_ptr<BlockingCallRunner> weakRunner = runner;
    Dependencies dependencies;

    dependencies.claim = [runner, services, controlPlane](const std::string& email,
                                                          const std::optional<SessionCode>& code,
                                                          TokenCompletion completion) {
        runner->run<CollectionToken>(
            "divor-claim",
            [services, controlPlane, email, code] {
                return services.claim(email, controlPlane, std::nullopt, code).token();
            },
            std::move(completion));
    };

    dependencies.begin = [runner, weakRunner, services, controlPlane](const CollectionToken& token,
                                                                      ConsentSessionCompletion completion) {
        runner->run<ConsentSession>(
            "divor-session",
            [services, controlPlane, token, weakRunner] {
                const auto authorization = std::make_shared<const CollectionAuthorization>(
                    services.authorizeCollection(token, controlPlane, nullptr));
                auto restore = [authorization](const ConsentReference& consent) {
                    return authorization->coordinator.restoreExistingConsent(authorization->pending, consent);
                };
                // Weakly: a session kept by a page must not keep the runner
                // of a coordinator that is gone; its grant then never answers.
                auto grant = [authorization, weakRunner](const ConsentDecision& decision,
                                                         GrantCompletion grantCompletion) {
                    const auto owner = weakRunner.lock();
                    if (!owner) return;
                    owner->run<AuthorizedCollectionSession>(
                        "divor-consent",
                        [authorization, decision] {
                            return authorization->coordinator.grantConsent(authorization->pending, decision);
                        },
                        std::move(grantCompletion));
                };
                return ConsentSession{authorization->pending, std::move(restore), std::move(grant)};
            },
            std::move(completion));
    };

    dependencies.rememberToken = [tokenStore, services](const CollectionToken& token) {
        tokenStore->save(token);
        services.tokenStore(token.collectionID)->save(token);
    };
    return dependencies;
}
