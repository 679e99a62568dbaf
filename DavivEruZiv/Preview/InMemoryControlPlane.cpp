/*
 * Answers the onboarding requests from memory, without a network. send() notes the path and routes
 * by method and path: a claim checks the invitation, picks a card and issues a token, and the
 * session and consent routes accept only such a token. `issued_` links these steps, so a claim has
 * to come first. The policy sent when a session opens is the one whose hash the consent must
 * quote. Refusals come back as HTTP statuses with a JSON error; only a body that is not JSON
 * throws.
 */
#include "DavivEruZiv/Preview/InMemoryControlPlane.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/URLReference.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

using JSON = nlohmann::json;

namespace {

const std::string previewPlanVersion = "formal-v1";
const std::string previewCollectionPrefix = "col_preview_";
const std::string previewTokenPrefix = "stc_preview_";
const std::string previewConsentRecordID = "consent_preview_1";
const std::string notInvitedText =
    "这个邮箱不在本次采集的邀请名单内。请联系为您安排采集的同事确认应当使用哪个邮箱。";

// As the server sends it, so that the preview shows a document in the very
// form a participant meets.
constexpr const char* previewPolicyBody = R"({
  "version": "2026-08-22.v4",
  "purpose": "用于训练注视模型，包括调整模型结构与多轮重复训练。",
  "uploaded_artifacts": ["video.mp4（原始面部视频）"],
  "retention_default_id": "five_years",
  "retention_options": [{"id": "five_years", "title": "自采集之日起保留五年",
                         "detail": "自本次采集之日起保留五年，期满后删除原始视频。", "tradeoff": ""}],
  "deletion_description": "收到申请后 30 天内删除。",
  "shared_model_notice": "与其他参与者的数据一并用于训练通用注视模型。",
  "required_acknowledgements": [
    {"id": "ack_raw_video", "text": "我同意采集并上传原始面部视频。"},
    {"id": "ack_purpose", "text": "我同意用于训练注视模型。"},
    {"id": "ack_cross_border", "text": "我单独同意数据的跨境传输。"},
    {"id": "ack_license", "text": "我同意授予上述使用许可。"},
    {"id": "ack_identity", "text": "我确认影像中的人是我本人。"}
  ],
  "collecting_party": "本项目由 Zoruzo 注视数据采集项目实施。",
  "data_location": "数据可能存储于你所在国家或地区之外。",
  "license_grant": "你授予一项永久的、不可撤销的许可。",
  "compensation": "完成后你将获得约定报酬。",
  "signature": {"required": true, "legal_name_required": true, "drawn_signature_required": true,
                "statement": "我已阅读并理解上述全部内容。"}
})";

// All replies are built here, so each carries the JSON content type. dump() throws on text that is
// not valid UTF-8.
HTTPResponse answer(int status, const JSON& object) {
    return HTTPResponse(status, {{"Content-Type", "application/json"}}, object.dump());
}

// The same reply serves a missing header, an unknown token and a token used on another
// collection's path, so a caller cannot tell them apart.
HTTPResponse unauthorized() { return answer(401, {{"error", "missing or invalid collection token"}}); }

JSON decodedBody(const HTTPRequest& request) {
    // An absent or empty body reads as an empty object, as does valid JSON of another kind such as
    // an array. Callers can therefore look up members without checking the type first.
    if (!request.body || request.body->empty()) return JSON::object();
    std::optional<JSON> parsed = JSONText::parse(*request.body);
    if (!parsed) throw InMemoryControlPlane::MalformedBody("request body is not JSON");
    return parsed->is_object() ? std::move(*parsed) : JSON::object();
}

