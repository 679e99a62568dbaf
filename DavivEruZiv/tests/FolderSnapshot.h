#pragma once
// Every entry under a folder with what would show a change: its kind, mode,
// size, modification time and, for a file, its bytes. Two snapshots compare
// equal only when nothing under the folder was created, removed, renamed or
// written.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace FolderSnapshot {

using Entries = std::map<std::string, std::string>;

inline Entries of(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    Entries entries;
    if (!fs::exists(fs::symlink_status(root))) return entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const fs::file_status status = entry.symlink_status();
        std::ostringstream seen;
        seen << "type " << static_cast<int>(status.type()) << " mode " << std::oct
             << static_cast<int>(status.permissions()) << std::dec;
        std::error_code unknown;
        seen << " mtime " << fs::last_write_time(entry.path(), unknown).time_since_epoch().count();
        if (fs::is_regular_file(status)) {
            std::ifstream in(entry.path(), std::ios::binary);
            seen << " bytes " << in.rdbuf();
        }
        entries[fs::relative(entry.path(), root).string()] = seen.str();
    }
    return entries;
}

// The names of entries that differ, one a line: "+ name" created, "- name"
// gone, "~ name" changed.
inline std::string changes(const Entries& before, const Entries& after) {
    std::string text;
    for (const auto& [name, seen] : after) {
        const auto earlier = before.find(name);
        if (earlier == before.end()) text += "+ " + name + "\n";
        else if (earlier->second != seen) text += "~ " + name + "\n";
    }
    for (const auto& [name, seen] : before) {
        if (!after.contains(name)) text += "- " + name + "\n";
    }
    return text;
}

}  // namespace FolderSnapshot
