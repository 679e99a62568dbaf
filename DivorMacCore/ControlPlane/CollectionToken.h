#pragma once
// The bearer credential of one collection as the application keeps it across
// restarts, and the interface of the places it is kept. The token text is a
// secret: no description, error or log line built here ever contains it.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "DivorMacCore/ControlPlane/ConsentReference.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"

struct CollectionToken {
    std::string token;
    std::string collectionID;
    std::string maskedLabel;
    // The server's text, kept as sent and never interpreted.
    std::optional<std::string> expiresAt;
    std::optional<ConsentReference> existingConsent;
    std::optional<SessionTaskSnapshot> task;

    bool operator==(const CollectionToken&) const = default;

    // "token", "collection_id" and "masked_label" always; the others only when present.
    nlohmann::json toJSON() const;
    // The three texts are required; the others may be missing or null. A wrong
    // type throws WireDecodingError, a task that breaks its contract
    // SessionTaskSnapshotDecodingError.
    static CollectionToken fromJSON(const nlohmann::json& json);

    // The stored form: compact JSON.
    std::string encoded() const;
    // Bytes that are not one JSON document throw WireDecodingError, whose
    // text never quotes the bytes.
    static CollectionToken decode(std::string_view bytes);
};

// Stores block their caller until the keychain or the file system answers.
class CollectionTokenStoring {
public:
    virtual ~CollectionTokenStoring() = default;
    // Replaces any token kept before.
    virtual void save(const CollectionToken& token) = 0;
    virtual std::optional<CollectionToken> load() = 0;
    // Removing nothing is no failure.
    virtual void clear() = 0;
    // For a record that load() found unreadable for good: moves it out of
    // load()'s way, keeping it where the store can (never deleting it
    // outright; a sign-out removes it, see
    // CollectionTokenStore::removeSetAsideTokens), and says where it went,
    // for a log line. After it, load() finds nothing.
    virtual std::string setAsideUnreadable() = 0;
    virtual std::string describesLocation() const = 0;
};
