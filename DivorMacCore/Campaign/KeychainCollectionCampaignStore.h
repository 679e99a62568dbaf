#pragma once
// The campaign as one item of the desktop keyring (Secret Service).
#include <string>
#include <vector>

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

    // `setAsideAccount` when the service holds an item under it, else
    // nothing; read from the items' attributes only. A keyring failure is
    // CollectionTokenStoreError::Keychain "read campaign".
    static std::vector<std::string> setAsideAccounts(const std::string& service = defaultService);
    // Deletes the item of the set-aside account; any other account is
    // refused with std::invalid_argument. A keyring failure is
    // CollectionTokenStoreError::Keychain "delete campaign".
    static void removeSetAside(const std::string& account, const std::string& service = defaultService);

private:
    std::string service_;
    std::string account_;
};
