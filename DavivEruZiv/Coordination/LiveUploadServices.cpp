/*
 * Turns the upload coordinator's requests into scans of the data root, transfers to the control
 * plane and changes to stored tokens and events. `live` puts options, environment and transports
 * into one shared Context and returns closures over it. A transfer copies the campaign on the
 * calling thread, then goes to uploadOnWorker or deliverOnWorker, which block a worker until done
 * and report failure by throwing. An upload settles which session and token it may use, stores the
 * token, and then lets the runner send the folder. An event leaves its store after a send that did
 * not throw.
 */
#include "DavivEruZiv/Coordination/LiveUploadServices.h"

#include <atomic>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Services/BackgroundWork.h"
#include "DavivEruZiv/Services/CollectionServices.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/ControlPlane/ControlPlaneClient.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/ControlPlane/OnboardingClient.h"
#include "DivorMacCore/Foundation/HostFacts.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/RecoverableCollection.h"
#include "DivorMacCore/Upload/UnreadableUploadRecord.h"
#include "DivorMacCore/Upload/UploadQueue.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/Upload/UploadState.h"

namespace {

using Environment = ProcessEnvironment::Environment;

// What every transfer needs besides its own inputs; copied to the worker.
struct Context {
    // The control plane in here is optional: both worker functions throw before doing anything
    // else when it is absent.
    OnboardingOptions onboarding;
    Environment environment;
    // This is the factory already wrapped by BackgroundWork. Clients built from another one would
    // fall outside its termination.
    std::shared_ptr<const ControlPlaneTransportFactory> transports;

