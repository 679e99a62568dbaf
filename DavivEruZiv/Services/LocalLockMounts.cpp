#include "DavivEruZiv/Services/LocalLockMounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/Log.h"

namespace fs = std::filesystem;

namespace {

// Far above any real table; a larger one is read no further.
constexpr std::size_t mountInfoLimit = 16 * 1024 * 1024;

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
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The option that keeps fcntl locks on this computer; none where they reach
// the server. `local_lock=flock` keeps only flock() locks local, not these.
std::optional<std::string> localLockOption(const std::vector<std::string>& options) {
    std::optional<std::string> found;
    for (const std::string& option : options) {
        if (option == "local_lock=all" || option == "local_lock=posix") return option;
        if (option == "nolock") found = option;
    }
    return found;
}

bool mountHolds(const std::string& mountPoint, const std::string& folder) {
    return mountPoint == "/" || folder == mountPoint || folder.starts_with(mountPoint + "/");
}

}  // namespace

namespace LocalLockMounts {

std::optional<Mount> localLockMount(std::string_view mountinfo, const fs::path& folder) {
    const std::string wanted = folder.lexically_normal().string();
    std::optional<std::string> bestPoint;
    std::optional<Mount> best;
    for (const std::string& line : splitOn(mountinfo, '\n')) {
        const std::vector<std::string> fields = splitOn(line, ' ');
        // id, parent, device, root, mount point, options, optional fields, "-", type, source, super options.
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || separator == fields.end() || fields.end() - separator < 2) continue;
        const std::string point = unescapedMountField(fields[4]);
        if (!mountHolds(point, wanted) || (bestPoint && point.size() < bestPoint->size())) continue;
        bestPoint = point;
        best.reset();
        const std::string& type = *(separator + 1);
        if (type != "nfs" && type != "nfs4") continue;
        std::vector<std::string> options = splitOn(fields[5], ',');
        if (fields.end() - separator >= 4) {
            const std::vector<std::string> superOptions = splitOn(*(separator + 3), ',');
            options.insert(options.end(), superOptions.begin(), superOptions.end());
        }
        if (const auto option = localLockOption(options)) best = Mount{point, type, *option};
    }
    return best;
}

std::string ownMountInfo() {
    const FileDescriptor file(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!file) return {};
    std::string text;
    char buffer[65536];
    while (text.size() < mountInfoLimit) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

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
        fs::path folder = fs::canonical(file.parent_path(), error);
        if (error) folder = file.parent_path();
        const auto mount = localLockMount(mountinfo, folder);
        if (!mount || std::find(named.begin(), named.end(), mount->mountPoint) != named.end()) continue;
        named.push_back(mount->mountPoint);
        lines.push_back(notice(folder, *mount));
    }
    return lines;
}

}  // namespace LocalLockMounts
