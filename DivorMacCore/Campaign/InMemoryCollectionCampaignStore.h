#pragma once
// The campaign held in memory only; never throws.
#include <optional>

#include "DivorMacCore/Campaign/CollectionCampaignStoring.h"

class InMemoryCollectionCampaignStore final : public CollectionCampaignStoring {
public:
    explicit InMemoryCollectionCampaignStore(std::optional<CollectionCampaign> stored = std::nullopt)
        : stored_(std::move(stored)) {}

    void save(const CollectionCampaign& campaign) override { stored_ = campaign; }
    std::optional<CollectionCampaign> load() override { return stored_; }
    void clear() override { stored_.reset(); }
    // Memory always reads back what it holds; kept nowhere else.
    std::string setAsideUnreadable() override {
        stored_.reset();
        return "memory";
    }
    std::string describesLocation() const override { return "memory"; }

private:
    std::optional<CollectionCampaign> stored_;
};
