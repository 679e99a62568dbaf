/*
 * Sets up a strict control plane for the preview and forwards requests to it, so answers, logs and
 * counters come from that one object. Invites are added by registerEmail, which the constructor
 * also uses for the preview participant. Client events take a separate path and are only collected
 * in a list.
 */
#include "DivorTestSupport/InMemoryControlPlane.h"

#include "DivorMacCore/Foundation/URLReference.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"
#include "DivorTestSupport/ConsentPolicyFixtures.h"

namespace {

// The participant number makes the strict plane attach a task to the claim, labelled "P999".
StrictControlPlane::Invite previewInvite() {
    return StrictControlPlane::Invite{InMemoryControlPlane::profileID,
                                      true,
                                      InMemoryControlPlane::participantNo,
                                      "阶段1",
                                      SessionTaskSnapshot::planCards().at("formal-v1"),
                                      "formal-v1"};
}

}  // namespace

InMemoryControlPlane::InMemoryControlPlane(std::set<std::string> completedCards) {
    strict.onboardingMode = "email_direct";
    strict.policy = ConsentPolicyFixtures::v4();
    strict.completedCards = std::move(completedCards);
    // The strict plane starts with seeded invites; dropping them leaves the preview participant as
    // the sole address until registerEmail adds more.
    strict.invites.clear();
    registerEmail(email);
}

void InMemoryControlPlane::registerEmail(const std::string& address) {
    // Lowered the way the strict plane lowers the addresses it looks up, so
    // that every invited address can be claimed.
    const std::string normalized = asciiLowercase(UserPerceivedText::trimmingWhitespaceAndNewlines(address));
    // try_emplace leaves an existing entry alone, and returning here also keeps the progress made
    // so far.
    if (!strict.invites.try_emplace(normalized, previewInvite()).second) return;
    // The completed cards belong to the plane and not to an address, so clearing them resets
    // progress for the earlier addresses as well.
    if (normalized != email) strict.completedCards.clear();
}

HTTPResponse InMemoryControlPlane::send(const HTTPRequest& request) { return strict.send(request); }

void InMemoryControlPlane::receive(const CollectionClientEvent& event) { events_.push_back(event); }

std::int64_t InMemoryControlPlane::consentRequests() const {
    return static_cast<std::int64_t>(strict.consentBodies.size());
}

std::vector<std::string> InMemoryControlPlane::requestPaths() const {
    std::vector<std::string> paths;
    paths.reserve(strict.requestLog.size());
    for (const auto& entry : strict.requestLog) paths.push_back(entry.path);
    return paths;
}