    bool insecureLoopback() const { return ControlPlaneURLPolicy::insecureLoopbackAllowed(environment); }
    // Returns nothing, so a refused address can reach the caller only as an exception, which ends
    // the transfer.
    void checkURL(const std::string& controlPlane) const {
        ControlPlaneURLPolicy::validate(controlPlane, insecureLoopback());
    }
    CollectionServices services() const { return CollectionServices(environment, transports); }
};

// The participant's identity claimed again for this collection, opened anew,
// still waiting for its upload and covered by the consent on record.
AuthorizedCollectionSession recoverByClaim(const Context& context, const std::string& controlPlane,
                                           const CollectionCampaign& campaign, const std::string& collectionID,
                                           const std::shared_ptr<UploadCancellationToken>& cancellation) {
    // Comes before the first request, because the claim already carries the participant's e-mail.
    context.checkURL(controlPlane);
    const OnboardingClient onboarding(controlPlane,
                                      context.transports->make(LiveUploadServices::claimTimeoutSeconds, cancellation));
    // The claim names the wanted collection, but the answer may name another, so the identity is
    // not used until both checks below have passed.
    const OnboardingIdentity identity = onboarding.claim(campaign.email, collectionID, std::nullopt);
    // The folder is not of a collection the server holds for this
    // participant: nothing of it may go up under another one.
    if (identity.collectionID != collectionID) {
        throw UploadRunnerError(UploadRunnerError::SessionIdentityMismatch{
            "session folder " + collectionID +
            " does not belong to a collection of this participant: the recovery claim for it was answered with "
            "collection " + identity.collectionID});
    }
    // Past this check existingConsent holds a value, which the dereference in the returned session
    // relies on.
    if (!identity.existingConsent) {
        throw UploadRunnerError(UploadRunnerError::SessionIdentityMismatch{
            "session folder " + collectionID + " does not belong to a consented collection: the recovery claim for "
            "it was answered without a consent on record"});
    }
    // Saved before the collection is opened, so the new token stays stored even when the status
    // check below refuses the upload.
    const CollectionToken claimed = identity.token();
    CollectionTokenStore::resolve(context.environment)->save(claimed);
    const CollectionAuthorization authorization =
        context.services().authorizeCollection(claimed, controlPlane, cancellation);
    // A reference into `authorization`, valid only as long as that local lives.
    const PendingCollectionSession& pending = authorization.pending;
    // A status with no matching UploadState gives an empty optional and is refused like a known
    // state that does not allow recovery.
    const std::optional<UploadState> state = uploadStateFromRawValue(pending.status);
    // The ID is compared a second time because `pending` comes from the authorization, not from
    // the claim checked above.
    if (pending.collectionID != collectionID || !state || !allowsUploadRecovery(*state)) {
        throw RuntimeError("saved collection is no longer waiting for upload");
    }
    // Sets the consent found by the claim against the policy the collection has now. The returned
    // session carries this same pair.
    ConsentGate::authorizeUpload(identity.existingConsent, pending.policy);
    return AuthorizedCollectionSession(pending.collectionID, pending.gazeProfileID, pending.objectPrefix,
                                       pending.policy, *identity.existingConsent, claimed.token);
}

// Runs one upload from identity to outcome. Each source of a session is tried only when the one
// before it gave none, and the token is stored before the runner starts, so a later attempt can go
// on from the folder's record without a new claim.
UploadOutcome uploadOnWorker(const Context& context, const QueuedCollection& collection,
                             const std::shared_ptr<UploadCancellationToken>& cancellation,
                             const std::optional<CollectionCampaign>& campaign,
                             const std::optional<AuthorizedCollectionSession>& current,
                             const UploadRunner::LogLine& log) {
    // The campaign is required even when `current` fits, because its masked label is written into
    // the saved token further down.
    if (!context.onboarding.controlPlane || !campaign) throw RuntimeError("upload identity is unavailable");
    const std::string& controlPlane = *context.onboarding.controlPlane;
    const std::string& id = collection.collectionID;

    std::optional<AuthorizedCollectionSession> session;
    // A session authorized for another collection is passed over: with `current` for A and a
    // queued folder of B, the upload of B goes on to the folder's record.
    if (current && current->collectionID == id) {
        session = current;
    } else {
        std::optional<PersistedUploadState> record;
        try {
            // One set aside counts as none: the collection is claimed again
            // and the runner starts the upload over.
            record = UnreadableUploadRecord::readOrSetAside(collection.directory, [](const std::string& line) {
                Log::app(line + ", claiming the collection again");
            });
        } catch (const FileReadError& error) {
            // It may read at the next attempt, and then goes on where it stopped.
            throw UploadRunnerError(UploadRunnerError::RecordUnreadableNow{error.what()});
        }
        // A record naming another collection is ignored, not treated as an error, and the claim
        // below then decides whether the folder belongs to this participant.
        if (record && record->collectionID == id) {
            std::optional<CollectionToken> stored;
            try {
                // A store that cannot be read leaves `stored` empty and so leads to a claim.
                // Letting the exception out would end an upload that a new token can still carry.
                stored = CollectionTokenStore::resolve(id, context.environment)->load();
            } catch (const std::exception& error) {
                Log::app("saved collection credential unavailable; reissuing: " + Log::escaped(error.what()));
            }
            // The stored token must name the same collection as the record, or one collection's
            // upload would go up under another's credential.
            if (stored && stored->collectionID == id) session = record->authorizedSession(stored->token);
        }
        // Reached with no record, a record of another collection, or a token that is missing,
        // unreadable or for another collection. An unreadable file does not get here, since it has
        // already thrown.
        if (!session) session = recoverByClaim(context, controlPlane, *campaign, id, cancellation);
    }

    // A session without a token stores nothing, and the client below is then built without one.
    // The masked label kept here is what deliverOnWorker later compares with the signed-in
    // participant before it reissues a token.
    if (session->collectionToken) {
        CollectionTokenStore::resolve(session->collectionID, context.environment)
            ->save(CollectionToken{*session->collectionToken, session->collectionID, campaign->maskedLabel,
                                   std::nullopt, std::nullopt, std::nullopt});
    }
    // Settling the identity may have taken several requests, so a cancellation that came meanwhile
    // is honoured before the folder is prepared or a runner is built.
    if (cancellation->isCancelled()) throw UploadRunnerError(UploadRunnerError::Cancelled{});
    // Folders from this source need preparing before the runner opens them. It waits until the
    // identity is settled, so a folder that fails the claim is left as it was.
    if (collection.source == QueuedCollectionSource::legacyRecovery) {
        RecoverableCollectionPreparer::prepare(RecoverableCollection{collection.directory, id});
    }

    // The check inside recoverByClaim does not cover the sessions taken from `current` or from the
    // record, so the address is checked here for all three.
    context.checkURL(controlPlane);
    auto client = std::make_shared<const ControlPlaneClient>(
        controlPlane, context.transports->make(LiveUploadServices::transferTimeoutSeconds, cancellation),
        session->collectionToken, context.insecureLoopback());
    UploadRunner::Options options;
    // The configured part size wins when there is one; otherwise the default shared with
    // CollectionServices applies.
    options.partSizeBytes = context.onboarding.partSizeBytes.value_or(CollectionServices::defaultPartSizeBytes);
    options.pollAttempts = CollectionServices::statusPollAttempts;
    options.pollIntervalSeconds = CollectionServices::statusPollIntervalSeconds;
    // The same token went into the transport above, so one cancellation reaches both a request
    // under way and the runner's own steps.
    options.cancellation = cancellation;
    UploadRunner runner(collection.directory, *session, std::move(client),
                        CollectorBuildInfo::resolve(context.environment, CollectorBuildInfo::buildSettings()),
                        HostFacts::currentMachine(), options, log);
    // Blocks this worker until the upload has an outcome. An exception from the runner leaves
    // uploadOnWorker as it is.
    return runner.run();
}

// Builds a client for each send because the token is fixed when the client is made; a retry with a
// reissued token therefore needs a new one. It passes no cancellation token, as an event has none
// of its own.
void sendEvent(const Context& context, const std::string& controlPlane, const CollectionToken& token,
               const CollectionClientEvent& event) {
    context.checkURL(controlPlane);
    const ControlPlaneClient client(controlPlane,
                                    context.transports->make(LiveUploadServices::transferTimeoutSeconds, nullptr),
                                    token.token, context.insecureLoopback());
    client.reportClientEvent(event);
}

// True for a rejection with status 401 alone. A rejection with 403, or an error of another kind,
// for which get_if gives null, is false and is not retried.
bool isUnauthorized(const ControlPlaneError& error) {
    const auto* refused = std::get_if<ControlPlaneError::Rejected>(&error.value);
    return refused && refused->status == 401;
}

// Returning normally means the event was sent and removed. Every exception leaves before the
// removal, so the event stays stored for another delivery.
void deliverOnWorker(const Context& context, const CollectionClientEventStore& store,
                     const std::optional<CollectionCampaign>& campaign, const CollectionClientEvent& event) {
    if (!context.onboarding.controlPlane) throw RuntimeError("event control plane is unavailable");
    const std::string& controlPlane = *context.onboarding.controlPlane;

    // An exception from this load ends the delivery, unlike in uploadOnWorker, where it leads to a
    // new token.
    std::optional<CollectionToken> token =
        CollectionTokenStore::resolve(event.collectionID, context.environment)->load();
    // A token of another collection counts as missing, so that it can be reissued below instead of
    // being sent with this event.
    if (token && token->collectionID != event.collectionID) token.reset();
    if (!token && campaign) {
        token = context.services().reissueCollectionToken(campaign->email, event.collectionID, controlPlane);
    }
    // Reached without a token when none was stored and nobody is signed in, as a reissue needs the
    // campaign's e-mail.
    if (!token) throw RuntimeError("collection event credential unavailable");

    try {
        sendEvent(context, controlPlane, *token, event);
    } catch (const ControlPlaneError& error) {
        // A refused token is reissued once, and only for the participant who is signed in.
        if (!isUnauthorized(error) || !campaign || campaign->maskedLabel != token->maskedLabel) throw;
        // This second try runs inside the handler, so a further 401 is thrown to the caller: two
        // refusals mean two sends and no third.
        const CollectionToken reissued =
            context.services().reissueCollectionToken(campaign->email, event.collectionID, controlPlane);
        sendEvent(context, controlPlane, reissued, event);
    }
    // Removed only once the server has it: an event is never lost.
    store.remove(event.eventID);
}

}  // namespace

