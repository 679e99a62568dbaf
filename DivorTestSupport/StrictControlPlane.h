#pragma once
// An in-process stand-in for the control-plane HTTP API that holds its
// clients to every rule of the real server: invitations, one-time codes with
// lock-out, bearer tokens bound to one collection, consent to the current
// policy before any upload, a per-part cap, object keys confined to the
// issued prefix, and size, digest and identity checks at completion; a
// collection's status tells only how far its upload has come here. It keeps
// logs of what it was sent. It has no lock: one thread at a time, or an owner
// that serializes the calls (StrictControlPlaneTransport does).
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DivorMacCore/ControlPlane/ConsentPolicy.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"

class StrictControlPlane final : public ControlPlaneTransport {
public:
    // A request body that had to be read and is not one JSON document.
    struct MalformedBody : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    struct Invite {
        std::string gazeProfileID;
        // A disabled invite counts as absent.
        bool enabled = true;
        // Present for participants of a fixed plan, who get a frozen task.
        std::optional<std::int64_t> participantNo;
        std::string batch;
        std::vector<std::string> planCards;
        std::string planVersion;
        bool operator==(const Invite&) const = default;
    };

    struct StoredPart {
        std::string bytes;
        std::string etag;
        bool operator==(const StoredPart&) const = default;
    };

    struct LoggedRequest {
        std::string method;
        std::string path;
        std::optional<std::string> authorization;
        bool operator==(const LoggedRequest&) const = default;
    };

    struct LoggedPart {
        std::string objectKey;
        std::int64_t partNumber;
        bool operator==(const LoggedPart&) const = default;
    };

    // What a collection token stands for.
    struct Issued {
        std::string gazeProfileID;
        std::string collectionID;
        std::string objectPrefix;
        bool operator==(const Issued&) const = default;
    };

    struct Session {
        std::string gazeProfileID;
        // The prefix issued with the token, never the override.
        std::string objectPrefix;
        std::optional<std::string> consentID;
        bool operator==(const Session&) const = default;
    };

    // The handlers, in the order the router tries them.
    enum class Route {
        capabilities,
        claim,
        requestOTP,
        verify,
        openSession,
        consent,
        signPart,
        storePart,
        complete,
        status,
        unmatched,
    };

    static inline const std::string firstSeedEmail = "invited@strict.invalid";
    static inline const std::string secondSeedEmail = "withdrawn@strict.invalid";
    static inline const std::string oneTimeCode = "482913";
    static inline const std::string tokenPrefix = "stc_strict_";
    static inline const std::string defaultUploadOrigin = "https://objects.strict.invalid";
    static inline const std::string consentRecordID = "consent_strict_1";

    StrictControlPlane();

    // An invite of a participant with the fixed plan the seeded invites
    // carry (cards S1, S3, S5, S6, S2, S4, S7, S8 of "formal-v1", batch
    // "阶段1"): every claim gets a frozen task.
    static Invite fixedPlanInvite(std::string gazeProfileID, std::int64_t participantNo);

    // Every refusal is an ordinary answer. Throws MalformedBody for a body
    // that is not JSON where one is read, and the JSON writer's error when the
    // policy cannot be encoded.
    HTTPResponse send(const HTTPRequest& request) override;

    // The handler for a method and an already decoded path.
    static Route route(std::string_view method, std::string_view path);
    // "capabilities", "claim", "request-otp", "verify", "collection-session",
    // "consent", "sign-part", "store-part", "complete", "status", "unmatched".
    static std::string routeName(Route route);
    static std::optional<Route> routeNamed(std::string_view name);

    // The path of a request URL (absolute or just a request target),
    // percent-decoded; the raw path when it does not decode.
    static std::string decodedPath(std::string_view url);

    // The bytes of an object: its stored parts in ascending part number.
    std::optional<std::string> assembledData(const std::string& objectKey) const;
    // Why an upload does not belong to the collection `issued` names, or nothing.
    std::optional<std::string> identityMismatch(const Issued& claims, const nlohmann::json& manifest) const;
    static std::string maskEmail(std::string_view email);

    std::string onboardingMode = "otp";
    std::int64_t claimRequests = 0;
    std::map<std::string, Invite> invites;
    std::map<std::string, std::map<std::int64_t, StoredPart>> storage;
    std::vector<LoggedRequest> requestLog;
    std::vector<LoggedPart> putPartLog;
    std::vector<nlohmann::json> createSessionBodies;
    std::int64_t otpRequests = 0;
    std::map<std::string, Issued> issued;
    std::map<std::string, std::string> pendingCode;
    std::map<std::string, std::int64_t> failedAttempts;
    std::set<std::string> lockedOut;
    std::map<std::string, Session> sessions;
    std::map<std::string, nlohmann::json> tasks;
    std::set<std::string> completedCards;
    std::vector<nlohmann::json> claimBodies;
    std::vector<nlohmann::json> consentBodies;
    // Collections whose completion passed every check: their parts, their
    // manifest and a consent were all here. Only these are training ready.
    std::set<std::string> verifiedCollections;
    ConsentPolicy policy;
    bool consentRevoked = false;
    std::int64_t maxPartBytes = 8388608;
    std::optional<std::string> objectPrefixOverride;
    // Scheme and authority in front of "/_store/" in signed part addresses.
    std::string uploadOrigin = defaultUploadOrigin;

private:
    static HTTPResponse json(int status, const nlohmann::json& object);
    static nlohmann::json decodeBody(const HTTPRequest& request);
    static HTTPResponse unauthorized();
    std::optional<Issued> authorize(const std::optional<std::string>& authorization,
                                    const std::optional<std::string>& path) const;

    HTTPResponse capabilities() const;
    HTTPResponse claim(const nlohmann::json& body);
    HTTPResponse requestOTP(const nlohmann::json& body);
    HTTPResponse verify(const nlohmann::json& body);
    nlohmann::json mint(const std::string& email, const Invite& invite,
                        const std::optional<std::string>& requestedSessionCode);
    const Invite* enabledInvite(const std::string& email) const;

    HTTPResponse openSession(const HTTPRequest& request, const std::optional<std::string>& authorization);
    HTTPResponse recordConsent(const HTTPRequest& request, const std::string& path,
                               const std::optional<std::string>& authorization);
    HTTPResponse signPart(const HTTPRequest& request, const std::string& path,
                          const std::optional<std::string>& authorization);
    HTTPResponse storePart(const HTTPRequest& request, const std::string& path);
    HTTPResponse complete(const HTTPRequest& request, const std::string& path,
                          const std::optional<std::string>& authorization);
    HTTPResponse status(const std::string& path, const std::optional<std::string>& authorization) const;
    // "training_ready" once verified, else how far the upload has come:
    // "pending_consent", "upload_pending" or "multipart_uploading".
    std::string uploadStatus(const Issued& claims) const;

    nlohmann::json policyPayload() const;
    bool hasUploadCapability(const std::string& collectionID) const;
};
