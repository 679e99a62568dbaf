#include "DivorCaptureEngine/UnusableSessionArchive.h"

#include <ctime>
#include <system_error>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/Foundation/RenameWithoutReplacing.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace UnusableSessionArchive {
namespace {

bool isNameCharacter(unsigned char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '-';
}

bool isContinuationByte(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// One "-" for every character (not byte) outside A-Z a-z 0-9 _ -.
std::string nameSafe(std::string_view text)
{
    std::string safe;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isNameCharacter(byte)) {
            safe.push_back(c);
        } else if (!isContinuationByte(byte)) {
            safe.push_back('-');
        }
    }
    return safe;
}

// The first `count` characters of UTF-8 text.
std::string_view prefixCharacters(std::string_view text, std::size_t count)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isContinuationByte(static_cast<unsigned char>(text[i]))) {
            if (characters == count) {
                return text.substr(0, i);
            }
            ++characters;
        }
    }
    return text;
}

std::string localStamp(std::chrono::system_clock::time_point now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(now));
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return text;
}

// "." and ".." resolved without following symbolic links, no trailing separator.
std::filesystem::path standardised(const std::filesystem::path& directory)
{
    std::filesystem::path folder = std::filesystem::absolute(directory).lexically_normal();
    while (folder.has_relative_path() && folder.filename().empty()) {
        folder = folder.parent_path();
    }
    return folder;
}

}  // namespace

std::string archiveName(const std::string& expectedCollectionID, const std::string& reason,
                        std::chrono::system_clock::time_point now, const std::string& identifier)
{
    // The identifier is made name-safe like the reason: a separator in it
    // would send the folder somewhere other than `discarded_sessions`.
    return expectedCollectionID + "-" + localStamp(now) + "-" + nameSafe(reason) + "-" +
           nameSafe(prefixCharacters(identifier, 8));
}

std::filesystem::path archive(const std::filesystem::path& directory, const std::string& expectedCollectionID,
                              const std::string& reason, std::chrono::system_clock::time_point now,
                              const std::string& identifier)
{
    const std::filesystem::path folder = standardised(directory);
    if (folder.filename() != expectedCollectionID || folder.parent_path().filename() != "sessions") {
        throw CaptureEngineError(std::string(slotRefusal), CaptureErrorReason::unspecified, {}, std::nullopt);
    }
    if (std::filesystem::symlink_status(folder).type() == std::filesystem::file_type::not_found) {
        return folder;
    }
    const std::filesystem::path sessions = folder.parent_path();
    const std::filesystem::path discarded = sessions.parent_path() / "discarded_sessions";
    SecureFiles::enterPrivateDirectory(discarded);

    const std::filesystem::path target = discarded / archiveName(expectedCollectionID, reason, now, identifier);
    // Never over an existing item, not even an empty folder that rename(2)
    // would silently replace.
    if (const std::error_code error = RenameWithoutReplacing::folder(folder, target)) {
        throw std::filesystem::filesystem_error("cannot archive session folder", folder, target, error);
    }
    // The move has happened; a failure to flush the folders must not report it
    // as undone.
    try {
        SecureFiles::syncDirectory(discarded);
        SecureFiles::syncDirectory(sessions);
    } catch (const FileWriteError&) {
    }
    return target;
}

}  // namespace UnusableSessionArchive