std::optional<std::string> stringMember(const JSON& body, const char* key) {
    const auto found = body.find(key);
    // A missing member, null and a value of another type all give nothing, so callers handle one
    // case.
    if (found == body.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::string normalizedAddress(const std::string& address) {
    return asciiLowercase(UserPerceivedText::trimmingWhitespaceAndNewlines(address));
}

}  // namespace

InMemoryControlPlane::InMemoryControlPlane(std::set<std::string> completedCards)
    : policy_(previewPolicy()), completedCards_(std::move(completedCards)) {
    // One address is invited from the start, so a claim can succeed before registerEmail() is
    // called.
    invited_.insert(email);
}

ConsentPolicy InMemoryControlPlane::previewPolicy() {
    // Parsing throws if the built-in text is not valid JSON, which would make the constructor
    // fail.
    return ConsentPolicy(ConsentPolicy::bodyFromJSON(JSON::parse(previewPolicyBody)));
}

std::string InMemoryControlPlane::maskedAddress(const std::string& address) {
    const auto at = address.find('@');
    // Anything but exactly one '@' with text on both sides is masked entirely. This also covers
    // the empty string, so front() below has a character to read.
    if (at == 0 || at == std::string::npos || at + 1 == address.size() || address.find('@', at + 1) != std::string::npos) {
        return "***";
    }
    // The whole first character, however many bytes it takes.
    const auto lead = static_cast<unsigned char>(address.front());
    // The lead byte tells the length of a UTF-8 character: 0xE6 & 0xF0 is 0xE0, so three bytes.
    // Cutting inside a character would leave invalid text that answer() cannot dump.
    const std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    // The smaller of the two keeps a truncated character from running into the '@'. For "ab@c" the
    // result is "a***@c".
    return address.substr(0, std::min(length, at)) + "***" + address.substr(at);
}

void InMemoryControlPlane::registerEmail(const std::string& address) {
    const std::string normalized = normalizedAddress(address);
    // An address that is already invited changes nothing, so completed cards stay completed. A
    // newly invited one starts with the whole plan open.
    if (!invited_.insert(normalized).second) return;
    if (normalized != email) completedCards_.clear();
}

void InMemoryControlPlane::receive(const CollectionClientEvent& event) { events_.push_back(event); }

HTTPResponse InMemoryControlPlane::send(const HTTPRequest& request) {
    std::string authorization;
    for (const auto& [name, value] : request.headers) {
        // Header names match in any letter case; if the header occurs twice, the last one wins.
        if (equalsIgnoringASCIICase(name, "Authorization")) authorization = value;
    }
    const std::string path = URLReference::parse(request.url).path;
    // Recorded before routing, so paths that end in 404 or in a thrown MalformedBody are noted
    // too.
    requestPaths_.push_back(path);

    if (request.method == "GET" && path == "/v1/onboarding/capabilities") {
        return answer(200, {{"onboarding_mode", "email_direct"},
                            {"otp_required", false},
                            {"claim_path", "/v1/onboarding/claim"},
                            {"code_length", 6}});
    }
    // The body is decoded before claim() runs, so a malformed one throws without being counted in
    // `claimRequests_`.
    if (request.method == "POST" && path == "/v1/onboarding/claim") return claim(decodedBody(request));
    if (request.method == "POST" && path == "/v1/collection-session") return openSession(authorization);
    if (request.method == "POST" && path.starts_with("/v1/collection/") && path.ends_with("/consent")) {
        // Decoding comes before the token check here: a malformed body throws even when the token
        // is missing.
        return recordConsent(path, authorization, decodedBody(request));
    }
    return answer(404, {{"error", "no route for " + request.method + " " + path}});
}

HTTPResponse InMemoryControlPlane::claim(const JSON& body) {
    // Refused claims count as well.
    ++claimRequests_;
    // Only the letter case is evened out here. Surrounding spaces are not trimmed as in
    // registerEmail(), so they lead to a refusal. A missing address becomes the empty string.
    const std::string address = asciiLowercase(stringMember(body, "email").value_or(""));
    if (!invited_.contains(address)) return answer(403, {{"error", notInvitedText}, {"reason", "not_eligible"}});

    const auto& cards = SessionTaskSnapshot::planCards().at(previewPlanVersion);
    const auto requested = stringMember(body, "requested_session_code");
    // A named card must belong to the plan, but it may already be completed.
    if (requested && std::find(cards.begin(), cards.end(), *requested) == cards.end()) {
        return answer(409, {{"error", "session " + *requested + " is not part of plan " + previewPlanVersion},
                            {"reason", "task_unavailable"}});
    }
    // The first card in plan order that is not completed; end() when the plan is done.
    const auto open = std::find_if(cards.begin(), cards.end(),
                                   [this](const std::string& card) { return !completedCards_.contains(card); });
    // Naming a card is the way past a finished plan, so this refusal applies only when the member
    // is absent.
    if (!body.contains("requested_session_code") && open == cards.end()) {
        return answer(409, {{"error", "plan " + previewPlanVersion +
                                          " is complete; an explicit staff-requested session code is required "
                                          "for re-collection"},
                            {"reason", "plan_complete"}});
    }

    // A named card goes first, then the first open one. With cards a, b and c and a completed, a
    // claim without a name gets b as attempt 1, while naming a gives a as attempt 2.
    const std::string sessionCode = requested.value_or(open != cards.end() ? *open : cards.front());
    // Numbered by the tokens issued so far: the first claim gets col_preview_1 and the token
    // stc_preview_col_preview_1. A repeated claim by the same address gets a new pair, and the
    // earlier token keeps working.
    const std::string collectionID = previewCollectionPrefix + std::to_string(issued_.size() + 1);
    const std::string token = previewTokenPrefix + collectionID;
    const std::string label = "P" + std::to_string(participantNo);
    JSON task = {{"participant_no", participantNo},
                 {"participant_label", label},
                 {"batch", "阶段1"},
                 {"plan_version", previewPlanVersion},
                 {"cards", cards},
                 {"session_code", sessionCode},
                 {"attempt", completedCards_.contains(sessionCode) ? 2 : 1},
                 {"campaign", SessionTaskSnapshot::campaignID}};
    // `issued_` takes its copy of the task before the answer below moves it away; the other way
    // round, openSession() would send an empty task.
    issued_[token] = Issued{collectionID, "participants/" + label + "/sessions/" + sessionCode + "/" + collectionID,
                            task};
    return answer(200, {{"masked_label", maskedAddress(address)},
                        {"collection_id", collectionID},
                        {"collection_token", token},
                        {"expires_at", "2026-07-29T00:00:00Z"},
                        {"task", std::move(task)}});
}

const InMemoryControlPlane::Issued* InMemoryControlPlane::authorized(const std::string& authorization) const {
    static const std::string scheme = "Bearer ";
    // The scheme must match exactly, including letter case and the one space. Null means no valid
    // token, and the result otherwise points into `issued_`.
    if (!authorization.starts_with(scheme)) return nullptr;
    const auto found = issued_.find(authorization.substr(scheme.size()));
    return found == issued_.end() ? nullptr : &found->second;
}

HTTPResponse InMemoryControlPlane::openSession(const std::string& authorization) const {
    const Issued* claims = authorized(authorization);
    if (claims == nullptr) return unauthorized();
    // Nothing is stored, so the same token can open its session repeatedly and gets the same
    // answer.
    return answer(201, {{"collection_id", claims->collectionID},
                        {"gaze_profile_id", profileID},
                        {"status", "pending_consent"},
                        {"object_prefix", claims->objectPrefix},
                        {"part_size_bytes", 8388608},
                        {"policy", policy_.toJSON()},
                        {"task", claims->task}});
}

HTTPResponse InMemoryControlPlane::recordConsent(const std::string& path, const std::string& authorization,
                                                 const JSON& body) {
    const Issued* claims = authorized(authorization);
    // The token must belong to the collection named in the path; a valid token for another one is
    // refused. The null check has to come first.
    if (claims == nullptr || path != "/v1/collection/" + claims->collectionID + "/consent") return unauthorized();
    // Counts authorized attempts only, including those refused below.
    ++consentRequests_;

    const auto accepted = body.find("accepted");
    // Only the boolean true is consent; the string "true" or the number 1 is refused.
    if (accepted == body.end() || !accepted->is_boolean() || !accepted->get<bool>()) {
        return answer(400, {{"error", "consent not accepted"}});
    }
    // A missing hash compares unequal and is refused like a wrong one, so consent is tied to the
    // exact policy that openSession() sent.
    if (stringMember(body, "policy_hash") != policy_.hash) return answer(409, {{"error", "policy hash mismatch"}});
    // Only presence is checked: the picture is not decoded, and a name made of spaces passes.
    if (stringMember(body, "signer_name").value_or("").empty() ||
        stringMember(body, "signature_png_base64").value_or("").empty()) {
        return answer(400, {{"error", "a legal name and a drawn signature are required by this consent policy"}});
    }
    // The retention choice is echoed without being compared with the policy's options; if absent,
    // it comes back empty.
    return answer(200, {{"consent_record_id", previewConsentRecordID},
                        {"policy_version", policy_.version()},
                        {"policy_hash", policy_.hash},
                        {"retention_option_id", stringMember(body, "retention_option_id").value_or("")},
                        {"recorded_at", "2026-07-28T00:31:00Z"},
                        {"status", "upload_pending"}});
}
