/*
 * Finds out from the mount table whether a lock file's folder lies on an NFS mount that keeps
 * fcntl locks on this computer, and words a notice about it. The table text is passed in, so the
 * lookup itself reads no mount information from the system. Each lock file's folder is resolved,
 * matched to its mount and reported once per mount point.
 */
#include "DavivEruZiv/Services/LocalLockMounts.h"

#include <algorithm>
#include <sstream>

#include "DavivEruZiv/Services/MountTable.h"
#include "DivorMacCore/Foundation/Log.h"

namespace fs = std::filesystem;

namespace {

// The option that keeps fcntl locks on this computer; none where they reach
// the server. `local_lock=flock` keeps only flock() locks local, not these.
std::optional<std::string> localLockOption(const std::vector<std::string>& options) {
    // A local_lock option is returned at once, while nolock is only remembered:
    // "nolock,local_lock=all" yields local_lock=all, and "nolock,local_lock=flock" yields nolock.
    std::optional<std::string> found;
    for (const std::string& option : options) {
        if (option == "local_lock=all" || option == "local_lock=posix") return option;
        if (option == "nolock") found = option;
    }
    return found;
}

}  // namespace

namespace LocalLockMounts {

std::optional<Mount> localLockMount(std::string_view mountinfo, const fs::path& folder) {
    const std::vector<MountTable::Mount> mounts = MountTable::parse(mountinfo);
    const MountTable::Mount* mount = MountTable::holding(mounts, folder.lexically_normal().string());
    // Only the mount the folder directly lies on counts; a local disk mounted below an NFS mount
    // gives no result.
    if (mount == nullptr || (mount->type != "nfs" && mount->type != "nfs4")) return std::nullopt;
    const auto option = localLockOption(mount->options);
    if (!option) return std::nullopt;
    return Mount{mount->mountPoint, mount->type, *option};
}

std::string ownMountInfo() { return MountTable::own(); }

std::string notice(const fs::path& folder, const Mount& mount) {
    return "the lock in " + Log::escaped(folder.string()) + " keeps out only copies on this computer: " +
           Log::escaped(mount.mountPoint.string()) + " is an " + mount.type + " mount with " + mount.option +
           ", so a start on another computer sharing it is not refused";
}

std::vector<std::string> notices(std::string_view mountinfo, const std::vector<fs::path>& lockFiles) {
    std::vector<std::string> lines;
    std::vector<fs::path> named;
    for (const fs::path& file : lockFiles) {
        std::error_code error;
        // Mount points are matched as plain text, so links must be resolved first. When that
        // fails, for instance because the folder is missing, the path is used as given.
        fs::path folder = fs::canonical(file.parent_path(), error);
        if (error) folder = file.parent_path();
        const auto mount = localLockMount(mountinfo, folder);
        // Two lock files under one /home mount give one line, which names the folder of the first.
        if (!mount || std::find(named.begin(), named.end(), mount->mountPoint) != named.end()) continue;
        named.push_back(mount->mountPoint);
        lines.push_back(notice(folder, *mount));
    }
    return lines;
}

}  // namespace LocalLockMounts
