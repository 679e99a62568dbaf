#pragma once
// The token kept in one JSON file, the development alternative to the
// keychain. The file is private to its owner from the moment it exists and is
// only ever replaced whole, so a reader sees the old token or the new one.
#include <filesystem>

#include "DivorMacCore/ControlPlane/CollectionToken.h"

class FileCollectionTokenStore final : public CollectionTokenStoring {
public:
    static inline const std::string setAsideSuffix = ".unreadable";

    explicit FileCollectionTokenStore(std::filesystem::path url);

    // Creates missing parent folders; file system failures pass on as they came.
    void save(const CollectionToken& token) override;
    // None when no file exists. A file that cannot be read or decoded is
    // CollectionTokenStoreError::Unreadable, with `mayPass` when the read
    // itself failed (see StoredRecordFile). Never blocks on a FIFO.
    std::optional<CollectionToken> load() override;
    void clear() override;
    // Renames whatever stands at the path (a file, a link, a folder, a FIFO)
    // beside itself with `setAsideSuffix`, as SetAsideFile does; throws
    // FileWriteError when it cannot be renamed.
    std::string setAsideUnreadable() override;
    std::string describesLocation() const override;

    const std::filesystem::path url;
};
