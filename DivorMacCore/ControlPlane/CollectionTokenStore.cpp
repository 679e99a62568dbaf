#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"

#include <filesystem>

#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/KeychainCollectionTokenStore.h"

namespace fs = std::filesystem;

namespace CollectionTokenStore {

namespace {

std::optional<fs::path> configuredFile(const Environment& environment) {
    const auto found = environment.find(fileOverrideEnvironmentKey);
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    return fs::absolute(fs::path(found->second));
}

std::string lowercaseHex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

}  // namespace

std::unique_ptr<CollectionTokenStoring> resolve(const Environment& environment) {
    if (const auto file = configuredFile(environment)) return std::make_unique<FileCollectionTokenStore>(*file);
    return std::make_unique<KeychainCollectionTokenStore>();
}

std::unique_ptr<CollectionTokenStoring> resolve(const std::string& collectionID, const Environment& environment) {
    if (const auto file = configuredFile(environment)) {
        const fs::path name = file->filename().string() + "." + lowercaseHex(collectionID);
        return std::make_unique<FileCollectionTokenStore>(file->parent_path() / name);
    }
    return std::make_unique<KeychainCollectionTokenStore>(KeychainCollectionTokenStore::defaultService,
                                                          "collection:" + collectionID);
}

bool usesKeychain(const Environment& environment) { return !configuredFile(environment); }

}  // namespace CollectionTokenStore
