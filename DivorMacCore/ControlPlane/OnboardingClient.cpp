/*
 * Turns an e-mail address into an onboarding claim, sends it as one JSON POST and reads the answer
 * into an OnboardingIdentity or an error. A claim goes through the address check, the request and
 * the transport, then to refusal for a status outside 200 to 299 or to identity for the rest. Both
 * read the body through the same JSON helpers, which treat a missing or wrongly typed field as
 * absent, so each caller decides whether an absence is fatal.
 */
#include "DivorMacCore/ControlPlane/OnboardingClient.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"
#include "DivorMacCore/ControlPlane/ControlPlaneClient.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/URLReference.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"

using nlohmann::json;

namespace {

// The answer as a JSON object; anything else reads as an empty one.
json bodyObject(const HTTPResponse& response) {
    auto parsed = JSONText::parse(response.body);
    // With an empty object every later lookup misses, so a refusal with an HTML body still becomes
    // a Server error, while a 2xx answer fails on its missing fields.
    if (!parsed || !parsed->is_object()) return json::object();
    return *parsed;
}

// The pointer leads into the object given, so that object must outlive it; null covers both a
// missing key and a value that is not a string.
const std::string* stringPointer(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

// A wait the server asks for, cut toward zero and kept within a day: a
// negative or absurd value must never tell a participant to wait for ever.
std::optional<std::int64_t> wholeSeconds(const json& object) {
    constexpr std::int64_t longestWait = 86400;
    const auto found = object.find("retry_after_seconds");
    if (found == object.end() || !found->is_number()) return std::nullopt;
    // Unsigned comes first because is_number_integer is also true for unsigned values. Read as
    // signed, a value above the signed range could turn negative and be clamped to 0 instead of
    // 86400.
    if (found->is_number_unsigned()) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(found->get<std::uint64_t>(), longestWait));
    }
    if (found->is_number_integer()) return std::clamp<std::int64_t>(found->get<std::int64_t>(), 0, longestWait);
    // Clamping happens before the cast, since converting a double outside the integer's range is
    // undefined. So 12.9 gives 12, -5.5 gives 0 and 1e300 gives 86400.
    const double seconds = std::trunc(found->get<double>());
    return static_cast<std::int64_t>(std::clamp(seconds, 0.0, static_cast<double>(longestWait)));
}

ControlPlaneError malformedAnswer(std::string text) {
    return ControlPlaneError(ControlPlaneError::MalformedResponse{std::move(text)});
}

// The path replaces whatever path the base URL has.
std::optional<std::string> absoluteURL(const std::string& base, const std::string& path) {
    const URLReference reference = URLReference::parse(base);
    if (!reference.scheme || !reference.authority || reference.authority->empty()) return std::nullopt;
    return *reference.scheme + "://" + *reference.authority + path;
}

}  // namespace

OnboardingClient::OnboardingClient(std::string baseURL, std::shared_ptr<ControlPlaneTransport> transport_)
    : base(std::move(baseURL)), transport(std::move(transport_)) {}

