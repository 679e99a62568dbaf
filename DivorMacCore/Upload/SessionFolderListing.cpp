/*
 * Lists folders and reads small files for scanners, turning failures into absent values. list
 * opens the folder once and makes its checks through that descriptor, so the folder examined is
 * the one read even if the path is changed meanwhile. visibleEntries reduces its result to the
 * entries alone, for callers that need no reason.
 */
#include "DivorMacCore/Upload/SessionFolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <memory>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace {

struct ClosesListing {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

}  // namespace

namespace SessionFolderListing {

Listing list(const std::filesystem::path& path) {
    // Entered without following a link; a trailing separator would follow one.
    const std::filesystem::path folder = path.has_filename() ? path : path.parent_path();
    const auto failed = [&folder](const std::string& reason) {
        return Listing{std::nullopt, "cannot list " + folder.string() + ": " + reason};
    };
    FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) {
        // errno is saved at once because the lstat below may overwrite it.
        const int error = errno;
        // A missing folder gives neither entries nor a failure, which is how callers of list tell
        // it from one that could not be read.
        if (error == ENOENT) return {};
        // A link is refused by O_NOFOLLOW or, first, by O_DIRECTORY.
        struct stat link {};
        // The open has already been refused; this lookup only picks the wording of the reason.
        const bool isLink = ::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        return failed(isLink ? "it is a link" : std::generic_category().message(error));
    }
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0) return failed(std::generic_category().message(errno));
    if (status.st_uid != ::geteuid()) return failed("it belongs to another user");
    // fdopendir takes over the descriptor only when it succeeds. Until release() below, `opened`
    // still owns it and closes it on the failure return; without that release it would be closed
    // twice.
    std::unique_ptr<DIR, ClosesListing> listing(::fdopendir(opened.get()));
    if (!listing) return failed(std::generic_category().message(errno));
    // The listing closes it from now on.
    const int descriptor = opened.release();
    std::vector<std::filesystem::path> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared each round because a failed fstatat on a skipped entry may have left a
        // value behind.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name.empty() || name.front() == '.') continue;
        // A link or another user's entry is no folder this system made.
        if (::fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(status.st_mode) || status.st_uid != ::geteuid()) continue;
        entries.push_back(folder / name);
    }
    // A listing that broke off is dropped whole, so a caller never takes part of a folder for all
    // of it.
    if (errno != 0) return failed(std::generic_category().message(errno));
    return Listing{std::move(entries), std::nullopt};
}

std::optional<std::vector<std::filesystem::path>> visibleEntries(const std::filesystem::path& folder) {
    return list(folder).entries;
}

std::string folderName(const std::filesystem::path& folder) {
    auto name = folder.filename().string();
    // For "a/b/" the filename is empty, parent_path gives "a/b", and its filename is "b". The root
    // folder still gives an empty name.
    if (name.empty()) name = folder.parent_path().filename().string();
    return name;
}

std::optional<std::string> readWhole(const std::filesystem::path& file, std::size_t maximumBytes) {
    try {
        return SecureFiles::readWholeFile(file, maximumBytes);
    } catch (const FileReadError&) {
        return std::nullopt;
    }
}

std::optional<nlohmann::json> readObject(const std::filesystem::path& file, std::size_t bound) {
    std::string bytes;
    try {
        bytes = LocalJSONFile::read(file, bound);
    } catch (const FileReadError&) {
        return std::nullopt;
    }
    auto parsed = JSONText::parse(bytes);
    // Valid JSON of another kind, such as an array or a number, is refused too, so callers can
    // look up keys without checking the type.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

}  // namespace SessionFolderListing
