#pragma once
// The token kept in one JSON file, the development alternative to the
// keychain. The file is private to its owner from the moment it exists and is
// only ever replaced whole, so a reader sees the old token or the new one.
#include <filesystem>

#include "DivorMacCore/ControlPlane/CollectionToken.h"

class FileCollectionTokenStore final : public CollectionTokenStoring {
public:
    explicit FileCollectionTokenStore(std::filesystem::path url);

    // Creates missing parent folders; file system failures pass on as they came.
    void save(const CollectionToken& token) override;
    // None when no file exists; a file that cannot be read or decoded is
    // CollectionTokenStoreError::Unreadable.
    std::optional<CollectionToken> load() override;
    void clear() override;
    std::string describesLocation() const override;

    const std::filesystem::path url;
};
