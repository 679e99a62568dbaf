/*
 * Reads and interprets the mount table of the process. Text from the kernel is split into lines
 * and fields, paths are unescaped, and each usable line becomes one Mount. Lookups then work on
 * plain path strings: one finds the mount a path lies on, and another uses the roots of mounts
 * sharing a device to translate a path seen through a bind mount into its place on a wider mount.
 */
#include "DavivEruZiv/Services/MountTable.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "DivorMacCore/Foundation/FileDescriptor.h"

namespace fs = std::filesystem;

namespace {

// Far above any real table; a larger one is read no further.
constexpr std::size_t mountInfoLimit = 16 * 1024 * 1024;

// Turns a backslash and three octal digits into one character: \040 is 0*64 + 4*8 + 0 = 32, a
// space. A backslash without three such digits after it is copied unchanged.
std::string unescapedMountField(std::string_view field) {
    std::string text;
    for (std::size_t at = 0; at < field.size(); ++at) {
        const auto octal = [&](std::size_t offset) {
            return at + offset < field.size() && field[at + offset] >= '0' && field[at + offset] <= '7';
        };
        if (field[at] == '\\' && octal(1) && octal(2) && octal(3)) {
            text += static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 + (field[at + 3] - '0'));
            at += 3;
        } else {
            text += field[at];
        }
    }
    return text;
}

std::vector<std::string> splitOn(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty pieces are dropped. After the last piece `end` is text.size(), so `start` passes it
    // and the loop ends.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// What follows `prefix` in `path` ("/b" of "/a/b" under "/a"), for a prefix
// that holds it.
std::string below(const std::string& prefix, const std::string& path) {
    // The root is its own case because its slash also begins the path: cutting one character off
    // "/b" would lose it.
    return prefix == "/" ? (path == "/" ? "" : path) : path.substr(prefix.size());
}

std::string joined(const std::string& folder, const std::string& rest) {
    if (rest.empty()) return folder;
    return folder == "/" ? rest : folder + rest;
}

}  // namespace

namespace MountTable {

std::vector<Mount> parse(std::string_view mountinfo) {
    std::vector<Mount> mounts;
    for (const std::string& line : splitOn(mountinfo, '\n')) {
        const std::vector<std::string> fields = splitOn(line, ' ');
        // id, parent, device, root, mount point, options, optional fields, "-", type, source, super options.
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        // Six fixed fields must precede the "-", with any number of optional ones between, and at
        // least the type must follow it.
        if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
            fields.end() - separator < 2) {
            continue;
        }
        Mount mount{fields[2], unescapedMountField(fields[3]), unescapedMountField(fields[4]), *(separator + 1),
                    splitOn(fields[5], ',')};
        // The file system's options are the third field after the "-", so a line that ends earlier
        // keeps only the mount's own.
        if (fields.end() - separator >= 4) {
            const std::vector<std::string> superOptions = splitOn(*(separator + 3), ',');
            mount.options.insert(mount.options.end(), superOptions.begin(), superOptions.end());
        }
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

std::string own() {
    const FileDescriptor file(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!file) return {};
    std::string text;
    char buffer[65536];
    // Tested before each read, so the text can pass the limit by up to one buffer. A read error
    // ends the loop and returns what was read so far.
    while (text.size() < mountInfoLimit) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

bool holds(const std::string& mountPoint, const std::string& path) {
    // The added slash keeps /home/ada from holding /home/adam.
    return mountPoint == "/" || path == mountPoint || path.starts_with(mountPoint + "/");
}

const Mount* holding(const std::vector<Mount>& mounts, const std::string& path) {
    const Mount* found = nullptr;
    for (const Mount& mount : mounts) {
        // With >= the later of two mounts on the same point wins. The result points into `mounts`
        // and is valid only as long as that vector is unchanged.
        if (holds(mount.mountPoint, path) && (found == nullptr || mount.mountPoint.size() >= found->mountPoint.size())) {
            found = &mount;
        }
    }
    return found;
}

fs::path unbound(std::string_view mountinfo, const fs::path& folder) {
    const std::string wanted = folder.lexically_normal().string();
    const std::vector<Mount> mounts = parse(mountinfo);
    const Mount* bound = holding(mounts, wanted);
    // A mount whose root is "/" already shows its whole file system, so nothing wider can exist.
    if (bound == nullptr || bound->root == "/") return folder;
    // The folder on its file system, and the mount that shows most of it.
    const std::string inside = joined(bound->root, below(bound->mountPoint, wanted));
    const Mount* wider = nullptr;
    for (const Mount& mount : mounts) {
        // A candidate must be on the same file system, contain the folder and start strictly
        // higher than the current mount.
        if (mount.device != bound->device || !holds(mount.root, inside) || mount.root.size() >= bound->root.size()) {
            continue;
        }
        if (wider == nullptr || mount.root.size() < wider->root.size()) wider = &mount;
    }
    if (wider == nullptr) return folder;
    // With /ada/s bound at /mnt/s and the whole file system at /home, /mnt/s/x is /ada/s/x inside,
    // and so becomes /home/ada/s/x.
    return joined(wider->mountPoint, below(wider->root, inside));
}

}  // namespace MountTable