namespace LiveUploadServices {

UploadCoordinator::Dependencies live(const OnboardingOptions& onboarding, CampaignRepository& repository,
                                     Authorization authorization,
                                     std::shared_ptr<BackgroundWork::Termination> termination,
                                     ProcessEnvironment::Environment environment,
                                     std::shared_ptr<const ControlPlaneTransportFactory> transports) {
    // Shared by the closures, so it goes with the coordinator that holds them.
    const auto work = std::make_shared<BackgroundWork>(std::move(termination));
    // Constant and shared, so workers read it without a lock while the GUI thread uses the same
    // object.
    const auto context = std::make_shared<const Context>(
        Context{onboarding, std::move(environment), work->transports(std::move(transports))});
    // The data root is read once here for events, while `scan` asks the repository for it at each
    // call.
    const auto events = std::make_shared<const CollectionClientEventStore>(repository.dataRoot());
    CampaignRepository* const campaigns = &repository;

    UploadCoordinator::Dependencies made;
    // No campaign gives nullopt, which the caller can tell from a snapshot that holds no
    // collections.
    made.scan = [campaigns]() -> std::optional<UploadQueueSnapshot> {
        if (!campaigns->value()) return std::nullopt;
        return UploadQueueScanner::snapshot(campaigns->dataRoot(), *campaigns->value());
    };
    made.upload = [context, campaigns, authorization, work](
                      const QueuedCollection& collection, std::shared_ptr<UploadCancellationToken> cancellation,
                      std::function<void()> progress, std::function<void(UploadCoordinator::UploadResult)> completion) {
        // Termination stops the runner between its steps too, not only in a request.
        if (cancellation) work->termination()->link(cancellation);
        // Taken before the worker starts, so a campaign changed or signed out during the upload
        // does not alter the one under way.
        std::optional<CollectionCampaign> campaign = campaigns->value();
        std::optional<AuthorizedCollectionSession> current = authorization ? authorization() : std::nullopt;
        // The worker is given this poster, not `work`, so the upload's own closure does not keep
        // the BackgroundWork alive.
        const BackgroundWork::Post post = work->poster();
        // At most one progress waits for the GUI thread: it reads the upload
        // as it then stands, so a line that finds one waiting adds nothing.
        // An upload of thousands of small parts would otherwise queue an
        // event a part, and a quit would wait behind all of them.
        const auto progressWaiting = std::make_shared<std::atomic_bool>(false);
        work->run<UploadOutcome>(
            "divor-upload",
            [context, collection, cancellation, campaign = std::move(campaign), current = std::move(current),
             progress = std::move(progress), post, progressWaiting] {
                const UploadRunner::LogLine log = [post, progress, progressWaiting](const std::string& line) {
                    Log::app("background upload: " + line);
                    // exchange returns the old value. Of three quick lines the first gets false
                    // and posts, the next two get true and return; once the posted call has
                    // cleared the flag, a fourth line posts again.
                    if (progressWaiting->exchange(true)) return;
                    post([progress, progressWaiting] {
                        // Cleared before progress reads the upload. In the other order, a line
                        // arriving between the read and the clearing would find the flag set and
                        // its change would go unshown.
                        progressWaiting->store(false);
                        progress();
                    });
                };
                return uploadOnWorker(*context, collection, cancellation, campaign, current, log);
            },
            std::move(completion));
    };
    made.pendingEvents = [events] { return events->pendingEvents(); };
    made.deliverEvent = [context, campaigns, events, work](
                            const CollectionClientEvent& event,
                            std::function<void(UploadCoordinator::DeliveryResult)> completion) {
        std::optional<CollectionCampaign> campaign = campaigns->value();
        work->run<std::monostate>(
            "divor-event",
            [context, events, campaign = std::move(campaign), event] {
                deliverOnWorker(*context, *events, campaign, event);
                return std::monostate{};
            },
            [completion = std::move(completion)](BackgroundWork::Answer<std::monostate> answer) {
                // An answer holding monostate gives a null pointer here, so the completion
                // receives nullptr for success and the worker's exception for failure.
                const auto* error = std::get_if<std::exception_ptr>(&answer);
                completion(error ? *error : nullptr);
            });
    };
    made.recordUploaded = [campaigns](const std::string& collectionID) { campaigns->recordUploaded(collectionID); };
    made.forgetCredential = [context](const std::string& collectionID) {
        try {
            // Inside the try because resolving the store may throw as well as clearing it.
            CollectionTokenStore::resolve(collectionID, context->environment)->clear();
        } catch (...) {
            // Forgetting is best effort: a token left behind is refused by the server anyway.
        }
    };
    return made;
}

UploadCoordinator::Dependencies live(const OnboardingOptions& onboarding, CampaignRepository& repository,
                                     Authorization authorization, ProcessEnvironment::Environment environment,
                                     std::shared_ptr<const ControlPlaneTransportFactory> transports) {
    return live(onboarding, repository, std::move(authorization), std::make_shared<BackgroundWork::Termination>(),
                std::move(environment), std::move(transports));
}

UploadCoordinator::Dependencies live(const OnboardingOptions& onboarding, CampaignRepository& repository,
                                     Authorization authorization) {
    // The environment is taken when `live` is called, so later transfers all use that one.
    return live(onboarding, repository, std::move(authorization), ProcessEnvironment::current(),
                std::make_shared<URLSessionTransportFactory>());
}

}  // namespace LiveUploadServices
