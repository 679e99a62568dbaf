/*
 * Opens a collection and turns it into an authorized session, with consent either newly submitted
 * or already held. Both consent paths pass the reference through the same gate before the session
 * is built. Nothing is stored here between steps, so the pending session passed in must be the one
 * `begin` returned.
 */
#include "DivorMacCore/ControlPlane/CollectionSessionCoordinator.h"

#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Upload/UploadState.h"

namespace {

AuthorizedCollectionSession authorized(const PendingCollectionSession& pending, const ConsentReference& consent,
                                       const std::optional<std::string>& token) {
    return AuthorizedCollectionSession(pending.collectionID, pending.gazeProfileID, pending.objectPrefix,
                                       pending.policy, consent, token);
}

}  // namespace

CollectionSessionCoordinator::CollectionSessionCoordinator(ControlPlaneClient client_, CollectorBuildInfo collector_,
                                                           Clock now_)
    : client(std::move(client_)), collector(std::move(collector_)), now(std::move(now_)) {}

PendingCollectionSession CollectionSessionCoordinator::begin() const {
    PendingCollectionSession pending = client.createSession(collector);
    // Checked before the prefix, so a session that fails both reports the policy error.
    ConsentGate::verifyPolicyIntegrity(pending.policy);
    // A value here means failure: it is the text describing the mismatch.
    if (auto mismatch =
            CollectionSessionIdentity::objectPrefixMismatch(pending.collectionID, pending.objectPrefix, pending.task)) {
        throw ControlPlaneError(ControlPlaneError::MalformedResponse{std::move(*mismatch)});
    }
    return pending;
}

AuthorizedCollectionSession CollectionSessionCoordinator::grantConsent(const PendingCollectionSession& pending,
                                                                       const ConsentDecision& decision) const {
    ConsentGate::requireAcceptance(decision, pending.policy);
    // Taken before the request, so the recorded time doesn't include the wait for the server.
    const std::string acceptedAt = DateText::iso8601(now());
    const ConsentReference reference = client.submitConsent(pending.collectionID, pending.policy, decision, acceptedAt);
    // The server's reference is checked against the policy too; the local acceptance alone doesn't
    // produce a session.
    ConsentGate::authorizeUpload(reference, pending.policy);
    return authorized(pending, reference, client.collectionToken());
}

AuthorizedCollectionSession CollectionSessionCoordinator::restoreExistingConsent(
    const PendingCollectionSession& pending, const ConsentReference& consent) const {
    // Unknown status text gives no state and is refused just like a known state that doesn't allow
    // recovery.
    const auto state = uploadStateFromRawValue(pending.status);
    if (!state || !allowsUploadRecovery(*state)) {
        throw ControlPlaneError(ControlPlaneError::MalformedResponse{
            "existing consent was returned for collection status " + pending.status});
    }
    ConsentGate::authorizeUpload(consent, pending.policy);
    return authorized(pending, consent, client.collectionToken());
}
