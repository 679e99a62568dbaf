/*
 * Plays the server side of the collection protocol inside the process, answering HTTP requests
 * from maps held in memory. A request is logged, routed by its method and decoded path, and passed
 * to one handler. The handlers build on shared state: a claim or a verified code mints a token,
 * the token opens a session, consent recorded on that session unlocks part signing, and completion
 * joins the stored parts and compares them with what the client declared. Signing and completion
 * are refused until consent exists. A body that is not JSON leaves the handler reading it as an
 * exception, not as an answer.
 */
#include "DivorTestSupport/StrictControlPlane.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <utility>

#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/URLReference.h"
#include "DivorTestSupport/ConsentPolicyFixture.h"

using JSON = nlohmann::json;

namespace {

// The order is the order of assignment, not a sorted list: with S1 and S3 completed, the next
// claim without a requested card gets S5.
const std::vector<std::string> seedPlanCards = {"S1", "S3", "S5", "S6", "S2", "S4", "S7", "S8"};
const std::string notEligibleCodeText =
    "如果这个邮箱在本次采集的邀请名单内，验证码已经发送；若几分钟内没有收到，请联系为您安排采集的同事。";
const std::string notInvitedClaimText =
    "这个邮箱不在本次采集的邀请名单内。请联系为您安排采集的同事确认应当使用哪个邮箱。";
// Fields that openSession refuses in a request body, because the same facts are taken from the
// token.
const std::vector<std::string> clientIdentityKeys = {"customer_id",       "gaze_profile_id", "collection_id",
                                                     "client_session_id", "session_id",      "object_prefix",
                                                     "email"};

// Read in both directions, by routeName and routeNamed, so both the routes and the names must be
// unique. The array size has to grow with a new route.
const std::array<std::pair<StrictControlPlane::Route, const char*>, 11> routeNames = {{
    {StrictControlPlane::Route::capabilities, "capabilities"},
    {StrictControlPlane::Route::claim, "claim"},
    {StrictControlPlane::Route::requestOTP, "request-otp"},
    {StrictControlPlane::Route::verify, "verify"},
    {StrictControlPlane::Route::openSession, "collection-session"},
    {StrictControlPlane::Route::consent, "consent"},
    {StrictControlPlane::Route::signPart, "sign-part"},
    {StrictControlPlane::Route::storePart, "store-part"},
    {StrictControlPlane::Route::complete, "complete"},
    {StrictControlPlane::Route::status, "status"},
    {StrictControlPlane::Route::unmatched, "unmatched"},
}};

// Returns -1 for a character that is not a hex digit; percentDecoded relies on that to refuse a
// bad escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes the sequence length from the lead byte, gathers six bits from each continuation byte, then
// checks the resulting code point. Empty text is valid.
bool isValidUTF8(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            ++index;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, minimum = 0x80, value = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, minimum = 0x800, value = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, minimum = 0x10000, value = lead & 0x07u;
        } else {
            return false;
        }
        // Tested before the continuation bytes are read, so a sequence cut off at the end of the
        // text is refused without reading past it.
        if (index + length > text.size()) return false;
        for (std::size_t offset = 1; offset < length; ++offset) {
            const auto next = static_cast<unsigned char>(text[index + offset]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3Fu);
        }
        // The minimum refuses overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 that three
        // bytes must reach. The last range refuses surrogates, such as ED A0 80, which decodes to
        // 0xD800.
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        index += length;
    }
    return true;
}

// Absent when a "%" is not followed by two hex digits or the result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '%') {
            decoded.push_back(text[index]);
            continue;
        }
        // Two characters must follow the "%". For "%41" the index is 0 and the size 3, so 2 >= 3
        // is false and decoding goes on; "%4" has size 2 and is refused.
        if (index + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[index + 1]);
        const int low = hexValue(text[index + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        index += 2;
    }
    // Checked on the whole result, since a character of several bytes arrives as several escapes
    // and is incomplete in between.
    if (!isValidUTF8(decoded)) return std::nullopt;
    return decoded;
}

// Letters and digits stay; every other byte becomes "%" and two upper-case hex digits.
std::string percentEncodedKey(std::string_view key) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : key) {
        // The cast keeps bytes above 0x7F positive; a negative value would break both the shift
        // and the table index below.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) {
            encoded.push_back(c);
        } else {
            // High half first. A "/" is 0x2F and becomes "%2F", so a key with slashes travels as a
            // single path segment.
            encoded += {'%', hex[byte >> 4], hex[byte & 0x0F]};
        }
    }
    return encoded;
}

// A missing or non-string address becomes the empty string. ASCII letters are lowered but spaces
// are not trimmed, so the keys of the invites must be stored in lower case to be found.
std::string lowercasedEmail(const JSON& body) {
    const auto found = body.find("email");
    if (found == body.end() || !found->is_string()) return "";
    return asciiLowercase(found->get<std::string>());
}

