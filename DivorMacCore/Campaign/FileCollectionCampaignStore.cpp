#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "DivorMacCore/Campaign/CampaignRecordText.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace fs = std::filesystem;

FileCollectionCampaignStore::FileCollectionCampaignStore(const fs::path& path) : path_(fs::absolute(path)) {}

void FileCollectionCampaignStore::save(const CollectionCampaign& campaign) {
    const std::string text = CampaignRecordText::encode(campaign);
    SecureFiles::createPrivateDirectories(path_.parent_path());
    SecureFiles::writeAtomically(path_, text);
}

std::optional<CollectionCampaign> FileCollectionCampaignStore::load() {
    std::error_code ec;
    if (!fs::exists(path_, ec)) return std::nullopt;
    const auto unreadable = [&](int error) {
        return CollectionTokenStoreError(
            CollectionTokenStoreError::Unreadable{"cannot read " + path_.string() + ": " + std::strerror(error)});
    };
    const FileDescriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw unreadable(errno);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            throw unreadable(errno);
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return CampaignRecordText::decode(text);
}

void FileCollectionCampaignStore::clear() {
    std::error_code ec;
    if (!fs::exists(path_, ec)) return;
    fs::remove(path_);
}

std::string FileCollectionCampaignStore::describesLocation() const { return "file(" + path_.string() + ")"; }