OnboardingIdentity OnboardingClient::claim(std::string_view email, const std::optional<std::string>& resumeCollectionID,
                                           const std::optional<SessionCode>& requestedSessionCode) const {
    const std::string trimmed = UserPerceivedText::trimmingWhitespaceAndNewlines(email);
    // Checked before a request is built, so a mistyped address costs no attempt at the server. The
    // trimmed text is also what gets sent.
    if (!isPlausibleEmail(trimmed)) throw OnboardingError(OnboardingError::MalformedEmail{});

    json body{{"email", trimmed}};
    // The optional keys are left out altogether when absent, not sent as null.
    if (requestedSessionCode) body["requested_session_code"] = rawValue(*requestedSessionCode);
    if (resumeCollectionID) body["resume_collection_id"] = *resumeCollectionID;

    const auto url = absoluteURL(base, claimPath);
    if (!url) throw malformedAnswer("bad path " + claimPath);
    const HTTPRequest request("POST", *url, {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
                              JSONText::compact(body));
    const HTTPResponse response = transport->send(request);
    if (response.statusCode < 200 || response.statusCode > 299) throw refusal(response);
    return identity(response);
}

bool OnboardingClient::isPlausibleEmail(std::string_view text) {
    const std::string trimmed = UserPerceivedText::trimmingWhitespaceAndNewlines(text);
    if (UserPerceivedText::characterCount(trimmed) <= 4) return false;
    if (trimmed.find(' ') != std::string::npos) return false;
    const std::size_t at = trimmed.find('@');
    // Exactly one @ is accepted, and not as the first character.
    if (at == std::string::npos || at == 0 || trimmed.find('@', at + 1) != std::string::npos) return false;
    const std::string_view domain = std::string_view(trimmed).substr(at + 1);
    // The search for a dot also guards the calls after it: an empty domain, as in "name@", fails
    // there, before front and back could be called on an empty view.
    return domain.find('.') != std::string_view::npos && domain.front() != '.' && domain.back() != '.';
}

OnboardingError OnboardingClient::refusal(const HTTPResponse& response) {
    const json object = bodyObject(response);
    // The server's "error" text, or the start of whatever it sent.
    const std::string message = ControlPlaneClient::message(response);
    // A known reason decides the error whatever the status is, and the status is then dropped. A
    // missing or unknown reason ends as Server, which keeps the status.
    if (const auto* reason = stringPointer(object, "reason")) {
        if (*reason == "not_eligible") return OnboardingError(OnboardingError::NotEligible{message});
        if (*reason == "locked") return OnboardingError(OnboardingError::Locked{message, wholeSeconds(object)});
        if (*reason == "plan_complete") return OnboardingError(OnboardingError::PlanComplete{message});
    }
    return OnboardingError(OnboardingError::Server{response.statusCode, message});
}

OnboardingIdentity OnboardingClient::identity(const HTTPResponse& response) {
    const json object = bodyObject(response);
    const auto* maskedLabel = stringPointer(object, "masked_label");
    const auto* collectionID = stringPointer(object, "collection_id");
    const auto* token = stringPointer(object, "collection_token");
    // An empty string is refused like a missing one; the error names the fields but never their
    // values, as one of them is the token.
    if (!maskedLabel || maskedLabel->empty() || !collectionID || collectionID->empty() || !token || token->empty()) {
        throw malformedAnswer("onboarding response is missing masked_label/collection_id/collection_token");
    }
    // The id names a folder and goes into request paths from now on.
    if (!CollectionSessionIdentity::isSafePathComponent(*collectionID)) {
        throw malformedAnswer("onboarding response contains a collection_id that is not one safe path component");
    }
    OnboardingIdentity result{*maskedLabel, *collectionID, *token, std::nullopt, std::nullopt, std::nullopt};

    if (const auto consent = object.find("consent"); consent != object.end() && consent->is_object()) {
        const auto* recordID = stringPointer(*consent, "consent_record_id");
        const auto* version = stringPointer(*consent, "policy_version");
        const auto* hash = stringPointer(*consent, "policy_hash");
        const auto* retention = stringPointer(*consent, "retention_option_id");
        const auto* recordedAt = stringPointer(*consent, "recorded_at");
        // Consent is all or nothing: if one of the five strings is missing, the reference stays
        // empty and the claim still succeeds.
        if (recordID && version && hash && retention && recordedAt) {
            result.existingConsent = ConsentReference{*recordID, *version, *hash, *retention, *recordedAt};
        }
    }
    // Stricter than consent: once the key is there, a task that does not decode fails the whole
    // claim, so the caller never takes a broken task for no task.
    if (const auto task = object.find("task"); task != object.end()) {
        result.task = SessionTaskSnapshot::decodeFromJSONObject(*task);
        if (!result.task) throw malformedAnswer("onboarding response contains an invalid formal-v4 task");
    }
    if (const auto* expiresAt = stringPointer(object, "expires_at")) result.expiresAt = *expiresAt;
    return result;
}