// Absent for a missing key and for a value of another type, null included. Callers compare the
// result directly with a string, and an absent value never equals one.
std::optional<std::string> stringValue(const JSON& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Accepts JSON integers alone: 4 is taken, while 4.0 and "4" are absent.
std::optional<std::int64_t> integerValue(const JSON& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end()) return std::nullopt;
    // Must come before the signed test, because is_number_integer is also true for unsigned values
    // and would let a large one through without the range check.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return std::nullopt;
}

// A decimal integer with an optional sign and nothing else around it.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // The negative side reaches one further than the positive side, 2^63 against 2^63 - 1.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the magnitude cannot overflow. With the positive limit
        // ending in 807 and 922337203685477580 read so far, a 7 still fits, while an 8 lowers the
        // quotient to ...579 and is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // 2^63 has no positive counterpart in int64, so negating it after a cast would overflow; the
    // minimum is returned directly.
    if (magnitude == std::uint64_t{1} << 63) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

// Splits at "/" and drops empty pieces, so leading, trailing and doubled slashes do not shift the
// positions. "/v1/collection/col_strict_1/consent" gives four segments with the collection id at
// index 2, where authorize looks for it.
std::vector<std::string> nonEmptySegments(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The start may equal the size after a trailing slash; that last round finds no slash, adds
    // nothing and leaves the loop.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) segments.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

// Pads to three characters but never shortens: 7 gives "007" and 1000 gives "1000".
std::string format03(std::int64_t number) {
    char text[32];
    std::snprintf(text, sizeof text, "%03lld", static_cast<long long>(number));
    return text;
}

// Same padding to two characters, used for attempt numbers: 2 gives "02".
std::string format02(std::int64_t number) {
    char text[32];
    std::snprintf(text, sizeof text, "%02lld", static_cast<long long>(number));
    return text;
}

// A manifest value as the mismatch texts quote it.
std::string valueText(const JSON& object, const char* key) {
    const auto found = object.find(key);
    // An absent field is quoted as "nil", whereas a JSON null goes through dump below and reads
    // "null".
    if (found == object.end()) return "nil";
    if (found->is_string()) return found->get<std::string>();
    // The replace handler keeps dump from throwing on invalid UTF-8 nested in the value, so a
    // mismatch text can still be built.
    return found->dump(-1, ' ', false, JSON::error_handler_t::replace);
}

}  // namespace

// Seeds one enabled and one disabled invite. Neither has a participant number, so a claim by the
// enabled one gets no task and its objects go under "profiles/".
StrictControlPlane::StrictControlPlane() : policy(ConsentPolicyFixture::fixtureForTesting("2026-07-31.v3")) {
    invites[firstSeedEmail] = Invite{"8f14e45f-ceea-467a-9575-0e3f1c2b7b11", true, std::nullopt, "阶段1",
                                     seedPlanCards, "formal-v1"};
    invites[secondSeedEmail] = Invite{"3d2f9c81-7b44-4a6e-91c0-5ad07e2f14d9", false, std::nullopt, "阶段1",
                                      seedPlanCards, "formal-v1"};
}

// Giving the invite a participant number is what switches on plan checks in claim and card
// assignment in mint.
StrictControlPlane::Invite StrictControlPlane::fixedPlanInvite(std::string gazeProfileID, std::int64_t participantNo) {
    return Invite{std::move(gazeProfileID), true, participantNo, "阶段1", seedPlanCards, "formal-v1"};
}

// Expects the decoded path without its query, and the method in upper case. The suffix tests
// ignore what comes before, so "/x/y/z/consent" also reaches the consent handler; authorize then
// compares the third segment with the token's collection. No request can satisfy two of these
// tests, so their order is free.
StrictControlPlane::Route StrictControlPlane::route(std::string_view method, std::string_view path) {
    if (method == "GET" && path == "/v1/onboarding/capabilities") return Route::capabilities;
    if (method == "POST" && path == "/v1/onboarding/claim") return Route::claim;
    if (method == "POST" && path == "/v1/onboarding/request-otp") return Route::requestOTP;
    if (method == "POST" && path == "/v1/onboarding/verify") return Route::verify;
    if (method == "POST" && path == "/v1/collection-session") return Route::openSession;
    if (method == "POST" && path.ends_with("/consent")) return Route::consent;
    if (method == "POST" && path.ends_with("/sign-part")) return Route::signPart;
    if (method == "PUT" && path.starts_with("/_store/")) return Route::storePart;
    if (method == "POST" && path.ends_with("/complete")) return Route::complete;
    if (method == "GET" && path.starts_with("/v1/collection/")) return Route::status;
    return Route::unmatched;
}

