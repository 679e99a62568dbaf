/*
 * Forwards control-plane requests to the strict transport and amends its answers with what is
 * remembered between requests: consents, completed collections, done cards, reported statuses,
 * failure reports and revoked tokens. send dispatches on the decoded path. Its handlers call the
 * strict transport first and act only on the answer they expect, so refusals and injected failures
 * pass through unchanged. What consent, signPart and complete record is later read by claim and
 * reopen. Two locks are involved, the plane's (through withPlane) and this class's own mutex. They
 * are taken one after the other, never nested, and neither is held here around a forwarded send.
 */
#include "DivorTestSupport/server/LoopbackControlPlane.h"

#include <algorithm>
#include <utility>

#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/URLReference.h"

using JSON = nlohmann::json;

namespace {

// The replace handler matters because dump throws on invalid UTF-8 by default, and answers can
// echo text that came from a client. Bad bytes become the replacement character instead.
HTTPResponse jsonResponse(int status, const JSON& object) {
    return HTTPResponse(status, {{"Content-Type", "application/json"}},
                        object.dump(-1, ' ', false, JSON::error_handler_t::replace));
}

// A missing body is parsed as empty text. Arrays, numbers and other JSON that is not an object
// give nullopt, so callers can look up keys without checking the type again.
std::optional<JSON> objectOf(const std::optional<std::string>& text) {
    std::optional<JSON> parsed = JSONText::parse(text.value_or(""));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

// A member that is null, a number or any other type counts as absent, which lets callers test one
// optional instead of handling the exception get would throw.
std::optional<std::string> stringMember(const JSON& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The header name matches in any case, but the scheme must be exactly "Bearer " with its one
// space: "bearer abc" yields no token. The text after the scheme is returned untrimmed.
std::optional<std::string> bearerToken(const HTTPRequest& request) {
    static const std::string scheme = "Bearer ";
    for (const auto& [name, value] : request.headers) {
        if (equalsIgnoringASCIICase(name, "Authorization") && value.starts_with(scheme)) {
            return value.substr(scheme.size());
        }
    }
    return std::nullopt;
}

// Empty pieces are dropped, so doubled, leading and trailing slashes do not shift the positions:
// "/v1/collection/c7/consent" gives v1, collection, c7, consent, and the collection is at index 2.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > start) found.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return found;
}

// The collection a /v1/collection/<id>/… path names.
std::string pathCollection(const std::string& path) {
    const auto pieces = segments(path);
    return pieces.size() >= 3 ? pieces[2] : "";
}

// Counts a request among the unanswered ones of its route while it lives.
class Unanswered {
public:
    // The mutex and the map are borrowed from the caller and must outlive this object. The
    // constructor and destructor each lock the mutex, so neither may run on a thread that already
    // holds it.
    Unanswered(std::mutex& mutex, std::map<std::string, std::int64_t>& counts, std::string route)
        : mutex_(mutex), counts_(counts), route_(std::move(route)) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[route_];
    }
    ~Unanswered() {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The entry goes away at zero, so the map lists only routes with requests in progress: two
        // requests count 2, then 1, then the route disappears.
        if (--counts_[route_] == 0) counts_.erase(route_);
    }
    // A copy would count down a second time for a single count up.
    Unanswered(const Unanswered&) = delete;
    Unanswered& operator=(const Unanswered&) = delete;

private:
    std::mutex& mutex_;
    std::map<std::string, std::int64_t>& counts_;
    std::string route_;
};

}  // namespace

LoopbackControlPlane::LoopbackControlPlane(std::shared_ptr<StrictControlPlaneTransport> strictValue)
    : strict(std::move(strictValue)) {}

// Test controls are answered even while unreachable, otherwise a test could not switch the server
// back on.
bool LoopbackControlPlane::answers(const HTTPRequest& request) const {
    return reachable || StrictControlPlane::decodedPath(request.url).starts_with(StrictControlPlaneTransport::controlPathPrefix);
}

