#pragma once
// What the loopback server answers beyond the strict plane, as the real
// control plane does and the participant application relies on:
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
// Every other request, injected failures, delays and holds included, goes
// through the strict plane's transport unchanged. Any thread.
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

private:
    HTTPResponse claim(const HTTPRequest& request);
    HTTPResponse reopen(const HTTPRequest& request);
    HTTPResponse consent(const HTTPRequest& request, const std::string& path);
    HTTPResponse complete(const HTTPRequest& request, const std::string& path);
    HTTPResponse reportStatus(const HTTPRequest& request);
    HTTPResponse clientFailure(const HTTPRequest& request, const std::string& path);
    HTTPResponse listClientEvents();

    std::shared_ptr<StrictControlPlaneTransport> strict;
    // Held across a forwarded request and what is made of its answer.
    std::mutex mutex;
    std::map<std::string, nlohmann::json> consents;
    std::set<std::string> completed;
    std::map<std::string, std::string> reportedStatuses;
    std::vector<nlohmann::json> clientEvents;
    std::int64_t resumedTokens = 0;
};
