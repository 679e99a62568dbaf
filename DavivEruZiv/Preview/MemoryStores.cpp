/*
 * Saving replaces whatever the public `value` field holds, loading returns a copy of it, and
 * clearing empties it, so a later load yields nothing.
 */
#include "DavivEruZiv/Preview/MemoryStores.h"

namespace {

const std::string memoryOnly = "memory-only";

}  // namespace

MemoryCampaignStore::MemoryCampaignStore(std::optional<CollectionCampaign> value_) : value(std::move(value_)) {}

void MemoryCampaignStore::save(const CollectionCampaign& campaign) { value = campaign; }

std::optional<CollectionCampaign> MemoryCampaignStore::load() { return value; }

void MemoryCampaignStore::clear() { value.reset(); }

// There is no file to move away, so setting aside simply drops the record: the next load returns
// nothing, and the returned text is a label, not a path.
std::string MemoryCampaignStore::setAsideUnreadable() {
    value.reset();
    return memoryOnly;
}

std::string MemoryCampaignStore::describesLocation() const { return memoryOnly; }

void MemoryTokenStore::save(const CollectionToken& token) { value = token; }

std::optional<CollectionToken> MemoryTokenStore::load() { return value; }

void MemoryTokenStore::clear() { value.reset(); }

std::string MemoryTokenStore::setAsideUnreadable() {
    value.reset();
    return memoryOnly;
}

std::string MemoryTokenStore::describesLocation() const { return memoryOnly; }
