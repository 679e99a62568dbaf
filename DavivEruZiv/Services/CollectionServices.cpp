/*
 * Carries out claims, consent and uploads against the control plane on the calling thread. A fresh
 * headless upload goes from the stored token through authorizeCollection and grantConsent into
 * runUpload; a resumed one takes its authorization from the folder's upload record and joins at
 * the same runUpload. Token stores and development switches are resolved from the environment
 * captured at construction. The object itself keeps nothing between calls: what has to last lives
 * in the token stores and the session folders.
 */
#include "DavivEruZiv/Services/CollectionServices.h"

#include <algorithm>
#include <climits>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/ControlPlane/OnboardingClient.h"
#include "DivorMacCore/Foundation/HostFacts.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UnreadableUploadRecord.h"
#include "DivorMacCore/Upload/UploadRunner.h"

namespace {

// Compared as exact text in completionLines, where any other status reads as an upload that has
// not finished.
const std::string trainingReadyStatus = "training_ready";

// The folder's own name, whether or not the path was written with a trailing
// separator.
std::string folderName(const std::filesystem::path& directory) {
    // A trailing separator survives normalization as an empty last element, so "/data/c1/" has an
    // empty filename until parent_path() drops it and leaves "c1". The has_relative_path() test
    // ends the loop at a bare root, whose parent is itself.
    std::filesystem::path normal = directory.lexically_normal();
    while (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal.filename().string();
}

// One of the three flags is enough, and a policy without a signature section needs none.
// uploadExistingSession uses the answer to stop before it gives consent that a person has to sign.
bool requiresInteractiveSignature(const ConsentPolicy& policy) {
    const auto& signature = policy.signature();
    return signature && (signature->required || signature->legalNameRequired || signature->drawnSignatureRequired);
}

}  // namespace

CollectionServices::CollectionServices(Environment environment,
                                       std::shared_ptr<const ControlPlaneTransportFactory> transportsValue,
                                       Clock nowValue)
    : environment_(std::move(environment)), transports(std::move(transportsValue)), now(std::move(nowValue)) {}

CollectionServices CollectionServices::live() {
    return CollectionServices(ProcessEnvironment::current(), std::make_shared<URLSessionTransportFactory>());
}

CollectorBuildInfo CollectionServices::collectorBuildInfo() { return CollectorBuildInfo::current(); }

std::unique_ptr<CollectionTokenStoring> CollectionServices::tokenStore() const {
    return CollectionTokenStore::resolve(environment_);
}

std::unique_ptr<CollectionTokenStoring> CollectionServices::tokenStore(const std::string& collectionID) const {
    return CollectionTokenStore::resolve(collectionID, environment_);
}

void CollectionServices::setAsideUnreadableTokens(const LogLine& log) const {
    CollectionTokenStore::setAsideUnreadable(environment_, log);
}

// checkURL and the clients built here both take their answer from this method, so an address
// accepted by the check meets the same rule in the client.
bool CollectionServices::allowsInsecureLoopback() const {
    return ControlPlaneURLPolicy::insecureLoopbackAllowed(environment_);
}

void CollectionServices::checkURL(const std::string& controlPlane) const {
    ControlPlaneURLPolicy::validate(controlPlane, allowsInsecureLoopback());
}

OnboardingIdentity CollectionServices::claim(const std::string& email, const std::string& controlPlane,
                                             const std::optional<std::string>& resumeCollectionID,
                                             const std::optional<SessionCode>& requestedSessionCode) const {
    checkURL(controlPlane);
    // A claim gets the shorter 10-second timeout and no cancellation token, so a caller cannot
    // cancel it through this method.
    const OnboardingClient client(controlPlane, transports->make(claimTimeoutSeconds, nullptr));
    return client.claim(email, resumeCollectionID, requestedSessionCode);
}

// The client is moved into the coordinator, and the coordinator is returned beside the pending
// session, so the later grantConsent call goes out with the same bearer token and transport. The
// cancellation token given here therefore also stays with that transport after this method
// returns.
CollectionAuthorization CollectionServices::authorizeCollection(
    const CollectionToken& token, const std::string& controlPlane,
    std::shared_ptr<UploadCancellationToken> cancellation) const {
    checkURL(controlPlane);
    ControlPlaneClient client(controlPlane, transports->make(sessionTimeoutSeconds, std::move(cancellation)),
                              token.token, allowsInsecureLoopback());
    CollectionSessionCoordinator coordinator(
        std::move(client), CollectorBuildInfo::resolve(environment_, CollectorBuildInfo::buildSettings()), now);
    // The session's task arrives only with this answer, so the comparison has to follow it. A
    // mismatch throws after the collection was opened but before a caller can give consent.
    PendingCollectionSession pending = coordinator.begin();
    // A collection must belong to the very task the participant was handed.
    if (token.task != pending.task) {
        throw ControlPlaneError(
            ControlPlaneError::MalformedResponse{"claim task and collection-session task do not match exactly"});
    }
    return CollectionAuthorization{std::move(coordinator), std::move(pending)};
}

CollectionToken CollectionServices::reissueCollectionToken(const std::string& email, const std::string& collectionID,
                                                           const std::string& controlPlane) const {
    const OnboardingIdentity identity = claim(email, controlPlane, collectionID);
    // This has to stay ahead of the save: the store is chosen by the requested collectionID, and
    // would otherwise end up holding the token of a different collection.
    if (identity.collectionID != collectionID) {
        throw RuntimeError("event recovery claim returned another collection");
    }
    CollectionToken token = identity.token();
    // The token is returned only once it is stored; when save throws, the caller gets the error
    // and no token, although the claim itself succeeded.
    tokenStore(collectionID)->save(token);
    return token;
}

// The order matters: a missing address option, a missing token, a wrong folder name and missing
// consent are all refused before authorizeCollection, the first step here that opens anything on
// the server.
UploadOutcome CollectionServices::uploadExistingSession(const std::filesystem::path& directory,
                                                        const OnboardingOptions& options, const LogLine& log) const {
    if (!options.controlPlane) throw RuntimeError("--control-plane is required to upload");
    const std::string& controlPlane = *options.controlPlane;
    const auto store = tokenStore();

    if (options.resumeOnly) {
        std::optional<PersistedUploadState> state;
        // Catches the line written when an unreadable record is set aside, so that the error below
        // can add it after "; " and explain why no record is left. It stays empty when no such
        // line was written.
        std::string setAside;
        try {
            state = UnreadableUploadRecord::readOrSetAside(directory,
                                                           [&setAside](const std::string& line) { setAside = "; " + line; });
        } catch (const FileReadError& error) {
            // A failed read gets its own error instead of falling into the missing-record case
            // below, so a caller can tell a record that cannot be read now from one that is not
            // there.
            throw UploadRunnerError(UploadRunnerError::RecordUnreadableNow{error.what()});
        }
        if (!state) {
            throw RuntimeError("--resume-only needs an existing " + PersistedUploadState::fileName + " in " +
                               directory.string() + setAside);
        }
        // The folder's name is not compared on this path; resume() checks the collection named by
        // the record against the stored token instead.
        return resume(ResumableSession(directory, std::move(*state)), controlPlane, *store, options, log);
    }

    const auto token = store->load();
    if (!token) {
        throw RuntimeError("no collection token in " + store->describesLocation() +
                           "; claim the invited email first");
    }
    // The match is exact: with a token for "c1", the folder "/data/c1/" passes and "/data/c2" is
    // refused, which keeps one collection's recording from being sent under another's identity.
    const std::string name = folderName(directory);
    if (name != token->collectionID) {
        throw RuntimeError("session directory " + name + " does not match collection " + token->collectionID +
                           "; one collection has exactly one id");
    }
    // Opening a collection again withdraws the consent the server holds for
    // it, which would strand a partly uploaded collection: without consent to
    // give, nothing is sent at all.
    if (!options.acceptConsentNonInteractively) throw ConsentError(ConsentError::Declined{});

    const CollectionAuthorization authorization = authorizeCollection(*token, controlPlane, nullptr);
    const PendingCollectionSession& pending = authorization.pending;
    log("collection " + pending.collectionID + " opened, status=" + Log::escaped(pending.status));
    log("policy " + Log::escaped(pending.policy.version()) + " sha256=" + Log::escaped(pending.policy.hash));
    // The policy is known only once the collection is open, so this check cannot come earlier. It
    // must come before grantConsent, or consent would be recorded without the name and drawing the
    // policy asks for.
    if (requiresInteractiveSignature(pending.policy)) {
        throw RuntimeError("consent policy " + pending.policy.version() + " requires an interactive name and " +
                           "drawn signature; open the collection App instead of --upload-session");
    }

    // Every acknowledgement the policy requires is accepted by its id, on the strength of the
    // acceptConsentNonInteractively option checked above. The retention choice is the caller's if
    // given, otherwise the policy's default.
    std::vector<std::string> acknowledged;
    for (const auto& point : pending.policy.requiredAcknowledgements()) acknowledged.push_back(point.id);
    const std::string retention = options.retentionOptionID.value_or(pending.policy.retentionDefaultID());
    const ConsentDecision decision(true, retention, acknowledged, "", "");
    // runUpload needs the authorized session this returns, so no part of the folder is sent unless
    // consent was recorded first.
    const AuthorizedCollectionSession authorized = authorization.coordinator.grantConsent(pending, decision);
    log("consent recorded: " + Log::escaped(authorized.consent.consentRecordID) +
        " (retention=" + Log::escaped(retention) + ")");

    return runUpload(directory, authorized, controlPlane, options, log);
}

UploadOutcome CollectionServices::resume(const ResumableSession& session, const std::string& controlPlane,
                                         CollectionTokenStoring& store, const OnboardingOptions& options,
                                         const LogLine& log) const {
    const auto token = store.load();
    // Only a token of another collection is refused. With no token at all the resume goes on, and
    // authorizedSession is handed nullopt to work from the record.
    if (token && token->collectionID != session.collectionID()) {
        throw RuntimeError("stored token belongs to " + token->collectionID + "; resuming " +
                           session.collectionID() + " with it anyway " +
                           "is not allowed \u2014 the server would refuse it");
    }
    const AuthorizedCollectionSession authorized =
        session.state.authorizedSession(token ? std::optional<std::string>(token->token) : std::nullopt);
    log("resuming collection " + authorized.collectionID + " with consent " +
        Log::escaped(authorized.consent.consentRecordID));
    log("progress before this run: " + session.progressDescription());
    return runUpload(session.directory, authorized, controlPlane, options, log);
}

UploadOutcome CollectionServices::runUpload(const std::filesystem::path& directory,
                                            const AuthorizedCollectionSession& authorized,
                                            const std::string& controlPlane, const OnboardingOptions& options,
                                            const LogLine& log) const {
    checkURL(controlPlane);
    // The runner shares ownership of this client. The same cancellation token goes to the client's
    // transport and to the runner's options, so both the requests and the runner are given it.
    auto client = std::make_shared<const ControlPlaneClient>(
        controlPlane, transports->make(sessionTimeoutSeconds, options.cancellation), authorized.collectionToken,
        allowsInsecureLoopback());
    UploadRunner::Options runnerOptions;
    runnerOptions.partSizeBytes = options.partSizeBytes.value_or(defaultPartSizeBytes);
    // 40 attempts at half-second intervals come to about 20 seconds of waiting, not counting the
    // time the requests take.
    runnerOptions.pollAttempts = statusPollAttempts;
    runnerOptions.pollIntervalSeconds = statusPollIntervalSeconds;
    runnerOptions.cancellation = options.cancellation;
    // The limit is applied in 64 bits before the cast: 3000000000 becomes 2147483647 instead of
    // being narrowed to some other value. Without the option the runner keeps its own default.
    if (options.failAfterParts) {
        // No folder has more parts than an int counts; larger drills never stop.
        runnerOptions.failAfterConfirmedParts =
            static_cast<int>(std::min<std::int64_t>(*options.failAfterParts, INT_MAX));
    }
    UploadRunner runner(directory, authorized, std::move(client),
                        CollectorBuildInfo::resolve(environment_, CollectorBuildInfo::buildSettings()),
                        HostFacts::currentMachine(), runnerOptions, log, now);
    return runner.run();
}

// Status and issues are judged separately: a training-ready outcome with two issues gives the
// uploaded line followed by a summary for 2, while an outcome without issues gives a single line.
std::vector<std::string> CollectionServices::completionLines(const UploadOutcome& outcome) {
    std::vector<std::string> lines;
    if (outcome.serverStatus == trainingReadyStatus) {
        lines.push_back(Copy::pick("本组数据已上传。", "This session has been uploaded."));
    } else {
        lines.push_back(Copy::pick("本组数据还没有上传完成，暂时不会计入进度。请稍后重新打开 App 继续上传。",
                                   "This session has not finished uploading, so it does not count yet. "
                                   "Reopen the App later to continue."));
    }
    if (!outcome.serverIssues.empty()) {
        lines.push_back(Copy::Completion::serverIssueSummary(static_cast<long long>(outcome.serverIssues.size())));
    }
    return lines;
}
