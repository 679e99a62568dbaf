#pragma once
// The client of the control plane's JSON API for one collection credential.
// Every call blocks until its request ends; callers keep it off the main
// thread. Immutable, so any thread may use one client at the same time as
// another. Every failure is a ControlPlaneError, or the error of the JSON
// writer or of the client-event rules, passed on unchanged. The client never
// retries and never decides what a status means beyond 2xx. No error text it
// makes holds its collection token or a presigned address.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"
#include "DivorMacCore/Foundation/CollectorBuildInfo.h"
#include "DivorMacCore/ControlPlane/ConsentDecision.h"
#include "DivorMacCore/ControlPlane/ConsentPolicy.h"
#include "DivorMacCore/ControlPlane/ConsentReference.h"
#include "DivorMacCore/ControlPlane/ControlPlaneRecords.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"

class ControlPlaneClient final {
public:
    // `baseURL` has been checked with ControlPlaneURLPolicy by the caller.
    // `allowInsecureLoopback` is the same development switch: it lets a
    // presigned part address be plain http to this machine.
    ControlPlaneClient(std::string baseURL, std::shared_ptr<ControlPlaneTransport> transport,
                       std::optional<std::string> collectionToken, bool allowInsecureLoopback = false);

    const std::string& baseURL() const { return base; }
    const std::optional<std::string>& collectionToken() const { return token; }

    PendingCollectionSession createSession(const CollectorBuildInfo& collector) const;
    ConsentReference submitConsent(const std::string& collectionID, const ConsentPolicy& policy,
                                   const ConsentDecision& decision, const std::string& acceptedAt) const;
    void reportClientEvent(const CollectionClientEvent& event) const;
    void reportClientFailure(const std::string& collectionID, const ClientFailureReport& report) const;
    SignedPart signPart(const std::string& collectionID, const std::string& objectKey, std::int64_t partNumber,
                        std::int64_t sizeBytes, const std::string& sha256) const;
    // Returns the ETag exactly as received.
    std::string uploadPart(const SignedPart& signedPart, const std::string& body) const;
    CollectionStatusResponse complete(const std::string& collectionID, const CompleteRequest& request) const;
    CollectionStatusResponse status(const std::string& collectionID) const;
    LocalCleanupVerification localCleanupVerification(const std::string& collectionID) const;
    LocalCleanupAccess localCleanupAccess(const std::string& email, const std::string& collectionID) const;

    // The request core, also used directly by the upload runner: `path` is
    // absolute and replaces the base URL's path. A status outside 200...299
    // throws `rejected`.
    HTTPResponse send(const std::string& method, const std::string& path,
                      const std::optional<std::string>& body = std::nullopt) const;

    // The answer body decoded with `fromJSON`; a failure becomes
    // `malformedResponse` with " — body: " and the start of the body.
    template <typename Record>
    Record decode(const HTTPResponse& response, Record (*fromJSON)(const nlohmann::json&)) const {
        const nlohmann::json body = parsedBody(response);
        try {
            return fromJSON(body);
        } catch (const std::exception& error) {
            throw malformedAnswer(error.what(), response);
        }
    }

    // The server's "error" text, or the first 240 bytes of the body as UTF-8.
    static std::string message(const HTTPResponse& response);

    // "/v1/collection/" + the identifier + `suffix`, after checking that the
    // identifier is one safe path component.
    static std::string collectionPath(const std::string& collectionID, const std::string& suffix = "");

private:
    nlohmann::json parsedBody(const HTTPResponse& response) const;
    ControlPlaneError malformedAnswer(const std::string& description, const HTTPResponse& response) const;
    // message() without the token or the presigned address `uploadURL` (when not empty).
    std::string refusalText(const HTTPResponse& response, const std::string& uploadURL) const;
    HTTPResponse post(const std::string& path, const nlohmann::json& body) const;

    std::string base;
    std::shared_ptr<ControlPlaneTransport> transport;
    std::optional<std::string> token;
    bool allowInsecureLoopback;
};
