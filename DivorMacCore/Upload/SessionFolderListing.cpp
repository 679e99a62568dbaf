#include "DivorMacCore/Upload/SessionFolderListing.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "DivorMacCore/Foundation/JSONText.h"

namespace SessionFolderListing {

std::optional<std::vector<std::filesystem::path>> visibleEntries(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator iterator(folder, error);
    if (error) return std::nullopt;
    std::vector<std::filesystem::path> entries;
    for (const auto end = std::filesystem::directory_iterator(); iterator != end; iterator.increment(error)) {
        if (error) return std::nullopt;
        const auto name = iterator->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        entries.push_back(iterator->path());
    }
    if (error) return std::nullopt;
    return entries;
}

std::string folderName(const std::filesystem::path& folder) {
    auto name = folder.filename().string();
    if (name.empty()) name = folder.parent_path().filename().string();
    return name;
}

std::optional<std::string> readWhole(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) return std::nullopt;
    return bytes;
}

std::optional<nlohmann::json> readObject(const std::filesystem::path& file) {
    const auto bytes = readWhole(file);
    if (!bytes) return std::nullopt;
    auto parsed = JSONText::parse(*bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

}  // namespace SessionFolderListing
