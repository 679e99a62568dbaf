#pragma once
// What the headless commands and the participant application do with the
// control plane, done one way for both: open a collection, re-claim a token,
// upload a recorded session folder, resume an unfinished upload. Every call
// checks the control-plane address before its first request, makes its own
// transport and drops it on return, and blocks until the control plane has
// answered: callers keep it off the interface thread. The bearer token is
// never logged. Immutable; any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/OnboardingOptions.h"
#include "DavivEruZiv/Services/ControlPlaneTransportFactory.h"
#include "DivorMacCore/ControlPlane/CollectionSessionCoordinator.h"
#include "DivorMacCore/ControlPlane/CollectionToken.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"
#include "DivorMacCore/Foundation/CollectorBuildInfo.h"
#include "DivorMacCore/Upload/ResumeScan.h"
#include "DivorMacCore/Upload/UploadOutcome.h"

// An opened collection that waits for consent, and the coordinator to give it with.
struct CollectionAuthorization {
    CollectionSessionCoordinator coordinator;
    PendingCollectionSession pending;
};

class CollectionServices final {
public:
    using Environment = std::map<std::string, std::string>;
    // One line of progress, called on the caller's thread in step order.
    using LogLine = std::function<void(const std::string&)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr double sessionTimeoutSeconds = 60;
    static constexpr double claimTimeoutSeconds = 10;
    static constexpr std::int64_t defaultPartSizeBytes = 8388608;
    static constexpr int statusPollAttempts = 40;
    static constexpr double statusPollIntervalSeconds = 0.5;

    // `environment` decides the development switches (plain http to this
    // machine, the token file) and the code SHA of the build.
    CollectionServices(Environment environment, std::shared_ptr<const ControlPlaneTransportFactory> transports,
                       Clock now = [] { return std::chrono::system_clock::now(); });

    // The process's environment as it is now, and the network.
    static CollectionServices live();

    // The running build: this process's environment over the build settings.
    static CollectorBuildInfo collectorBuildInfo();

    // The store of the current identity, as the environment chooses it.
    std::unique_ptr<CollectionTokenStoring> tokenStore() const;
    // The store of one collection, as the environment chooses it.
    std::unique_ptr<CollectionTokenStoring> tokenStore(const std::string& collectionID) const;
    // Sets aside every token store of the environment that can never be
    // read, one line each to `log`; throws what may pass, leaving it (see
    // CollectionTokenStore::setAsideUnreadable).
    void setAsideUnreadableTokens(const LogLine& log) const;

    // The onboarding claim of an invited address, with no collection to
    // resume and no session code unless given. Throws the URL policy's
    // violation before any request, then OnboardingError or ControlPlaneError.
    OnboardingIdentity claim(const std::string& email, const std::string& controlPlane,
                             const std::optional<std::string>& resumeCollectionID = std::nullopt,
                             const std::optional<SessionCode>& requestedSessionCode = std::nullopt) const;

    // Opens a collection for the token; the task the claim handed out and the
    // task of the opened collection must be the same.
    CollectionAuthorization authorizeCollection(const CollectionToken& token, const std::string& controlPlane,
                                                std::shared_ptr<UploadCancellationToken> cancellation = nullptr) const;

    // A fresh token for a collection whose token is gone, kept in that
    // collection's own store. Another collection in the answer is refused and
    // nothing is stored.
    CollectionToken reissueCollectionToken(const std::string& email, const std::string& collectionID,
                                           const std::string& controlPlane) const;

    // Uploads a recorded folder named after the stored token's collection,
    // after recording consent on the participant's behalf; with resume-only,
    // goes on from the folder's upload record instead.
    UploadOutcome uploadExistingSession(const std::filesystem::path& directory, const OnboardingOptions& options,
                                        const LogLine& log) const;

    // Goes on with an unfinished upload from its record alone: no collection
    // is opened and no consent given again.
    UploadOutcome resume(const ResumableSession& session, const std::string& controlPlane,
                         CollectionTokenStoring& store, const OnboardingOptions& options, const LogLine& log) const;

    // The closing lines of a headless upload in the interface language.
    static std::vector<std::string> completionLines(const UploadOutcome& outcome);

private:
    bool allowsInsecureLoopback() const;
    void checkURL(const std::string& controlPlane) const;
    UploadOutcome runUpload(const std::filesystem::path& directory, const AuthorizedCollectionSession& authorized,
                            const std::string& controlPlane, const OnboardingOptions& options,
                            const LogLine& log) const;

    Environment environment_;
    std::shared_ptr<const ControlPlaneTransportFactory> transports;
    Clock now;
};
