#pragma once
// The mounts of this process, read from /proc/self/mountinfo, whose lines
// give each mount's file system (its device), the folder of that file system
// the mount shows (its root: "/" for a whole file system, the bound folder
// for a bind mount), its point, type and options. The kernel writes a space,
// a tab, a line break and a backslash in a path as \040, \011, \012 and \134.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace MountTable {

struct Mount {
    // "major:minor" of its file system, one for every mount of that one.
    std::string device;
    std::string root;
    std::string mountPoint;
    std::string type;
    // The mount's options, then its file system's.
    std::vector<std::string> options;
};

// The well-formed lines, in their order (a later mount on one point lies
// over an earlier one).
std::vector<Mount> parse(std::string_view mountinfo);

// This process's /proc/self/mountinfo; empty when it cannot be read.
std::string own();

// Whether `path` lies at or under `mountPoint`, both absolute and without
// links.
bool holds(const std::string& mountPoint, const std::string& path);

// The mount `path` (absolute, without links) lies on: the one with the
// longest point that holds it, the later of two on one point; none when
// no mount holds it.
const Mount* holding(const std::vector<Mount>& mounts, const std::string& path);

// `folder` (absolute, without links) where a mount of more of its file
// system shows it, for a folder reached through a bind mount of a part of
// one: the session folder bound at /mnt/session is
// /home/ada/divor-data/sessions/col_1 on the mount of the whole home. As it
// is where no such mount is in this process's view.
std::filesystem::path unbound(std::string_view mountinfo, const std::filesystem::path& folder);

}  // namespace MountTable