HTTPResponse LoopbackControlPlane::send(const HTTPRequest& request) {
    const std::string path = StrictControlPlane::decodedPath(request.url);
    if (path == StrictControlPlaneTransport::controlPathPrefix + "unanswered") return listUnanswered(request);
    // Lives until send returns, after the handler has released its own locks, so the destructor
    // can take the mutex. Test controls are left out, which keeps them from showing up in the list
    // a test is polling.
    const std::optional<Unanswered> taken =
        path.starts_with(StrictControlPlaneTransport::controlPathPrefix)
            ? std::nullopt
            : std::make_optional<Unanswered>(
                  mutex, unanswered, StrictControlPlane::routeName(StrictControlPlane::route(request.method, path)));
    // This control and revoke-tokens come before the revocation check, so they work even when the
    // request carries a revoked token.
    if (path == StrictControlPlaneTransport::controlPathPrefix + "reachable") return setReachable(request);
    if (path == StrictControlPlaneTransport::controlPathPrefix + "revoke-tokens") {
        if (request.method != "POST") return jsonResponse(400, {{"error", "revoke-tokens takes POST"}});
        return revokeTokens();
    }
    // Refused before the strict transport sees the request, so the plane neither logs it nor
    // changes anything for it.
    if (isRevoked(request)) return jsonResponse(401, {{"error", "missing or invalid collection token"}});
    if (path == StrictControlPlaneTransport::controlPathPrefix + "client-events") {
        if (request.method != "GET") return jsonResponse(400, {{"error", "client-events takes GET"}});
        return listClientEvents();
    }
    if (path == StrictControlPlaneTransport::controlPathPrefix + "parts") {
        if (request.method != "GET") return jsonResponse(400, {{"error", "parts takes GET"}});
        return countParts();
    }
    if (path == StrictControlPlaneTransport::controlPathPrefix + "collection-status") return reportStatus(request);
    // Must be caught before the switch: the plane has no route for these reports, so the default
    // case would return its 404 as the final answer.
    if (request.method == "POST" && path.starts_with("/v1/collection/") && path.ends_with("/client-failure")) {
        return clientFailure(request, path);
    }
    switch (StrictControlPlane::route(request.method, path)) {
        case StrictControlPlane::Route::claim:
            return claim(request);
        case StrictControlPlane::Route::openSession:
            return reopen(request);
        case StrictControlPlane::Route::consent:
            return consent(request, path);
        case StrictControlPlane::Route::signPart:
            return signPart(request, path);
        case StrictControlPlane::Route::complete:
            return complete(request, path);
        default:
            return strict->send(request);
    }
}

