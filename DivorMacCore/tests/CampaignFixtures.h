/*
 * Builds campaign records, card completions and session tasks from fixed values, leaving the
 * caller to name only what varies. Times from day go into completion, and the completions and a
 * task then go into campaign.
 */
#pragma once
// Small builders shared by the campaign record, adoption and store tests.
#include <chrono>
#include <string>

#include "DivorMacCore/Campaign/CollectionCampaign.h"

namespace CampaignFixtures {

using namespace std::chrono_literals;

inline CardCompletion::Date day(int hour, int minute = 0) {
    // 2026-03-02T00:00:00Z plus the given time of day.
    return CardCompletion::Date{std::chrono::seconds{1'772'409'600}} + std::chrono::hours{hour} +
           std::chrono::minutes{minute};
}

inline CardCompletion completion(std::string code, std::string collectionID, std::int64_t attempt,
                                 CardCompletion::Date endedAt) {
    // The start is always 15 minutes before the end: day(1) gives 00:45 to 01:00 UTC. The date
    // text does not follow endedAt; the calendar day in Shanghai, eight hours ahead, matches it
    // from day(0) until just before day(16).
    return CardCompletion(std::move(code), attempt, std::move(collectionID), endedAt - 15min, endedAt,
                          "Asia/Shanghai", "2026-03-02", {{"environment", "室内"}}, {{"environment", "室内"}});
}

// Participant 7 of the formal plan; stage batches other than 阶段0 all run it.
inline SessionTaskSnapshot task(std::string sessionCode, std::int64_t attempt, std::string batch = "阶段1") {
    SessionTaskSnapshot snapshot;
    snapshot.participantNo = 7;
    snapshot.participantLabel = "P007";
    snapshot.batch = std::move(batch);
    snapshot.planVersion = "formal-v1";
    snapshot.cards = SessionTaskSnapshot::planCards().at("formal-v1");
    snapshot.sessionCode = std::move(sessionCode);
    snapshot.attempt = attempt;
    snapshot.rotationSlot = 7;
    snapshot.campaign = SessionTaskSnapshot::campaignID;
    return snapshot;
}

// Without arguments the record has no assigned task and no completions. Two records built here
// differ only in those two, so a test can compare whole records.
inline CollectionCampaign campaign(std::optional<SessionTaskSnapshot> assigned = std::nullopt,
                                   std::vector<CardCompletion> completions = {}) {
    return CollectionCampaign("p7@example.org", "p7***@example.org", "gp_7", "v2", "hash-v2", "keep_1y", {"a", "b"},
                              "王小明", "", {}, {}, std::nullopt, std::move(assigned), std::move(completions));
}

}  // namespace CampaignFixtures
