/*
 * Turns each control plane call into one blocking HTTP exchange and its answer into a typed
 * record. A typical call builds a JSON body, has collectionPath check the identifier, and goes
 * through post to send, which adds the headers and turns any status outside 2xx into Rejected;
 * decode then parses the answer. uploadPart goes to the transport directly, because its address
 * comes from signPart and not from the base URL, and it does not add the bearer token. The helpers
 * at the top prepare path segments and the texts put into errors.
 */
#include "DivorMacCore/ControlPlane/ControlPlaneClient.h"

#include <curl/curl.h>
#include <unicode/utf8.h>

#include <cctype>
#include <memory>
#include <regex>

#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/URLReference.h"

using nlohmann::json;

namespace {

// Counts bytes of the raw body, not characters. The finished text can be longer, since U+FFFD
// takes three bytes: 240 stray 0xFF bytes become 720.
constexpr std::size_t messageByteLimit = 240;

ControlPlaneError malformed(std::string text) {
    return ControlPlaneError(ControlPlaneError::MalformedResponse{std::move(text)});
}

// Keeps letters, digits and - _ . ~ and writes every other byte as % and two uppercase hex digits.
// The cast to unsigned char is needed because a byte such as 0xE9 may be negative as a char, which
// isalnum does not accept and which would break the table index below.
std::string percentEncoded(const std::string& segment) {
    std::string encoded;
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded.push_back(c);
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            // The high four bits give the first digit and the low four the second: 0x2F becomes
            // "%2F".
            encoded += {'%', hex[byte >> 4], hex[byte & 0x0F]};
        }
    }
    return encoded;
}

// Lets libcurl's own parser judge the address. With flags 0 it also refuses a scheme that the
// linked libcurl does not support. A handle that could not be allocated counts as not parsed.
bool parsesAsURL(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    return handle && curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

// The first bytes of a body as text: invalid UTF-8, including a character cut
// at the limit, becomes U+FFFD.
std::string bodyStart(const std::string& body) {
    const std::string_view head = std::string_view(body).substr(0, messageByteLimit);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(head.data());
    const auto length = static_cast<std::int32_t>(head.size());
    std::string text;
    std::int32_t offset = 0;
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 c = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
        // Moves offset past one character, or past an ill-formed sequence, and never beyond
        // length, so the loop always advances. For ill-formed input c is negative.
        U8_NEXT(bytes, offset, length, c);
#pragma GCC diagnostic pop
        if (c < 0) {
            text += "\xEF\xBF\xBD";
        } else {
            text.append(head.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
        }
    }
    return text;
}

void replaceAll(std::string& text, const std::string& secret, std::string_view replacement) {
    // find matches an empty text at every position, so without this line the loop would insert
    // replacements without end.
    if (secret.empty()) return;
    // The search resumes after the inserted text. If it resumed at the same place, a secret such
    // as "redacted" would be found again inside "<redacted>" forever.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + replacement.size())) {
        text.replace(at, secret.size(), replacement);
    }
}

// No secret reaches an error text: neither the client's own bearer token (a
// server may echo the request it refused) nor a presigned address or its
// signature (an object store's error page names the signature it was given).
std::string withoutSecrets(std::string text, const std::optional<std::string>& token, const std::string& uploadURL) {
    if (token) replaceAll(text, *token, "<redacted>");
    if (uploadURL.empty()) return text;
    const URLReference reference = URLReference::parse(uploadURL);
    // The whole address goes first: once a piece of it had been replaced, the full text would no
    // longer match.
    replaceAll(text, uploadURL, "<upload_url>");
    if (reference.query) {
        std::string_view query = *reference.query;
        while (!query.empty()) {
            const auto ampersand = query.find('&');
            const std::string_view pair = query.substr(0, ampersand);
            // pair.size() - equals is the value's length plus one, so only values of 16 or more
            // characters are replaced one by one. For "a=" and 16 characters that is 18 - 1 = 17,
            // which passes; 15 characters give 16, which does not. Replacing a short value such as
            // "1" would blank out unrelated text.
            if (const auto equals = pair.find('='); equals != std::string_view::npos && pair.size() - equals > 16) {
                replaceAll(text, std::string(pair.substr(equals + 1)), "<redacted>");
            }
            query = ampersand == std::string_view::npos ? std::string_view() : query.substr(ampersand + 1);
        }
        // Covers a query whose values were all too short for the loop; one with a long value has
        // already been changed and no longer matches.
        replaceAll(text, *reference.query, "<redacted>");
    }
    return text;
}

}  // namespace

ControlPlaneClient::ControlPlaneClient(std::string baseURL, std::shared_ptr<ControlPlaneTransport> transportValue,
                                       std::optional<std::string> collectionToken, bool allowInsecure)
    : base(std::move(baseURL)),
      transport(std::move(transportValue)),
      token(std::move(collectionToken)),
      allowInsecureLoopback(allowInsecure) {}

