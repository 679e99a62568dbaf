#include "DivorMacCore/Campaign/CollectionCampaignStoring.h"

#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"
#include "DivorMacCore/Campaign/KeychainCollectionCampaignStore.h"

namespace CollectionCampaignStore {

namespace {

std::optional<std::string> overridePath(const std::map<std::string, std::string>& environment) {
    const auto found = environment.find(fileOverrideEnvironmentKey);
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

}  // namespace

std::shared_ptr<CollectionCampaignStoring> resolve(const std::map<std::string, std::string>& environment) {
    if (const auto path = overridePath(environment)) return std::make_shared<FileCollectionCampaignStore>(*path);
    return std::make_shared<KeychainCollectionCampaignStore>(KeychainCollectionCampaignStore::defaultService,
                                                             KeychainCollectionCampaignStore::defaultAccount);
}

bool usesKeychain(const std::map<std::string, std::string>& environment) { return !overridePath(environment); }

}  // namespace CollectionCampaignStore