std::string StrictControlPlane::routeName(Route value) {
    for (const auto& [candidate, name] : routeNames) {
        if (candidate == value) return name;
    }
    return "unmatched";
}

// The inverse of routeName; an unknown name is absent, but "unmatched" is itself a valid name.
std::optional<StrictControlPlane::Route> StrictControlPlane::routeNamed(std::string_view name) {
    for (const auto& [candidate, candidateName] : routeNames) {
        if (name == candidateName) return candidate;
    }
    return std::nullopt;
}

std::string StrictControlPlane::decodedPath(std::string_view url) {
    const std::string raw = URLReference::parse(url).path;
    // A malformed escape does not fail the request; the raw path is used for logging and routing
    // instead.
    return percentDecoded(raw).value_or(raw);
}

HTTPResponse StrictControlPlane::json(int status, const nlohmann::json& object) {
    std::string body;
    try {
        body = object.dump();
    } catch (const nlohmann::json::exception&) {
        // dump throws on a string that is not valid UTF-8. The answer then keeps its status and
        // has an empty body.
        body.clear();
    }
    return HTTPResponse(status, {{"Content-Type", "application/json"}}, std::move(body));
}

// An absent or empty body counts as an empty object, and so does valid JSON of another kind, such
// as an array. Handlers can therefore look up keys without checking the type first. Text that does
// not parse throws MalformedBody, which passes out through send.
nlohmann::json StrictControlPlane::decodeBody(const HTTPRequest& request) {
    if (!request.body || request.body->empty()) return JSON::object();
    // The system's one reader: a number out of range or nesting too deep is a
    // malformed body like any other.
    std::optional<JSON> parsed = JSONText::parse(*request.body);
    if (!parsed) throw MalformedBody("request body is not JSON");
    return parsed->is_object() ? std::move(*parsed) : JSON::object();
}

// Shared by the handlers that need a token, so an absent token, an unknown one and one for another
// collection look the same to the client.
HTTPResponse StrictControlPlane::unauthorized() {
    return json(401, {{"error", "missing or invalid collection token"}});
}

// Looks the bearer token up among those minted and returns a copy of its claims. A caller whose
// path names a collection passes that path as well; openSession passes none, since its path
// carries no id.
std::optional<StrictControlPlane::Issued> StrictControlPlane::authorize(
    const std::optional<std::string>& authorization, const std::optional<std::string>& path) const {
    static const std::string scheme = "Bearer ";
    if (!authorization || !authorization->starts_with(scheme)) return std::nullopt;
    const auto found = issued.find(authorization->substr(scheme.size()));
    if (found == issued.end()) return std::nullopt;
    if (path) {
        const auto segments = nonEmptySegments(*path);
        // Ties the token to its own collection: one minted for col_strict_1 is refused on
        // "/v1/collection/col_strict_2/complete". Paths with fewer than three segments are refused
        // before the index is used.
        if (segments.size() < 3 || segments[2] != found->second.collectionID) return std::nullopt;
    }
    return found->second;
}

HTTPResponse StrictControlPlane::send(const HTTPRequest& request) {
    std::optional<std::string> authorization;
    for (const auto& [name, value] : request.headers) {
        // If the header appears more than once, the last value wins.
        if (equalsIgnoringASCIICase(name, "Authorization")) authorization = value;
    }
    const std::string path = decodedPath(request.url);
    // Logged before routing, so requests that end in 404, are refused or carry a malformed body
    // appear in the log too.
    requestLog.push_back({request.method, path, authorization});

    switch (route(request.method, path)) {
        case Route::capabilities:
            return capabilities();
        case Route::claim:
            return claim(decodeBody(request));
        case Route::requestOTP:
            return requestOTP(decodeBody(request));
        case Route::verify:
            return verify(decodeBody(request));
        case Route::openSession:
            return openSession(request, authorization);
        case Route::consent:
            return recordConsent(request, path, authorization);
        case Route::signPart:
            return signPart(request, path, authorization);
        case Route::storePart:
            return storePart(request, path);
        case Route::complete:
            return complete(request, path, authorization);
        case Route::status:
            return status(path, authorization);
        case Route::unmatched:
            break;
    }
    return json(404, {{"error", "no route for " + request.method + " " + path}});
}

// MARK: onboarding

HTTPResponse StrictControlPlane::capabilities() const {
    // Has to agree with claim, which answers 404 in "otp" mode; that is why the claim path is null
    // there.
    const bool otp = onboardingMode == "otp";
    return json(200, {{"onboarding_mode", onboardingMode},
                      {"otp_required", otp},
                      {"claim_path", otp ? nlohmann::json(nullptr) : nlohmann::json("/v1/onboarding/claim")},
                      {"code_length", 6}});
}

