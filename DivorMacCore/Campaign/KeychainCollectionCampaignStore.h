#pragma once
// The campaign as one item of the desktop keyring (Secret Service).
#include <string>

#include "DivorMacCore/Campaign/CollectionCampaignStoring.h"

class KeychainCollectionCampaignStore final : public CollectionCampaignStoring {
public:
    static inline const std::string defaultService = "com.tandrel.DavozuVuzuVevar.campaign";
    static inline const std::string defaultAccount = "current";
    static inline const std::string setAsideAccount = "unreadable";

    KeychainCollectionCampaignStore(std::string service, std::string account);

    // Failures are CollectionTokenStoreError: keychain refusals with their
    // code, a stored item that no longer decodes as unreadable.
    void save(const CollectionCampaign& campaign) override;
    std::optional<CollectionCampaign> load() override;
    void clear() override;
    // The item's text moves to the same service under `setAsideAccount`
    // (replacing an item set aside before), then the item is deleted.
    std::string setAsideUnreadable() override;
    std::string describesLocation() const override;

private:
    std::string service_;
    std::string account_;
};
