/*
 * Builds requests and passes them to a send function that the test supplies, so the same steps
 * work over different senders. A claim yields the token that the later steps take; Driver keeps no
 * token, collection id or policy hash, so one test can mix those of several collections. claim,
 * openSession and upload record an unexpected status as a test failure and carry on, while consent
 * and signPart hand back the raw response so that refusals can be checked too.
 */
#pragma once
// Drives a StrictControlPlane (or anything that sends like one) the way the
// clients do: requests with a JSON body and a bearer token, answers read back
// as JSON.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorTestSupport/StrictControlPlane.h"

namespace StrictPlaneTesting {

inline const std::string origin = "https://control.strict.invalid";
inline const std::string seedProfile = "8f14e45f-ceea-467a-9575-0e3f1c2b7b11";

// An empty body becomes JSON null, because parse() throws on empty input; any other body that is
// not JSON still throws.
inline nlohmann::json parsed(const HTTPResponse& response) {
    return response.body.empty() ? nlohmann::json() : nlohmann::json::parse(response.body);
}

inline std::string errorText(const HTTPResponse& response) {
    const nlohmann::json body = parsed(response);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
}

class Driver {
public:
    explicit Driver(std::function<HTTPResponse(const HTTPRequest&)> sendFunction) : sendRequest(std::move(sendFunction)) {}

    // A missing body and an empty object differ: nullopt sends no bytes, json::object() sends
    // "{}". The path must start with a slash, since it is appended to origin as it is.
    HTTPResponse call(const std::string& method, const std::string& path,
                      const std::optional<nlohmann::json>& body = std::nullopt,
                      const std::optional<std::string>& token = std::nullopt) const {
        std::map<std::string, std::string> headers;
        if (token) headers["Authorization"] = "Bearer " + *token;
        std::optional<std::string> bytes;
        if (body) bytes = body->dump();
        return sendRequest(HTTPRequest(method, origin + path, headers, bytes));
    }

    // A claim that the plane serves (its mode must not be "otp"); the answer.
    nlohmann::json claim(const std::string& email = StrictControlPlane::firstSeedEmail) const {
        const HTTPResponse response = call("POST", "/v1/onboarding/claim", nlohmann::json{{"email", email}});
        EXPECT_EQ(response.statusCode, 200) << response.body;
        return parsed(response);
    }

    nlohmann::json openSession(const std::string& token) const {
        const HTTPResponse response = call("POST", "/v1/collection-session", nlohmann::json::object(), token);
        EXPECT_EQ(response.statusCode, 201) << response.body;
        return parsed(response);
    }

    HTTPResponse consent(const std::string& token, const std::string& collectionID, const std::string& policyHash,
                         nlohmann::json extra = nlohmann::json::object()) const {
        nlohmann::json body = {{"accepted", true}, {"policy_hash", policyHash}, {"retention_option_id", "one_year_max"}};
        // Keys in extra overwrite the defaults, so {"accepted": false} turns this into a refusal;
        // a default can be replaced but not removed.
        body.update(extra);
        return call("POST", "/v1/collection/" + collectionID + "/consent", body, token);
    }

    // sizeBytes is JSON rather than an integer so that a test can also send a size of the wrong
    // type.
    HTTPResponse signPart(const std::string& token, const std::string& collectionID, const std::string& objectKey,
                          const nlohmann::json& sizeBytes, std::int64_t partNumber = 1) const {
        return call("POST", "/v1/collection/" + collectionID + "/sign-part",
                    nlohmann::json{{"object_key", objectKey}, {"part_number", partNumber}, {"size_bytes", sizeBytes}},
                    token);
    }

    // Signs and stores one part the way a client does; the store's answer.
    HTTPResponse upload(const std::string& token, const std::string& collectionID, const std::string& objectKey,
                        const std::string& bytes, std::int64_t partNumber = 1) const {
        const HTTPResponse signedPart =
            signPart(token, collectionID, objectKey, static_cast<std::int64_t>(bytes.size()), partNumber);
        // This check does not stop the helper: without an upload_url in the answer, the get below
        // throws and ends the test.
        EXPECT_EQ(signedPart.statusCode, 200) << signedPart.body;
        // The signed URL is used whole, without origin in front and without a bearer token.
        return sendRequest(HTTPRequest("PUT", parsed(signedPart)["upload_url"].get<std::string>(), {}, bytes));
    }

    // The relative path is what follows the last slash: "a/b/c.bin" gives "c.bin". Without a
    // slash, rfind returns npos, and npos + 1 wraps to 0, so the whole key is kept.
    static nlohmann::json object(const std::string& key, const std::string& bytes) {
        return {{"object_key", key},
                {"relative_path", key.substr(key.rfind('/') + 1)},
                {"size_bytes", bytes.size()},
                {"sha256", FileDigest::sha256Hex(bytes)}};
    }

private:
    std::function<HTTPResponse(const HTTPRequest&)> sendRequest;
};

}  // namespace StrictPlaneTesting
