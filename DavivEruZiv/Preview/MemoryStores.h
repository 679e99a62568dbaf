#pragma once
// The campaign and token stores of the workspace preview: each keeps its one
// record in a field of the object and nowhere else (no file, no keyring, no
// settings), so nothing of a preview outlives it. They describe their location
// as "memory-only", which tells a preview apart in a log line from the core's
// own in-memory stores ("memory"). Neither ever throws. No lock: the preview
// runs on one thread.
#include <optional>
#include <string>

#include "DivorMacCore/Campaign/CollectionCampaignStoring.h"
#include "DivorMacCore/ControlPlane/CollectionToken.h"

class MemoryCampaignStore final : public CollectionCampaignStoring {
public:
    explicit MemoryCampaignStore(std::optional<CollectionCampaign> value);

    void save(const CollectionCampaign& campaign) override;
    std::optional<CollectionCampaign> load() override;
    void clear() override;
    std::string setAsideUnreadable() override;
    std::string describesLocation() const override;

    // Open to the owner, who may set or clear it directly.
    std::optional<CollectionCampaign> value;
};

class MemoryTokenStore final : public CollectionTokenStoring {
public:
    MemoryTokenStore() = default;

    void save(const CollectionToken& token) override;
    std::optional<CollectionToken> load() override;
    void clear() override;
    std::string setAsideUnreadable() override;
    std::string describesLocation() const override;

    // Open to the owner, who may set or clear it directly.
    std::optional<CollectionToken> value;
};