HTTPResponse LoopbackControlPlane::claim(const HTTPRequest& request) {
    // Taken before the completed cards are put into the plane and kept until the answer is ready.
    // Otherwise a second claim could swap in another participant's cards before this one is
    // served.
    const std::lock_guard<std::mutex> order(claimOrder);
    const std::optional<JSON> body = objectOf(request.body);
    const std::optional<std::string> claimant = body ? stringMember(*body, "email") : std::nullopt;
    // Invites are looked up by lowercased address. An unreadable body or an unknown address is not
    // refused here, since the claim is still forwarded and the plane decides.
    const std::string profile = strict->withPlane([&](StrictControlPlane& plane) {
        const auto invite = claimant ? plane.invites.find(asciiLowercase(*claimant)) : plane.invites.end();
        return invite != plane.invites.end() ? invite->second.gazeProfileID : std::string();
    });
    std::set<std::string> done;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (const auto found = completedCards.find(profile); found != completedCards.end()) done = found->second;
    }
    // Done even when the set is empty, because it has to replace the cards left there by the
    // previous claim.
    strict->withPlane([&done](StrictControlPlane& plane) { plane.completedCards = std::move(done); });

    // The plane serves the claim with all its rules first: a refused or
    // injected answer stays as it is.
    HTTPResponse answer = strict->send(request);
    const std::optional<std::string> resumed = body ? stringMember(*body, "resume_collection_id") : std::nullopt;
    std::optional<JSON> minted = objectOf(answer.body);
    if (answer.statusCode != 200 || !resumed || !minted) return answer;
    const std::optional<std::string> mintedToken = stringMember(*minted, "collection_token");
    const std::optional<std::string> email = stringMember(*body, "email");
    if (!mintedToken || !email) return answer;

    // Both values are fetched before entering withPlane, since they need this class's mutex and
    // the two locks are not nested. A number drawn for a claim that ends up not resumed is simply
    // skipped.
    const std::optional<JSON> consent = consentOf(*resumed);
    const std::int64_t resumption = nextResumption();
    return strict->withPlane([&](StrictControlPlane& plane) {
        const auto invite = plane.invites.find(asciiLowercase(*email));
        const auto held = std::find_if(plane.issued.begin(), plane.issued.end(), [&](const auto& entry) {
            return entry.second.collectionID == *resumed;
        });
        // The collection must still be known to the plane and belong to the invite's gaze profile.
        // If not, the claim keeps the new collection it was just given.
        if (invite == plane.invites.end() || held == plane.issued.end() ||
            held->second.gazeProfileID != invite->second.gazeProfileID) {
            return answer;
        }
        // The collection minted for this claim is withdrawn; its number is
        // not given out again, since the replacing token keeps the count.
        const StrictControlPlane::Issued resumedCollection = held->second;
        plane.issued.erase(*mintedToken);
        if (const auto mintedID = stringMember(*minted, "collection_id")) plane.tasks.erase(*mintedID);
        // The number makes each token new: collection c7 at resumption 2 ends in "c7_resumed_2". A
        // repeated token could already be among the revoked ones, which are never removed.
        const std::string token =
            StrictControlPlane::tokenPrefix + *resumed + "_resumed_" + std::to_string(resumption);
        // Earlier tokens of the collection stay in the map, so several tokens may name one
        // collection. The count holds: 5 tokens become 6 with the minted one, 5 after its removal
        // and 6 again here.
        plane.issued[token] = resumedCollection;

        JSON identity = {{"masked_label", (*minted)["masked_label"]},
                         {"collection_id", *resumed},
                         {"collection_token", token},
                         {"expires_at", (*minted)["expires_at"]}};
        // Consent and task are left out, not sent as null, when there is none. The task is the
        // resumed collection's own, not the card chosen for the withdrawn one.
        if (consent) identity["consent"] = *consent;
        if (const auto task = plane.tasks.find(*resumed); task != plane.tasks.end()) identity["task"] = task->second;
        return jsonResponse(200, identity);
    });
}

HTTPResponse LoopbackControlPlane::reopen(const HTTPRequest& request) {
    const std::optional<std::string> token = bearerToken(request);
    // Read before forwarding, because opening the session replaces the record that holds the
    // consent. The values are copied out so the plane's lock is free during the send.
    const std::pair<std::string, std::optional<std::string>> held =
        strict->withPlane([&](StrictControlPlane& plane) -> std::pair<std::string, std::optional<std::string>> {
            const auto issued = token ? plane.issued.find(*token) : plane.issued.end();
            if (issued == plane.issued.end()) return {"", std::nullopt};
            const auto session = plane.sessions.find(issued->second.collectionID);
            if (session == plane.sessions.end()) return {issued->second.collectionID, std::nullopt};
            return {issued->second.collectionID, session->second.consentID};
        });
    const auto& [collectionID, consentID] = held;
    HTTPResponse answer = strict->send(request);
    std::optional<JSON> opened = objectOf(answer.body);
    // Without an earlier consent there is nothing to restore, and the plane's answer stands with
    // its own status.
    if (answer.statusCode != 201 || !consentID || !opened) return answer;

    // The plane opens every session afresh; a consented collection keeps its
    // consent here, as the real server keeps its record.
    strict->withPlane([&held](StrictControlPlane& plane) { plane.sessions[held.first].consentID = held.second; });
    (*opened)["status"] = reopenedStatus(collectionID);
    return jsonResponse(answer.statusCode, *opened);
}