// Only the identifier is checked and encoded. The suffix is appended as it stands, so callers pass
// fixed texts such as "/consent".
std::string ControlPlaneClient::collectionPath(const std::string& collectionID, const std::string& suffix) {
    const std::string path = "/v1/collection/" + collectionID + suffix;
    // Identifiers from a server or a file become path segments only when they
    // are one safe component, so they can never add a segment, a query or "..".
    if (!CollectionSessionIdentity::isSafePathComponent(collectionID)) throw malformed("bad path " + path);
    return "/v1/collection/" + percentEncoded(collectionID) + suffix;
}

HTTPResponse ControlPlaneClient::send(const std::string& method, const std::string& path,
                                      const std::optional<std::string>& body) const {
    const URLReference reference = URLReference::parse(base);
    // The leading slash is essential because path is joined directly to the authority: "v1"
    // without it would become part of the host name or port.
    if (!reference.scheme || !reference.authority || !path.starts_with('/')) throw malformed("bad path " + path);
    const std::string url = *reference.scheme + "://" + *reference.authority + path;
    if (!parsesAsURL(url)) throw malformed("bad path " + path);

    std::map<std::string, std::string> headers{{"Accept", "application/json"}};
    if (body) headers["Content-Type"] = "application/json";
    // An empty token counts as no token, so no bare "Bearer " header is sent.
    if (token && !token->empty()) headers["Authorization"] = "Bearer " + *token;

    HTTPResponse response = transport->send(HTTPRequest(method, url, std::move(headers), body));
    // Redirect statuses are refused here as well, so callers of send only ever see 2xx answers.
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw ControlPlaneError(ControlPlaneError::Rejected{response.statusCode, refusalText(response, "")});
    }
    return response;
}

HTTPResponse ControlPlaneClient::post(const std::string& path, const json& body) const {
    return send("POST", path, JSONText::compact(body));
}

// An "error" text is returned whole, with no length limit. A body that is not JSON, not an object,
// or whose "error" is not a string falls back to its first bytes, so {"error":{"code":1}} is shown
// as raw JSON.
std::string ControlPlaneClient::message(const HTTPResponse& response) {
    if (const auto parsed = JSONText::parse(response.body)) {
        if (parsed->is_object()) {
            const auto error = parsed->find("error");
            if (error != parsed->end() && error->is_string()) return error->get<std::string>();
        }
    }
    return bodyStart(response.body);
}

// decode calls this outside its try block, so the error for a body that is not JSON is not wrapped
// a second time.
json ControlPlaneClient::parsedBody(const HTTPResponse& response) const {
    auto parsed = JSONText::parse(response.body);
    if (!parsed) throw malformedAnswer("the answer is not JSON", response);
    return std::move(*parsed);
}

// Scrubbed before the cut as well, so that no partial secret survives it.
ControlPlaneError ControlPlaneClient::malformedAnswer(const std::string& description,
                                                      const HTTPResponse& response) const {
    return malformed(withoutSecrets(description + " — body: " + bodyStart(withoutSecrets(response.body, token, "")),
                                    token, ""));
}

// Scrubs twice. The first pass must come before message() cuts the body, or half a secret could
// remain at the limit. The second is needed because parsing undoes JSON escapes: an address
// written with "\/" matches only once it has been decoded.
std::string ControlPlaneClient::refusalText(const HTTPResponse& response, const std::string& uploadURL) const {
    const HTTPResponse scrubbed(response.statusCode, {}, withoutSecrets(response.body, token, uploadURL));
    return withoutSecrets(message(scrubbed), token, uploadURL);
}

PendingCollectionSession ControlPlaneClient::createSession(const CollectorBuildInfo& collector) const {
    const json body = {{"collector",
                        {{"bundle_id", collector.bundleIdentifier},
                         {"version", collector.version},
                         {"build", collector.build},
                         {"code_sha", collector.codeSHA}}}};
    return PendingCollectionSession(decode(post("/v1/collection-session", body), &CreateSessionResponse::fromJSON));
}

// Sends the policy's stated hash, not computedHash, and sends a refusal the same way as an
// acceptance. Whether the decision satisfies the policy is not checked here.
ConsentReference ControlPlaneClient::submitConsent(const std::string& collectionID, const ConsentPolicy& policy,
                                                   const ConsentDecision& decision,
                                                   const std::string& acceptedAt) const {
    json body = {{"policy_version", policy.version()},
                 {"policy_hash", policy.hash},
                 {"accepted", decision.accepted},
                 {"retention_option_id", decision.retentionOptionID},
                 {"acknowledged_points", decision.acknowledgedPoints},
                 {"accepted_at", acceptedAt}};
    // Empty signer details are left out of the body, not sent as empty texts.
    if (!decision.signerName.empty()) body["signer_name"] = decision.signerName;
    if (!decision.signaturePNGBase64.empty()) body["signature_png_base64"] = decision.signaturePNGBase64;
    return decode(post(collectionPath(collectionID, "/consent"), body), &ConsentResponse::fromJSON);
}

