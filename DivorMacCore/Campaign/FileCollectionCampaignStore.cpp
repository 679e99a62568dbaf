/*
 * Keeps the campaign as text in one file whose absolute path is fixed at construction. Saving
 * encodes the campaign, makes the parent folders and then writes; loading reads the text and
 * decodes it.
 */
#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"

#include <system_error>

#include "DivorMacCore/Campaign/CampaignRecordText.h"
#include "DivorMacCore/ControlPlane/StoredRecordFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/SetAsideFile.h"

namespace fs = std::filesystem;

FileCollectionCampaignStore::FileCollectionCampaignStore(const fs::path& path) : path_(fs::absolute(path)) {}

void FileCollectionCampaignStore::save(const CollectionCampaign& campaign) {
    // Encoded before any folder or file is touched, so a failure here leaves the disk as it was.
    const std::string text = CampaignRecordText::encode(campaign);
    SecureFiles::createPrivateDirectories(path_.parent_path());
    SecureFiles::writeAtomically(path_, text);
}

std::optional<CollectionCampaign> FileCollectionCampaignStore::load() {
    const std::optional<std::string> text = StoredRecordFile::read(path_);
    if (!text) return std::nullopt;
    return CampaignRecordText::decode(*text);
}

void FileCollectionCampaignStore::clear() {
    std::error_code unknown;
    // Whatever stands there goes, a link included; a path that cannot be
    // looked at fails the removal below rather than passing for cleared.
    if (fs::symlink_status(path_, unknown).type() == fs::file_type::not_found) return;
    fs::remove(path_);
}

std::string FileCollectionCampaignStore::setAsideUnreadable() {
    // Reports the path the rename returned, since that name can carry more than the plain suffix.
    return "file(" + SetAsideFile::renameBeside(path_, setAsideSuffix).string() + ")";
}

std::string FileCollectionCampaignStore::describesLocation() const { return "file(" + path_.string() + ")"; }
