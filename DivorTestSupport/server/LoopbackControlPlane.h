#pragma once
// What the loopback server answers beyond the strict plane, as the real
// control plane does and the participant application relies on:
// - a participant's card counts as done once the upload of a collection
//   claimed for it has begun (a part signed: the client uploads only what it
//   has recorded, so a recording whose upload is still unfinished counts) or
//   has been verified; a claim hands the participant the first card of the
//   plan not done yet (a card asked for again gets attempt 2; with every card
//   done and none asked for, "plan_complete"), as the strict plane hands out
//   its completed cards. Participants are told apart by their gaze profile.
//   Claims are answered one at a time, so a claim held back by a test
//   control holds back the claims behind it;
// - a claim that asks to resume a collection of the same invite gets a fresh
//   token for that collection, with the consent on record and its task (a
//   collection of another invite, or one never issued, is not resumed: the
//   claim gets a new collection, as from the strict plane);
// - reopening a consented collection keeps its consent and says how far it
//   is: its reported status (/_test/collection-status) when one was set,
//   "training_ready" once completed, "upload_pending" before;
// - client-failure reports of a collection, with its token, are accepted
//   (202) and kept, once per event id, for GET /_test/client-events, which
//   answers {"events": [each report's body with its "collection_id"]}.
// - GET /_test/parts answers {"parts": n}: every part the server has been
//   sent so far, a part sent again counted again;
// - POST /_test/reachable {"reachable": flag}: while false the server cannot
//   be reached: every request but a test control ends without an answer, as
//   on a dropped connection, and nothing it holds changes;
// - GET /_test/unanswered answers {route name: n}, for each route with
//   requests the server has taken past its reachability and not answered
//   yet (one the plane holds among them), so that a test can act once a
//   request has surely reached the hold;
// - POST /_test/revoke-tokens {}: every collection token issued so far is
//   refused (401) from then on, as after a revocation at the server; a claim
//   that resumes a collection still gets a fresh token for it.
// Every request goes through the strict plane's transport first, so its
// injected failures, delays and holds apply as before (a client-failure
// report is its "unmatched" route); only what the plane cannot answer is
// answered or amended here. Any thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DivorTestSupport/StrictControlPlaneTransport.h"

class LoopbackControlPlane final : public ControlPlaneTransport {
public:
    explicit LoopbackControlPlane(std::shared_ptr<StrictControlPlaneTransport> strict);

    HTTPResponse send(const HTTPRequest& request) override;

    // False for every request but a test control while the server is made
    // unreachable: the caller then drops the connection without answering.
    bool answers(const HTTPRequest& request) const;

private:
    HTTPResponse setReachable(const HTTPRequest& request);
    HTTPResponse revokeTokens();
    bool isRevoked(const HTTPRequest& request);
    HTTPResponse claim(const HTTPRequest& request);
    HTTPResponse reopen(const HTTPRequest& request);
    HTTPResponse consent(const HTTPRequest& request, const std::string& path);
    HTTPResponse signPart(const HTTPRequest& request, const std::string& path);
    HTTPResponse complete(const HTTPRequest& request, const std::string& path);
    // The card of this collection counts as done for its participant.
    void cardDone(const std::string& collectionID);
    HTTPResponse reportStatus(const HTTPRequest& request);
    HTTPResponse clientFailure(const HTTPRequest& request, const std::string& path);
    HTTPResponse listClientEvents();
    HTTPResponse countParts();
    HTTPResponse listUnanswered(const HTTPRequest& request);
    std::string reopenedStatus(const std::string& collectionID);
    std::optional<nlohmann::json> consentOf(const std::string& collectionID);
    std::int64_t nextResumption();

    std::shared_ptr<StrictControlPlaneTransport> strict;
    // Held for a whole claim: the plane's completed cards are the claiming
    // participant's while it answers.
    std::mutex claimOrder;
    // Guards what is kept here, never held across a forwarded request: a
    // request the plane holds back must not stop the others.
    std::mutex mutex;
    std::map<std::string, nlohmann::json> consents;
    std::set<std::string> completed;
    // Gaze profile id -> the codes of its cards that count as done.
    std::map<std::string, std::set<std::string>> completedCards;
    std::map<std::string, std::string> reportedStatuses;
    std::vector<nlohmann::json> clientEvents;
    std::int64_t resumedTokens = 0;
    std::set<std::string> revokedTokens;
    // Route name -> requests taken and not answered yet.
    std::map<std::string, std::int64_t> unanswered;
    std::atomic<bool> reachable{true};
};