namespace {

// Used by claim, requestOTP and verify, so a locked address gets the same 429 from each.
HTTPResponse lockedResponse(HTTPResponse (*make)(int, const JSON&)) {
    return make(429, {{"error", "尝试次数过多，请稍后再试。"}, {"reason", "locked"}, {"retry_after_seconds", 900}});
}

}  // namespace

// Null for an unknown address as well as a disabled one, so callers answer both alike. The pointer
// leads into the invites map and must not outlive its entry.
const StrictControlPlane::Invite* StrictControlPlane::enabledInvite(const std::string& email) const {
    const auto found = invites.find(email);
    if (found == invites.end() || !found->second.enabled) return nullptr;
    return &found->second;
}

HTTPResponse StrictControlPlane::claim(const nlohmann::json& body) {
    // Behaves as if the route did not exist, with the same text as an unmatched route. The counter
    // and the recorded bodies stay untouched.
    if (onboardingMode == "otp") return json(404, {{"error", "no route for POST /v1/onboarding/claim"}});
    // Counted before the checks, so refused claims are included.
    ++claimRequests;
    claimBodies.push_back(body);
    const std::string email = lowercasedEmail(body);
    // Wrong codes given to verify lock the address for claims too.
    if (lockedOut.contains(email)) return lockedResponse(&StrictControlPlane::json);
    const Invite* invite = enabledInvite(email);
    if (invite == nullptr) return json(403, {{"error", notInvitedClaimText}, {"reason", "not_eligible"}});

    const auto requested = stringValue(body, "requested_session_code");
    if (invite->participantNo) {
        const auto& cards = invite->planCards;
        // A requested card must be in the plan, but it may already be completed: that is how a
        // repeat is asked for.
        if (requested && std::find(cards.begin(), cards.end(), *requested) == cards.end()) {
            return json(409, {{"error", "session " + *requested + " is not part of plan " + invite->planVersion},
                              {"reason", "task_unavailable"}});
        }
        // An empty plan also counts as completed, because all_of is true for an empty range.
        const bool allCompleted = std::all_of(cards.begin(), cards.end(),
                                              [this](const std::string& card) { return completedCards.contains(card); });
        if (!body.contains("requested_session_code") && allCompleted) {
            return json(409, {{"error", "plan " + invite->planVersion +
                                            " is complete; an explicit staff-requested session code is required "
                                            "for re-collection"},
                              {"reason", "plan_complete"}});
        }
    }
    return json(200, mint(email, *invite, requested));
}

HTTPResponse StrictControlPlane::requestOTP(const nlohmann::json& body) {
    ++otpRequests;
    const std::string email = lowercasedEmail(body);
    if (lockedOut.contains(email)) return lockedResponse(&StrictControlPlane::json);
    if (enabledInvite(email) == nullptr) return json(403, {{"error", notEligibleCodeText}, {"reason", "not_eligible"}});
    // Asking again sets the code anew but does not reset the count of wrong attempts.
    pendingCode[email] = oneTimeCode;
    return json(200, {{"sent", true},
                      {"detail", "验证码已发送，请查收邮件（有效期 10 分钟）。"},
                      {"expires_in_seconds", 600},
                      {"code_length", 6}});
}

HTTPResponse StrictControlPlane::verify(const nlohmann::json& body) {
    const std::string email = lowercasedEmail(body);
    const std::string code = stringValue(body, "code").value_or("");
    // Comes before the code is compared, so even the right code is refused once the address is
    // locked.
    if (lockedOut.contains(email)) return lockedResponse(&StrictControlPlane::json);
    const Invite* invite = enabledInvite(email);
    const auto pending = pendingCode.find(email);
    if (invite == nullptr || pending == pendingCode.end()) {
        return json(403, {{"error", notEligibleCodeText}, {"reason", "not_eligible"}});
    }
    if (code == pending->second) {
        // The code works once: a second verify with it finds nothing pending and is answered as
        // not eligible. The wrong attempts are forgotten at the same time.
        pendingCode.erase(pending);
        failedAttempts.erase(email);
        return json(200, mint(email, *invite, std::nullopt));
    }
    const std::int64_t failures = failedAttempts[email];
    failedAttempts[email] = failures + 1;
    // The count read here excludes the current attempt. Wrong codes one to four see 0 to 3 and
    // report 4, 3, 2 and 1 attempts left; the fifth sees 4 and locks the address.
    if (failures >= 4) {
        lockedOut.insert(email);
        pendingCode.erase(email);
        return lockedResponse(&StrictControlPlane::json);
    }
    return json(403, {{"error", "验证码不正确。"}, {"reason", "wrong_code"}, {"attempts_remaining", 4 - failures}});
}

