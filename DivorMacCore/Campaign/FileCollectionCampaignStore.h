#pragma once
// The campaign as a JSON file, for development and tests. The file holds
// personal data, so it is private (0600, in folders made 0700) from the moment
// it exists, and a file that cannot be made private is not written.
#include <filesystem>

#include "DivorMacCore/Campaign/CollectionCampaignStoring.h"

class FileCollectionCampaignStore final : public CollectionCampaignStoring {
public:
    static inline const std::string setAsideSuffix = ".unreadable";

    // A relative path is taken from the current working folder, now.
    explicit FileCollectionCampaignStore(const std::filesystem::path& path);

    // Write failures are FileWriteError and leave an earlier file intact.
    void save(const CollectionCampaign& campaign) override;
    // A file that cannot be read or decoded is CollectionTokenStoreError
    // unreadable, with `mayPass` when the read itself failed (see
    // StoredRecordFile). Never blocks on a FIFO.
    std::optional<CollectionCampaign> load() override;
    // Throws std::filesystem::filesystem_error when the file cannot be removed.
    void clear() override;
    // Renames the file beside itself with `setAsideSuffix`, as SetAsideFile
    // does. Throws FileWriteError when it cannot be renamed.
    std::string setAsideUnreadable() override;
    std::string describesLocation() const override;

private:
    std::filesystem::path path_;
};