void ControlPlaneClient::reportClientEvent(const CollectionClientEvent& event) const {
    json body = {{"schema_version", CollectionClientEvent::currentSchemaVersion},
                 {"event_id", event.eventID},
                 {"outcome", rawValue(event.outcome)},
                 {"reason", rawValue(event.reason)}};
    if (event.metrics) {
        const json metrics = *event.metrics;
        // The metrics value must encode to a JSON object; anything else ends the call before a
        // request is made.
        if (!metrics.is_object()) throw malformed("could not encode client event metrics");
        body["metrics"] = metrics;
    }
    // Encoded before the path is built: a metric that is not a finite number is
    // refused by the writer, never sent as null.
    const std::string encoded = JSONText::compact(body);
    // Uses send and not post, since the body is already encoded. The answer is ignored: any 2xx
    // counts as delivered.
    send("POST", collectionPath(event.collectionID, "/client-failure"), encoded);
}

void ControlPlaneClient::reportClientFailure(const std::string& collectionID, const ClientFailureReport& report) const {
    reportClientEvent(CollectionClientEvent::failed(collectionID, report));
}

// Asks for the address of one part. The size and digest are sent as given, so they must describe
// the same bytes that the caller later hands to uploadPart.
SignedPart ControlPlaneClient::signPart(const std::string& collectionID, const std::string& objectKey,
                                        std::int64_t partNumber, std::int64_t sizeBytes,
                                        const std::string& sha256) const {
    const json body = {
        {"object_key", objectKey}, {"part_number", partNumber}, {"size_bytes", sizeBytes}, {"sha256", sha256}};
    return decode(post(collectionPath(collectionID, "/sign-part"), body), &SignedPart::fromJSON);
}

std::string ControlPlaneClient::uploadPart(const SignedPart& signedPart, const std::string& body) const {
    // The address carries the store's signature, so no error text names it.
    const URLReference reference = URLReference::parse(signedPart.uploadURL);
    if (!reference.scheme || !reference.host() || !parsesAsURL(signedPart.uploadURL)) {
        throw malformed("upload_url is not a URL");
    }
    // Schemes are case-insensitive, so "HTTPS" has to pass the comparison below.
    const std::string scheme = asciiLowercase(*reference.scheme);
    // https may go to any host. Plain http needs both the development switch and a loopback host,
    // so http to this machine with the switch off is refused.
    const bool allowed = scheme == "https" ||
                         (scheme == "http" && allowInsecureLoopback && ControlPlaneURLPolicy::isLoopback(reference.host()));
    if (!allowed) throw malformed("upload_url must be https (plain http only to this machine in development)");

    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : signedPart.headers) {
        // The map's keys are case-sensitive: a signed "content-length" would sit beside the one
        // set below and the request would carry two. The length sent is always that of the actual
        // body.
        if (!equalsIgnoringASCIICase(name, "Content-Length")) headers.emplace(name, value);
    }
    headers["Content-Length"] = std::to_string(body.size());
    const std::string method = signedPart.method.empty() ? "PUT" : signedPart.method;

    const HTTPResponse response = transport->send(
        HTTPRequest(method, signedPart.uploadURL, std::move(headers), body, HTTPExchange::partUpload));
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw ControlPlaneError(
            ControlPlaneError::Rejected{response.statusCode, refusalText(response, signedPart.uploadURL)});
    }
    const auto etag = response.header("ETag");
    // A 2xx answer without an ETag is still a failure, because the ETag is the result of this
    // call.
    if (!etag || etag->empty()) {
        throw ControlPlaneError(ControlPlaneError::MissingETag{signedPart.objectKey, signedPart.partNumber});
    }
    return *etag;
}

CollectionStatusResponse ControlPlaneClient::complete(const std::string& collectionID,
                                                      const CompleteRequest& request) const {
    return decode(post(collectionPath(collectionID, "/complete"), request.toJSON()),
                  &CollectionStatusResponse::fromJSON);
}

// Passes no body, so send leaves out Content-Type.
CollectionStatusResponse ControlPlaneClient::status(const std::string& collectionID) const {
    return decode(send("GET", collectionPath(collectionID)), &CollectionStatusResponse::fromJSON);
}

namespace {

// Stricter than collectionPath: "col_" and exactly 16 lowercase hex digits, 20 characters in all.
// "col_0123456789ABCDEF" is refused for its capitals. The pattern is compiled once, on first use,
// and initialization of a local static is thread-safe.
void requireCleanupCollectionID(const std::string& collectionID) {
    static const std::regex pattern("^col_[0-9a-f]{16}$");
    if (!std::regex_match(collectionID, pattern)) throw malformed("invalid local cleanup collection id");
}

}  // namespace

LocalCleanupVerification ControlPlaneClient::localCleanupVerification(const std::string& collectionID) const {
    requireCleanupCollectionID(collectionID);
    return decode(send("GET", collectionPath(collectionID, "/local-cleanup-check")),
                  &LocalCleanupVerification::fromJSON);
}

LocalCleanupAccess ControlPlaneClient::localCleanupAccess(const std::string& email,
                                                          const std::string& collectionID) const {
    // The identifier travels in the body here and never passes through collectionPath, so this is
    // the only check it gets before sending.
    requireCleanupCollectionID(collectionID);
    const json body = {{"email", email}, {"collection_id", collectionID}};
    return decode(post("/v1/onboarding/local-cleanup-access", body), &LocalCleanupAccess::fromJSON);
}
