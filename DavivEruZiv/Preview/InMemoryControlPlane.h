#pragma once
// The control plane of the workspace preview: it answers the four requests a
// preview makes (the onboarding capabilities, a direct e-mail claim, opening
// the collection and recording consent) for the preview's own five-year
// consent document and the cards the scenario has already completed, invites
// whatever address the participant types, and keeps client events handed to
// it directly. A preview upload never reaches a control plane, so there is
// no upload route. Every answer is given inside `send`, on the calling
// thread; nothing reaches a network. No lock: one thread at a time.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"
#include "DivorMacCore/ControlPlane/ConsentPolicy.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"

class InMemoryControlPlane final : public ControlPlaneTransport {
public:
    // A request body that had to be read and is not one JSON document.
    struct MalformedBody : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // The clients are bound to this address; the plane never looks at the host.
    static inline const std::string baseURL = "https://preview.invalid";
    // The preview participant's own address.
    static inline const std::string email = "participant@preview.invalid";
    static inline const std::string profileID = "isolated-preview-profile";
    static constexpr std::int64_t participantNo = 999;

    // `completedCards`: the codes of the cards the participant has done.
    explicit InMemoryControlPlane(std::set<std::string> completedCards);

    // The document every preview consents to: version "2026-08-22.v4",
    // five-year retention, five acknowledgements, the optional statements
    // and a legal name with a drawn signature.
    static ConsentPolicy previewPolicy();

    // An address as a claim's answer labels it: its first character, "***@"
    // and its domain; "***" for anything without one "@" inside it.
    static std::string maskedAddress(const std::string& address);

    // Invites an address (trimmed and lower-cased). A new address other than
    // the participant's own starts over with no completed cards; an address
    // already invited changes nothing.
    void registerEmail(const std::string& address);

    // Every refusal is an ordinary answer; throws MalformedBody for a body
    // that is not JSON where one is read.
    HTTPResponse send(const HTTPRequest& request) override;

    // Keeps a delivered client event; no request is logged.
    void receive(const CollectionClientEvent& event);

    const std::vector<CollectionClientEvent>& events() const { return events_; }
    const ConsentPolicy& policy() const { return policy_; }
    std::int64_t claimRequests() const { return claimRequests_; }
    std::int64_t consentRequests() const { return consentRequests_; }
    const std::vector<std::string>& requestPaths() const { return requestPaths_; }

private:
    struct Issued {
        std::string collectionID;
        std::string objectPrefix;
        nlohmann::json task;
    };

    HTTPResponse claim(const nlohmann::json& body);
    HTTPResponse openSession(const std::string& authorization) const;
    HTTPResponse recordConsent(const std::string& path, const std::string& authorization, const nlohmann::json& body);
    const Issued* authorized(const std::string& authorization) const;

    ConsentPolicy policy_;
    std::set<std::string> invited_;
    std::set<std::string> completedCards_;
    // By collection token.
    std::map<std::string, Issued> issued_;
    std::vector<CollectionClientEvent> events_;
    std::vector<std::string> requestPaths_;
    std::int64_t claimRequests_ = 0;
    std::int64_t consentRequests_ = 0;
};
