#pragma once
// A token store that keeps nothing beyond the process, for callers that need
// no persistence. Unguarded: one thread at a time.
#include "DivorMacCore/ControlPlane/CollectionToken.h"

class InMemoryCollectionTokenStore final : public CollectionTokenStoring {
public:
    explicit InMemoryCollectionTokenStore(std::optional<CollectionToken> token = std::nullopt);

    void save(const CollectionToken& token) override;
    std::optional<CollectionToken> load() override;
    void clear() override;
    // Memory always reads back what it holds; kept nowhere else.
    std::string setAsideUnreadable() override;
    std::string describesLocation() const override;

    std::optional<CollectionToken> stored;
};