HTTPResponse LoopbackControlPlane::consent(const HTTPRequest& request, const std::string& path) {
    HTTPResponse answer = strict->send(request);
    const std::optional<JSON> record = objectOf(answer.body);
    if (answer.statusCode != 200 || !record) return answer;
    JSON kept = JSON::object();
    // Only these members are kept for a later resumed claim; one missing from the plane's answer
    // is skipped.
    for (const char* key : {"consent_record_id", "policy_version", "policy_hash", "retention_option_id", "recorded_at"}) {
        if (const auto value = record->find(key); value != record->end()) kept[key] = *value;
    }
    // Locked only after the send, since a request held by a test would otherwise block the other
    // handlers.
    const std::lock_guard<std::mutex> lock(mutex);
    consents[pathCollection(path)] = kept;
    return answer;
}

HTTPResponse LoopbackControlPlane::signPart(const HTTPRequest& request, const std::string& path) {
    HTTPResponse answer = strict->send(request);
    // The client uploads only what it has recorded: the first part it may
    // send tells the server that the card is done.
    if (answer.statusCode == 200) cardDone(pathCollection(path));
    return answer;
}

HTTPResponse LoopbackControlPlane::complete(const HTTPRequest& request, const std::string& path) {
    HTTPResponse answer = strict->send(request);
    if (answer.statusCode != 200) return answer;
    const std::string collectionID = pathCollection(path);
    // Must come before the lock below: cardDone takes the same mutex, which is not recursive, and
    // would deadlock.
    cardDone(collectionID);
    const std::lock_guard<std::mutex> lock(mutex);
    completed.insert(collectionID);
    return answer;
}

void LoopbackControlPlane::cardDone(const std::string& collectionID) {
    // The card the collection was claimed for, and whose card it is.
    const auto card = strict->withPlane(
        [&collectionID](StrictControlPlane& plane) -> std::optional<std::pair<std::string, std::string>> {
            const auto session = plane.sessions.find(collectionID);
            const auto task = plane.tasks.find(collectionID);
            // Without a session, a task or a session code the card cannot be identified, and
            // nothing is recorded.
            if (session == plane.sessions.end() || task == plane.tasks.end()) return std::nullopt;
            const std::optional<std::string> code = stringMember(task->second, "session_code");
            if (!code) return std::nullopt;
            return std::pair(session->second.gazeProfileID, *code);
        });
    if (!card) return;
    const std::lock_guard<std::mutex> lock(mutex);
    // A set, so signing three parts of one collection still records its card once. The key is the
    // same gaze profile that claim looks up.
    completedCards[card->first].insert(card->second);
}

HTTPResponse LoopbackControlPlane::reportStatus(const HTTPRequest& request) {
    HTTPResponse answer = strict->send(request);
    const std::optional<JSON> body = objectOf(request.body);
    if (answer.statusCode != 200 || !body) return answer;
    const auto collectionID = stringMember(*body, "collection_id");
    const auto status = stringMember(*body, "status");
    const std::lock_guard<std::mutex> lock(mutex);
    // Kept here as well because reopenedStatus needs it and the strict transport does not expose
    // its own copy.
    if (collectionID && status) reportedStatuses[*collectionID] = *status;
    return answer;
}

std::string LoopbackControlPlane::reopenedStatus(const std::string& collectionID) {
    const std::lock_guard<std::mutex> lock(mutex);
    // A reported status wins over completion, so a test can make even a completed collection
    // reopen with another status.
    if (const auto reported = reportedStatuses.find(collectionID); reported != reportedStatuses.end()) {
        return reported->second;
    }
    return completed.contains(collectionID) ? "training_ready" : "upload_pending";
}

std::optional<nlohmann::json> LoopbackControlPlane::consentOf(const std::string& collectionID) {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto record = consents.find(collectionID);
    if (record == consents.end()) return std::nullopt;
    return record->second;
}

std::int64_t LoopbackControlPlane::nextResumption() {
    const std::lock_guard<std::mutex> lock(mutex);
    return ++resumedTokens;
}