std::string StrictControlPlane::maskEmail(std::string_view email) {
    // Split at the first "@" that ends a non-empty segment, empty segments dropped.
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    std::size_t index = 0;
    for (; index < email.size(); ++index) {
        if (email[index] != '@') continue;
        // A leading "@" ends an empty segment, so the search goes on: "@a@b" splits into "a" and
        // "b". After the first real split the rest stays whole, and "a@b@c" gives "a***@b@c".
        const bool appended = index > start;
        if (appended) segments.push_back(email.substr(start, index - start));
        start = index + 1;
        if (appended) break;
    }
    if (start < email.size()) segments.push_back(email.substr(start));
    if (segments.size() != 2) return "***";
    const auto lead = static_cast<unsigned char>(segments[0].front());
    // Takes the length of the first character from its UTF-8 lead byte, so the label is not cut in
    // the middle of a character and stays encodable as JSON.
    const std::size_t firstLength = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    return std::string(segments[0].substr(0, firstLength)) + "***@" + std::string(segments[1]);
}

// Creates the collection id and token, chooses the card for an invite with a participant number,
// and stores what later requests need: the claims under the token and the task under the
// collection id. Callers have already checked eligibility.
nlohmann::json StrictControlPlane::mint(const std::string& email, const Invite& invite,
                                        const std::optional<std::string>& requestedSessionCode) {
    // Numbered from the count of issued tokens, starting at col_strict_1. Removing entries from
    // that map could make a later id repeat one still in use.
    const std::string collectionID = "col_strict_" + std::to_string(issued.size() + 1);
    const std::string token = tokenPrefix + collectionID;
    nlohmann::json answer = {{"masked_label", maskEmail(email)},
                             {"collection_id", collectionID},
                             {"collection_token", token},
                             {"expires_at", "2026-07-29T00:00:00Z"}};
    // The prefix for invites without a participant number; the branch below replaces it.
    std::string objectPrefix = "profiles/" + invite.gazeProfileID + "/raw/" + collectionID;
    if (invite.participantNo) {
        std::string sessionCode;
        // A requested card wins, then the first card not yet completed, then the first card of the
        // plan. The last case is reached through verify, which has no check for a finished plan.
        // An empty plan leaves the code empty.
        if (requestedSessionCode) {
            sessionCode = *requestedSessionCode;
        } else {
            const auto open = std::find_if(invite.planCards.begin(), invite.planCards.end(),
                                           [this](const std::string& card) { return !completedCards.contains(card); });
            if (open != invite.planCards.end()) {
                sessionCode = *open;
            } else if (!invite.planCards.empty()) {
                sessionCode = invite.planCards.front();
            }
        }
        // Depends only on whether the card is completed, so a third round of the same card is
        // still attempt 2.
        const int attempt = completedCards.contains(sessionCode) ? 2 : 1;
        const std::string label = "P" + format03(*invite.participantNo);
        // For participant 999, card S1 and the first token this is
        // "participants/P999/sessions/S1/col_strict_1".
        objectPrefix = "participants/" + label + "/sessions/" + sessionCode + "/" + collectionID;
        nlohmann::json task = {{"participant_no", *invite.participantNo},
                               {"participant_label", label},
                               {"batch", invite.batch},
                               {"plan_version", invite.planVersion},
                               {"cards", invite.planCards},
                               {"session_code", sessionCode},
                               {"attempt", attempt},
                               {"campaign", "formal-v4-2026-08"}};
        // Copied here before the move below; in the other order the stored task would be emptied.
        // identityMismatch reads this copy at completion.
        tasks[collectionID] = task;
        answer["task"] = std::move(task);
    }
    issued[token] = Issued{invite.gazeProfileID, collectionID, objectPrefix};
    return answer;
}

// MARK: collection routes

bool StrictControlPlane::hasUploadCapability(const std::string& collectionID) const {
    const auto found = sessions.find(collectionID);
    return found != sessions.end() && found->second.consentID.has_value() && !consentRevoked;
}

nlohmann::json StrictControlPlane::policyPayload() const {
    // Encodes the policy to text and reads it back, so the answer holds what survives the
    // encoding. Text that cannot be read back is an error here instead of a damaged policy at the
    // client.
    const auto parsed = JSONText::parse(JSONText::compact(policy.toJSON()));
    if (!parsed) throw JSONEncodingError("the consent policy did not survive its own encoding");
    return parsed->is_object() ? *parsed : nlohmann::json::object();
}

