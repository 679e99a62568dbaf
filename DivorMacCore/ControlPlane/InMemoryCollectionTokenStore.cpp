/*
 * Holds at most one token in an optional: save replaces it, and load returns a copy and leaves it
 * in place.
 */
#include "DivorMacCore/ControlPlane/InMemoryCollectionTokenStore.h"

InMemoryCollectionTokenStore::InMemoryCollectionTokenStore(std::optional<CollectionToken> token)
    : stored(std::move(token)) {}

void InMemoryCollectionTokenStore::save(const CollectionToken& token) { stored = token; }

std::optional<CollectionToken> InMemoryCollectionTokenStore::load() { return stored; }

void InMemoryCollectionTokenStore::clear() { stored.reset(); }

std::string InMemoryCollectionTokenStore::setAsideUnreadable() {
    // Nothing is kept under another name; the token is gone, as after clear.
    stored.reset();
    return "memory";
}

std::string InMemoryCollectionTokenStore::describesLocation() const { return "memory"; }
