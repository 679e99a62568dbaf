#pragma once
// The values that travel between the control-plane client and the rest of the
// system. JSON keys are the control plane's wire names. Decoding follows
// WireJSON's rules and throws WireDecodingError; the client turns that into a
// malformed-answer error.
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "DivorMacCore/ControlPlane/ConsentPolicy.h"
#include "DivorMacCore/ControlPlane/ConsentReference.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

// The create-session answer; private to the client in spirit, public here so
// that in-process servers can be checked against the same decoding.
struct CreateSessionResponse {
    std::string collectionID;
    std::string gazeProfileID;
    std::string status;
    std::string objectPrefix;
    std::optional<std::int64_t> partSizeBytes;
    ConsentPolicy policy;
    std::optional<SessionTaskSnapshot> task;

    // The policy's hash is not checked here; a present task must meet its own contract.
    static CreateSessionResponse fromJSON(const nlohmann::json& json);
};

// The consent answer: five required texts, one to one onto ConsentReference.
struct ConsentResponse {
    static ConsentReference fromJSON(const nlohmann::json& json);
};

// A collection the server has opened and that has no consent yet.
struct PendingCollectionSession {
    PendingCollectionSession(std::string collectionID, std::string gazeProfileID, std::string status,
                             std::string objectPrefix, std::optional<std::int64_t> recommendedPartSizeBytes,
                             ConsentPolicy policy, std::optional<SessionTaskSnapshot> task);
    explicit PendingCollectionSession(const CreateSessionResponse& response);

    std::string collectionID;
    std::string gazeProfileID;
    // Read as an upload state spelling by the session coordinator.
    std::string status;
    std::string objectPrefix;
    std::optional<std::int64_t> recommendedPartSizeBytes;
    ConsentPolicy policy;
    std::optional<SessionTaskSnapshot> task;

    bool operator==(const PendingCollectionSession&) const = default;
};

// A collection cleared for recording and upload. The token is never written:
// a decoded session has none.
struct AuthorizedCollectionSession {
    AuthorizedCollectionSession(std::string collectionID, std::string gazeProfileID, std::string objectPrefix,
                                ConsentPolicy policy, ConsentReference consent,
                                std::optional<std::string> collectionToken);

    std::string collectionID;
    std::string gazeProfileID;
    std::string objectPrefix;
    ConsentPolicy policy;
    ConsentReference consent;
    std::optional<std::string> collectionToken;

    bool operator==(const AuthorizedCollectionSession&) const = default;

    nlohmann::json toJSON() const;
    static AuthorizedCollectionSession fromJSON(const nlohmann::json& json);
};

// The server's presigned upload of one part. `uploadURL` carries a signature:
// it must never reach a log line or an error text.
struct SignedPart {
    std::string objectKey;
    std::int64_t partNumber = 0;
    // May be empty; the upload then uses "PUT".
    std::string method;
    std::string uploadURL;
    std::map<std::string, std::string> headers;
    std::int64_t maxBytes = 0;
    std::optional<std::string> expiresAt;

    bool operator==(const SignedPart&) const = default;

    static SignedPart fromJSON(const nlohmann::json& json);
};

struct CompletedPart {
    std::int64_t partNumber = 0;
    std::int64_t sizeBytes = 0;
    std::string sha256;
    // The store's ETag exactly as received, quotes included.
    std::string etag;

    bool operator==(const CompletedPart&) const = default;
    nlohmann::json toJSON() const;
};

struct CompletedObject {
    std::string objectKey;
    std::string relativePath;
    std::uint64_t sizeBytes = 0;
    std::string sha256;
    std::vector<CompletedPart> parts;

    bool operator==(const CompletedObject&) const = default;
    nlohmann::json toJSON() const;
};

struct CompleteRequest {
    std::string manifestObjectKey;
    std::string schemaVersion;
    std::vector<CompletedObject> objects;

    nlohmann::json toJSON() const;
};

struct CollectionStatusResponse {
    std::string collectionID;
    std::string status;
    std::optional<std::string> detail;
    std::optional<std::vector<std::string>> issues;

    bool operator==(const CollectionStatusResponse&) const = default;

    static CollectionStatusResponse fromJSON(const nlohmann::json& json);
};

// The server's answer to the local cleanup check, handed on unread.
struct LocalCleanupVerification {
    struct File {
        std::string relativePath;
        std::uint64_t sizeBytes = 0;
        std::string sha256;
        bool operator==(const File&) const = default;
    };

    std::string schemaVersion;
    std::string collectionID;
    bool eligible = false;
    std::optional<std::string> verifiedAt;
    std::optional<std::string> reason;
    std::vector<File> files;

    bool operator==(const LocalCleanupVerification&) const = default;

    static LocalCleanupVerification fromJSON(const nlohmann::json& json);
};

// The server's grant of a local cleanup. The token is a secret.
struct LocalCleanupAccess {
    std::string token;
    std::string expiresAt;

    static LocalCleanupAccess fromJSON(const nlohmann::json& json);
};