HTTPResponse StrictControlPlane::openSession(const HTTPRequest& request,
                                             const std::optional<std::string>& authorization) {
    const auto claims = authorize(authorization, std::nullopt);
    if (!claims) return unauthorized();
    const nlohmann::json body = decodeBody(request);
    // Recorded before the identity check, so a refused body can still be inspected.
    createSessionBodies.push_back(body);

    std::vector<std::string> rejected;
    for (const auto& key : clientIdentityKeys) {
        // Presence is enough: an identity field is refused even when its value is null.
        if (body.contains(key)) rejected.push_back(key);
    }
    if (!rejected.empty()) {
        // Sorted so the message does not depend on the order of the key list: session_id and email
        // are reported as "email, session_id".
        std::sort(rejected.begin(), rejected.end());
        std::string joined;
        for (const auto& key : rejected) joined += (joined.empty() ? "" : ", ") + key;
        return json(400, {{"error", "identity is derived from the collection token; remove client-submitted field(s): " +
                                        joined},
                          {"rejected_fields", rejected}});
    }

    // Opening again replaces the session and drops its consent, so the client must consent anew
    // before it can sign more parts.
    sessions[claims->collectionID] = Session{claims->gazeProfileID, claims->objectPrefix, std::nullopt};
    nlohmann::json answer = {{"collection_id", claims->collectionID},
                             {"gaze_profile_id", claims->gazeProfileID},
                             {"status", "pending_consent"},
                             {"object_prefix", objectPrefixOverride.value_or(claims->objectPrefix)},
                             {"part_size_bytes", 4},
                             {"policy", policyPayload()}};
    if (const auto task = tasks.find(claims->collectionID); task != tasks.end()) answer["task"] = task->second;
    return json(201, answer);
}

HTTPResponse StrictControlPlane::recordConsent(const HTTPRequest& request, const std::string& path,
                                               const std::optional<std::string>& authorization) {
    const auto claims = authorize(authorization, path);
    if (!claims) return unauthorized();
    const nlohmann::json body = decodeBody(request);
    consentBodies.push_back(body);

    const auto accepted = body.find("accepted");
    // Only the JSON value true counts; 1 and "true" are refused like a missing field.
    if (accepted == body.end() || !accepted->is_boolean() || !accepted->get<bool>()) {
        return json(400, {{"error", "consent not accepted"}});
    }
    // A missing hash is absent and therefore unequal, so it gets the same 409 as a wrong one.
    if (stringValue(body, "policy_hash") != policy.hash) return json(409, {{"error", "policy hash mismatch"}});
    // Tests for emptiness alone; a name made of spaces passes.
    if (policy.requiresSignerName() && stringValue(body, "signer_name").value_or("").empty()) {
        return json(400, {{"error", "signer_name is required by this consent policy"}});
    }
    if (policy.requiresDrawnSignature() && stringValue(body, "signature_png_base64").value_or("").empty()) {
        return json(400, {{"error", "signature_png_base64 is required by this consent policy"}});
    }

    // Consent lives on the session, so openSession has to come before this call for uploads to be
    // unlocked.
    if (const auto session = sessions.find(claims->collectionID); session != sessions.end()) {
        session->second.consentID = consentRecordID;
    }
    return json(200, {{"consent_record_id", consentRecordID},
                      {"policy_version", policy.version()},
                      {"policy_hash", policy.hash},
                      {"retention_option_id", stringValue(body, "retention_option_id").value_or("")},
                      {"recorded_at", "2026-07-28T00:31:00Z"},
                      {"status", "upload_pending"}});
}

HTTPResponse StrictControlPlane::signPart(const HTTPRequest& request, const std::string& path,
                                          const std::optional<std::string>& authorization) {
    const auto claims = authorize(authorization, path);
    if (!claims) return unauthorized();
    // Checked at each signing, so a client with a valid token still gets nothing to upload to
    // without consent.
    if (!hasUploadCapability(claims->collectionID)) {
        return json(403, {{"error", "no valid consent record; upload capability withheld"}});
    }
    const nlohmann::json body = decodeBody(request);
    const std::string objectKey = stringValue(body, "object_key").value_or("");
    const std::int64_t partNumber = integerValue(body, "part_number").value_or(0);
    const auto sizeBytes = integerValue(body, "size_bytes");
    // A missing or non-integer size is answered like one that is too large. Zero and a size equal
    // to the cap are accepted.
    if (!sizeBytes || *sizeBytes < 0 || *sizeBytes > maxPartBytes) {
        return json(413, {{"error", "part exceeds the per-part cap of " + std::to_string(maxPartBytes) + " bytes"}});
    }
    // The added "/" matters: without it the prefix ending in col_strict_1 would also cover keys of
    // col_strict_10.
    if (!objectKey.starts_with(claims->objectPrefix + "/")) {
        return json(403, {{"error", "object key outside the granted prefix"}});
    }
    return json(200, {{"object_key", objectKey},
                      {"part_number", partNumber},
                      {"method", "PUT"},
                      {"upload_url", uploadOrigin + "/_store/" + percentEncodedKey(objectKey) +
                                         "?part_number=" + std::to_string(partNumber)},
                      {"headers", nlohmann::json::object()},
                      {"max_bytes", *sizeBytes},
                      {"expires_at", "2026-07-28T01:00:00Z"}});
}