HTTPResponse LoopbackControlPlane::clientFailure(const HTTPRequest& request, const std::string& path) {
    // Through the plane first, which logs it and has no route for it: the
    // controls of its "unmatched" route (fail, delay, hold) reach reports too.
    HTTPResponse answer = strict->send(request);
    const std::optional<JSON> refusal = objectOf(answer.body);
    // The plane's own "no route" answer is recognized by its exact text, so an injected 404 is
    // passed on as it is. If the plane's wording changes, this comparison must change with it.
    if (answer.statusCode != 404 || !refusal ||
        stringMember(*refusal, "error") != "no route for " + request.method + " " + path) {
        return answer;
    }
    const std::optional<std::string> token = bearerToken(request);
    const auto pieces = segments(path);
    const bool authorized = strict->withPlane([&](StrictControlPlane& plane) {
        const auto issued = token ? plane.issued.find(*token) : plane.issued.end();
        // The size test rejects paths such as "/v1/collection/client-failure", which pass the
        // prefix and suffix checks with three pieces. A token of another collection is refused
        // too.
        return pieces.size() == 4 && issued != plane.issued.end() && issued->second.collectionID == pieces[2];
    });
    if (!authorized) return jsonResponse(401, {{"error", "missing or invalid collection token"}});

    std::optional<JSON> report = objectOf(request.body);
    // Both members must be strings; the duplicate search below relies on event_id being present,
    // as at() throws on a missing key.
    if (!report || !stringMember(*report, "event_id") || !stringMember(*report, "schema_version")) {
        return jsonResponse(400, {{"error", "a client-failure report needs schema_version and event_id"}});
    }
    (*report)["collection_id"] = pieces[2];
    const std::lock_guard<std::mutex> lock(mutex);
    // A report sent again (its answer was lost) is the same report.
    const bool known = std::any_of(clientEvents.begin(), clientEvents.end(), [&](const JSON& kept) {
        // The same event id under two collections counts as two reports.
        return kept.at("collection_id") == pieces[2] && kept.at("event_id") == report->at("event_id");
    });
    // The first body is kept, and a repeat still gets 202 so the client can stop resending.
    if (!known) clientEvents.push_back(std::move(*report));
    return jsonResponse(202, JSON::object());
}

HTTPResponse LoopbackControlPlane::listClientEvents() {
    const std::lock_guard<std::mutex> lock(mutex);
    return jsonResponse(200, {{"events", clientEvents}});
}

HTTPResponse LoopbackControlPlane::countParts() {
    const auto parts = strict->withPlane([](StrictControlPlane& plane) { return plane.putPartLog.size(); });
    return jsonResponse(200, {{"parts", parts}});
}

HTTPResponse LoopbackControlPlane::listUnanswered(const HTTPRequest& request) {
    if (request.method != "GET") return jsonResponse(400, {{"error", "unanswered takes GET"}});
    const std::lock_guard<std::mutex> lock(mutex);
    // With nothing in progress the answer is an empty object.
    return jsonResponse(200, JSON(unanswered));
}

HTTPResponse LoopbackControlPlane::setReachable(const HTTPRequest& request) {
    const std::optional<JSON> body = objectOf(request.body);
    const JSON* flag = body && body->contains("reachable") ? &body->at("reachable") : nullptr;
    if (request.method != "POST" || flag == nullptr || !flag->is_boolean()) {
        return jsonResponse(400, {{"error", "reachable takes POST {\"reachable\": flag}"}});
    }
    // Atomic because answers reads it without the mutex. Requests that already passed that check
    // are still served normally.
    reachable = flag->get<bool>();
    return jsonResponse(200, JSON::object());
}

HTTPResponse LoopbackControlPlane::revokeTokens() {
    // The tokens stay in the plane's map and are refused by isRevoked instead, so claim can still
    // find their collections to resume. Tokens issued after this copy is taken are not affected.
    std::vector<std::string> tokens = strict->withPlane([](StrictControlPlane& plane) {
        std::vector<std::string> issued;
        for (const auto& [token, claims] : plane.issued) issued.push_back(token);
        return issued;
    });
    const std::lock_guard<std::mutex> lock(mutex);
    revokedTokens.insert(tokens.begin(), tokens.end());
    return jsonResponse(200, JSON::object());
}

bool LoopbackControlPlane::isRevoked(const HTTPRequest& request) {
    const std::optional<std::string> token = bearerToken(request);
    // A request without a token is not judged here; the plane decides whether it needed one.
    if (!token) return false;
    const std::lock_guard<std::mutex> lock(mutex);
    return revokedTokens.contains(*token);
}
