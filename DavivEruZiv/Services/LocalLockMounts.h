#pragma once
// Where the lock cannot keep out a copy on another computer: an NFS mount
// whose fcntl locks the client keeps to itself (`nolock`, `local_lock=all`
// or `local_lock=posix`), so that every computer sharing the home or the
// data folder holds its own. Read from /proc/self/mountinfo, whose lines
// give each mount's point, type and options; the kernel writes a space, a
// tab, a line break and a backslash in a path as \040, \011, \012 and \134.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace LocalLockMounts {

struct Mount {
    std::filesystem::path mountPoint;
    std::string type;
    // The option that keeps the locks local, as the mount shows it.
    std::string option;
};

// The mount `folder` (an absolute path without links) lies on, the one with
// the longest mount point that holds it (the later line of two on one point:
// it is mounted over the other), when that mount keeps its locks local.
std::optional<Mount> localLockMount(std::string_view mountinfo, const std::filesystem::path& folder);

// This process's /proc/self/mountinfo; empty when it cannot be read.
std::string ownMountInfo();

// The one line, without the program's prefix, that says a lock file's
// folder lies on such a mount and what that means.
std::string notice(const std::filesystem::path& folder, const Mount& mount);

// The lines for the folders of these lock files, one per mount, in order.
std::vector<std::string> notices(std::string_view mountinfo, const std::vector<std::filesystem::path>& lockFiles);

}  // namespace LocalLockMounts