HTTPResponse StrictControlPlane::storePart(const HTTPRequest& request, const std::string& path) {
    // The path was decoded once already, which undoes exactly the encoding the
    // signed address applied; a second decoding would turn a "%" in a key into
    // another key.
    const std::string objectKey = path.substr(std::string_view("/_store/").size());

    std::int64_t partNumber = 0;
    if (const auto query = URLReference::parse(request.url).query) {
        // The query is split while still encoded, so an escaped "&" or "=" inside a value does not
        // break an item apart.
        std::string_view rest = *query;
        while (true) {
            const auto ampersand = rest.find('&');
            // With no further "&" the position is npos and the item is the whole rest.
            const std::string_view item = rest.substr(0, ampersand);
            const auto equals = item.find('=');
            const auto name = percentDecoded(item.substr(0, equals));
            if (name == "part_number") {
                const auto value = equals == std::string_view::npos
                                       ? std::optional<std::string>()
                                       : percentDecoded(item.substr(equals + 1));
                // The first part_number decides, and a missing or malformed value gives 0.
                // "a=1&part_number=3" skips the first item and yields 3.
                partNumber = value ? decimalInteger(*value).value_or(0) : 0;
                break;
            }
            if (ampersand == std::string_view::npos) break;
            rest.remove_prefix(ampersand + 1);
        }
    }

    std::string bytes = request.body.value_or("");
    // The first 32 hex digits of the content's digest, in quotes. It must be computed before the
    // bytes are moved into storage.
    const std::string etag = "\"" + FileDigest::sha256Hex(bytes).substr(0, 32) + "\"";
    // Sending the same part again replaces its bytes, while the log below keeps both uploads.
    storage[objectKey][partNumber] = StoredPart{std::move(bytes), etag};
    putPartLog.push_back({objectKey, partNumber});
    return HTTPResponse(200, {{"ETag", etag}}, "");
}

// Absent when the key has no parts at all, which differs from an object stored as one empty part:
// that gives an empty string. Gaps in the part numbers are not looked at here; complete compares
// the joined size and digest with the declared ones.
std::optional<std::string> StrictControlPlane::assembledData(const std::string& objectKey) const {
    const auto found = storage.find(objectKey);
    if (found == storage.end()) return std::nullopt;
    std::string data;
    for (const auto& [number, part] : found->second) data += part.bytes;
    return data;
}

HTTPResponse StrictControlPlane::complete(const HTTPRequest& request, const std::string& path,
                                          const std::optional<std::string>& authorization) {
    const auto claims = authorize(authorization, path);
    if (!claims) return unauthorized();
    // Asked again at the end, because consent can be revoked after the parts were signed.
    if (!hasUploadCapability(claims->collectionID)) {
        return json(403, {{"error", "consent revoked; refusing to finalize"}});
    }
    const nlohmann::json body = decodeBody(request);
    nlohmann::json objects = nlohmann::json::array();
    // If the list is missing, or one of its items is not an object, the whole list is treated as
    // empty and the loop below has nothing to compare.
    if (const auto found = body.find("objects"); found != body.end() && found->is_array() &&
                                                 std::all_of(found->begin(), found->end(),
                                                             [](const nlohmann::json& item) { return item.is_object(); })) {
        objects = *found;
    }
    for (const auto& object : objects) {
        const std::string key = stringValue(object, "object_key").value_or("");
        const auto data = assembledData(key);
        if (!data) return json(409, {{"error", "no uploaded parts for " + key}});
        // A missing size or digest is absent and so counts as a mismatch. The size is compared
        // first, and the first object that fails ends the request.
        if (integerValue(object, "size_bytes") != static_cast<std::int64_t>(data->size())) {
            return json(409, {{"error", "size mismatch for " + key}});
        }
        if (stringValue(object, "sha256") != FileDigest::sha256Hex(*data)) {
            return json(409, {{"error", "sha256 mismatch for " + key}});
        }
    }
    // The manifest is read from the uploaded parts, not from the request body, so it must be
    // stored before completion. A missing, unreadable or non-object manifest gets the same answer.
    const auto manifestData = assembledData(stringValue(body, "manifest_object_key").value_or(""));
    const auto manifest = manifestData ? JSONText::parse(*manifestData) : std::nullopt;
    if (!manifest || !manifest->is_object()) return json(409, {{"error", "manifest.json was not uploaded"}});
    if (const auto mismatch = identityMismatch(*claims, *manifest)) {
        return json(409, {{"error", "session identity mismatch: " + *mismatch}});
    }
    // Reached after the object, manifest and identity checks have passed; uploadStatus reads this
    // set before it looks at anything else.
    verifiedCollections.insert(claims->collectionID);
    return json(200, {{"collection_id", claims->collectionID}, {"status", "remote_verified"}});
}

