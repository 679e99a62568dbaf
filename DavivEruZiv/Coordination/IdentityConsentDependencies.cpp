// The identity-and-consent coordinator's production dependencies: the
// control plane's claim, collection session and consent grant, each blocking
// a worker thread with its own copies and answering on the GUI thread
// through background work that dies with the coordinator's dependencies; the
// restore of an existing consent (no network) and the keeping of the token
// on the calling thread.
#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/Services/BackgroundWork.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"

namespace {

using Coordinator = IdentityConsentCoordinator;

Coordinator::Dependencies make(const std::string& controlPlane, std::shared_ptr<CollectionTokenStoring> tokenStore,
                               const CollectionServices& services, const std::shared_ptr<BackgroundWork>& work) {
    const std::weak_ptr<BackgroundWork> weakWork = work;
    Coordinator::Dependencies dependencies;

    dependencies.claim = [work, services, controlPlane](const std::string& email,
                                                        const std::optional<SessionCode>& code,
                                                        Coordinator::TokenCompletion completion) {
        work->run<CollectionToken>(
            "divor-claim",
            [services, controlPlane, email, code] {
                return services.claim(email, controlPlane, std::nullopt, code).token();
            },
            std::move(completion));
    };

    dependencies.begin = [work, weakWork, services, controlPlane](const CollectionToken& token,
                                                                  Coordinator::ConsentSessionCompletion completion) {
        work->run<Coordinator::ConsentSession>(
            "divor-session",
            [services, controlPlane, token, weakWork] {
                const auto authorization = std::make_shared<const CollectionAuthorization>(
                    services.authorizeCollection(token, controlPlane, nullptr));
                auto restore = [authorization](const ConsentReference& consent) {
                    return authorization->coordinator.restoreExistingConsent(authorization->pending, consent);
                };
                // Weakly: a session kept by a page must not keep the work of
                // a coordinator that is gone; its grant then never answers.
                auto grant = [authorization, weakWork](const ConsentDecision& decision,
                                                       Coordinator::GrantCompletion grantCompletion) {
                    const auto owner = weakWork.lock();
                    if (!owner) return;
                    owner->run<AuthorizedCollectionSession>(
                        "divor-consent",
                        [authorization, decision] {
                            return authorization->coordinator.grantConsent(authorization->pending, decision);
                        },
                        std::move(grantCompletion));
                };
                return Coordinator::ConsentSession{authorization->pending, std::move(restore), std::move(grant)};
            },
            std::move(completion));
    };

    dependencies.rememberToken = [tokenStore, services](const CollectionToken& token) {
        tokenStore->save(token);
        services.tokenStore(token.collectionID)->save(token);
    };
    return dependencies;
}

}  // namespace

Coordinator::Dependencies Coordinator::Dependencies::live(
    std::string controlPlane, std::shared_ptr<CollectionTokenStoring> tokenStore,
    std::shared_ptr<BackgroundWork::Termination> termination, CollectionServices::Environment environment,
    std::shared_ptr<const ControlPlaneTransportFactory> transports) {
    const auto work = std::make_shared<BackgroundWork>(std::move(termination));
    const CollectionServices services(std::move(environment), work->transports(std::move(transports)));
    return make(controlPlane, std::move(tokenStore), services, work);
}

Coordinator::Dependencies Coordinator::Dependencies::live(std::string controlPlane,
                                                          std::shared_ptr<CollectionTokenStoring> tokenStore,
                                                          CollectionServices services) {
    return make(controlPlane, std::move(tokenStore), services, std::make_shared<BackgroundWork>());
}
