#pragma once
// The control plane of the workspace preview: a strict control plane set up
// for direct e-mail claims, the five-year consent policy and the cards the
// scenario has already completed, that invites whatever address the
// participant types and takes client events handed to it directly (the strict
// plane has no route for them). Every answer is given inside `send`, on the
// calling thread; nothing reaches a network. No lock: one thread at a time.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"
#include "DivorMacCore/ControlPlane/ConsentPolicy.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorTestSupport/StrictControlPlane.h"

class InMemoryControlPlane final : public ControlPlaneTransport {
public:
    // The clients are bound to this address; the plane never looks at the host.
    static inline const std::string baseURL = "https://preview.invalid";
    // The preview participant's own address.
    static inline const std::string email = "participant@preview.invalid";
    static inline const std::string profileID = "isolated-preview-profile";
    static constexpr std::int64_t participantNo = 999;

    // `completedCards`: the codes of the cards the participant has done.
    explicit InMemoryControlPlane(std::set<std::string> completedCards);

    // Invites an address (trimmed and lower-cased). A new address other than
    // the participant's own starts over with no completed cards; an address
    // already invited changes nothing.
    void registerEmail(const std::string& address);

    // Whatever the strict plane answers or throws.
    HTTPResponse send(const HTTPRequest& request) override;

    // Keeps a delivered client event; no request is logged.
    void receive(const CollectionClientEvent& event);

    const std::vector<CollectionClientEvent>& events() const { return events_; }
    const ConsentPolicy& policy() const { return strict.policy; }
    std::int64_t claimRequests() const { return strict.claimRequests; }
    std::int64_t consentRequests() const;
    std::vector<std::string> requestPaths() const;

private:
    StrictControlPlane strict;
    std::vector<CollectionClientEvent> events_;
};