HTTPResponse StrictControlPlane::status(const std::string& path,
                                        const std::optional<std::string>& authorization) const {
    const auto claims = authorize(authorization, path);
    if (!claims) return unauthorized();
    return json(200, {{"collection_id", claims->collectionID}, {"status", uploadStatus(*claims)}});
}

std::string StrictControlPlane::uploadStatus(const Issued& claims) const {
    // A verified collection stays verified: its checks were made when its
    // data, manifest and consent were all here, as a real server decides.
    if (verifiedCollections.contains(claims.collectionID)) return "training_ready";
    // Also the answer after revocation, unless the collection was verified before.
    if (!hasUploadCapability(claims.collectionID)) return "pending_consent";
    const std::string keyPrefix = claims.objectPrefix + "/";
    // Keys sharing a prefix lie next to each other in the sorted map, so the first key not below
    // the prefix is the only one that needs testing.
    const auto stored = storage.lower_bound(keyPrefix);
    const bool anyPart = stored != storage.end() && stored->first.starts_with(keyPrefix);
    return anyPart ? "multipart_uploading" : "upload_pending";
}

// Compares the object path first and then the manifest with the token's claims, and returns the
// text for the first difference. An absent result means they agree.
std::optional<std::string> StrictControlPlane::identityMismatch(const Issued& claims,
                                                                const nlohmann::json& manifest) const {
    const std::string& id = claims.collectionID;
    const std::string prefix = objectPrefixOverride.value_or(claims.objectPrefix);
    if (prefix.starts_with("participants/")) {
        const auto task = tasks.find(id);
        // Tasks exist only for invites with a participant number, so an override starting with
        // "participants/" fails here for other collections.
        if (task == tasks.end()) return "formal object path has no frozen task";
        const auto label = stringValue(task->second, "participant_label");
        const auto batch = stringValue(task->second, "batch");
        const auto code = stringValue(task->second, "session_code");
        const auto attempt = integerValue(task->second, "attempt");
        if (!label || !batch || !code || !attempt) return "formal object path has no frozen task";
        static const std::map<std::string, std::string> stages = {
            {"阶段0", "stage0"}, {"阶段1", "stage1"}, {"阶段2", "stage2"}, {"阶段3", "stage3"}};
        // The batch must be one of the four keys above; other text ends here, even for layouts
        // that do not use the stage.
        const auto stage = stages.find(*batch);
        if (stage == stages.end()) return "formal object path has an invalid stage";
        // The first attempt carries the bare card code, later ones a suffix: S1, then S1-02.
        const std::string attemptLabel = *attempt == 1 ? *code : *code + "-" + format02(*attempt);
        const std::string base = "participants/" + *label;
        // For P999, S1, attempt 2 in 阶段1 and col_strict_3 the endings after "participants/P999"
        // are "/sessions/S1/col_strict_3", "/stage1/S1-02", "/sessions/S1-02" and
        // "/sessions/S1/attempt-02/col_strict_3". The match is exact, so a trailing slash fails.
        const std::array<std::string, 4> accepted = {
            base + "/sessions/" + *code + "/" + id,
            base + "/" + stage->second + "/" + attemptLabel,
            base + "/sessions/" + attemptLabel,
            base + "/sessions/" + *code + "/attempt-" + format02(*attempt) + "/" + id,
        };
        if (std::find(accepted.begin(), accepted.end(), prefix) == accepted.end()) {
            return "object path " + prefix + " does not match " + *label + "/sessions/" + *code + "/" + id;
        }
    } else {
        // Outside "participants/" only the last segment is compared: "profiles/x/raw/col_strict_1"
        // belongs to col_strict_1.
        const auto segments = nonEmptySegments(prefix);
        const std::string last = segments.empty() ? "" : segments.back();
        if (last != id) return "object path names session " + last + " but the collection is " + id;
    }
    // The manifest must repeat the collection id in two fields and the profile id in a third. A
    // field that is missing or not a string fails the comparison too.
    if (stringValue(manifest, "collection_id") != id) {
        return "manifest collection_id is " + valueText(manifest, "collection_id") + " but this collection is " + id;
    }
    if (stringValue(manifest, "session_id") != id) {
        return "manifest session_id is " + valueText(manifest, "session_id") +
               " but the object path and the collection are " + id;
    }
    if (stringValue(manifest, "gaze_profile_id") != claims.gazeProfileID) {
        return "manifest gaze_profile_id is " + valueText(manifest, "gaze_profile_id");
    }
    return std::nullopt;
}
