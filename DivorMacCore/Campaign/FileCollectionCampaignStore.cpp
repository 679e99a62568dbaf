#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"

#include "DivorMacCore/Campaign/CampaignRecordText.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/SetAsideFile.h"

namespace fs = std::filesystem;

FileCollectionCampaignStore::FileCollectionCampaignStore(const fs::path& path) : path_(fs::absolute(path)) {}

void FileCollectionCampaignStore::save(const CollectionCampaign& campaign) {
    const std::string text = CampaignRecordText::encode(campaign);
    SecureFiles::createPrivateDirectories(path_.parent_path());
    SecureFiles::writeAtomically(path_, text);
}

std::optional<CollectionCampaign> FileCollectionCampaignStore::load() {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path_, ec))) return std::nullopt;
    std::string text;
    try {
        text = LocalJSONFile::read(path_, LocalJSONFile::shortRecordBytes);
    } catch (const FileReadError& error) {
        throw CollectionTokenStoreError(CollectionTokenStoreError::Unreadable{error.what()});
    }
    return CampaignRecordText::decode(text);
}

void FileCollectionCampaignStore::clear() {
    std::error_code ec;
    if (!fs::exists(path_, ec)) return;
    fs::remove(path_);
}

std::string FileCollectionCampaignStore::setAsideUnreadable() {
    return "file(" + SetAsideFile::renameBeside(path_, setAsideSuffix).string() + ")";
}

std::string FileCollectionCampaignStore::describesLocation() const { return "file(" + path_.string() + ")"; }
