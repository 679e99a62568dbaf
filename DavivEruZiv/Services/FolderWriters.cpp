#include "DavivEruZiv/Services/FolderWriters.h"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Far above any real entry; a group with more members is not looked into.
constexpr std::size_t entryLimit = 16 * 1024 * 1024;

std::vector<char> entryBuffer(int which) {
    const long suggested = ::sysconf(which);
    return std::vector<char>(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
}

// Walks a user database (accounts or groups) from its start, giving each
// entry to `visit` until it says to stop. True only when the walk stopped
// there or read the database to its end: whoever a database not read to its
// end holds further cannot be known, so none is assumed.
template <typename Entry, typename Next, typename Visit>
bool walkDatabase(int bufferSize, void (*open)(), void (*close)(), Next next, Visit visit) {
    std::vector<char> buffer = entryBuffer(bufferSize);
    Entry entry{};
    Entry* found = nullptr;
    bool complete = true;
    open();
    while (true) {
        const int error = next(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < entryLimit) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) {
            complete = error == ENOENT;
            break;
        }
        if (!visit(entry)) break;
    }
    close();
    return complete;
}

// No account but the user's has the group as its primary group: those are
// its members too, though the group's own entry never names them.
bool noOtherAccountIn(gid_t groupId, uid_t user) {
    bool alone = true;
    const bool complete =
        walkDatabase<passwd>(_SC_GETPW_R_SIZE_MAX, ::setpwent, ::endpwent, ::getpwent_r, [&](const passwd& account) {
            alone = account.pw_gid != groupId || account.pw_uid == user;
            return alone;
        });
    return complete && alone;
}

// Every entry of the group database with the group's id names the user and
// no one else, and one of them is named after the user. A second entry with
// the id (as a lab's tools add one to give others the group) lets its
// members write as the first one's do, though getgrgid shows the first only.
bool everyEntryTheUsersAlone(gid_t groupId, const char* userName) {
    bool named = false;
    bool alone = true;
    const bool complete =
        walkDatabase<group>(_SC_GETGR_R_SIZE_MAX, ::setgrent, ::endgrent, ::getgrent_r, [&](const group& entry) {
            if (entry.gr_gid != groupId) return true;
            if (std::strcmp(entry.gr_name, userName) == 0) named = true;
            for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
                if (std::strcmp(*member, userName) != 0) alone = false;
            }
            return alone;
        });
    return complete && named && alone;
}

// The group is the user's private one: the user's primary group, named after
// the user, with no member but the user.
bool privateGroupOf(gid_t groupId, uid_t user) {
    std::vector<char> accountBuffer = entryBuffer(_SC_GETPW_R_SIZE_MAX);
    passwd account{};
    passwd* foundAccount = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(user, &account, accountBuffer.data(), accountBuffer.size(), &foundAccount)) == ERANGE &&
           accountBuffer.size() < entryLimit) {
        accountBuffer.resize(accountBuffer.size() * 2);
    }
    if (error != 0 || foundAccount == nullptr || account.pw_gid != groupId) return false;
    return everyEntryTheUsersAlone(groupId, account.pw_name) && noOtherAccountIn(groupId, user);
}

// The tags and the write permission of the kernel's ACL attribute
// (linux/posix_acl_xattr.h): a little-endian version 2, then entries of a
// 16-bit tag, a 16-bit permission and a 32-bit id.
constexpr std::uint32_t aclVersion = 2;
constexpr std::uint16_t aclUser = 0x02;
constexpr std::uint16_t aclGroupObject = 0x04;
constexpr std::uint16_t aclGroup = 0x08;
constexpr std::uint16_t aclMask = 0x10;
constexpr std::uint16_t aclWrite = 0x02;
constexpr std::size_t aclHeaderSize = 4;
constexpr std::size_t aclEntrySize = 8;

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};

std::uint32_t littleEndian(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t index = 0; index < size; ++index) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + index])) << (8 * index);
    }
    return value;
}

// None for an attribute that is no ACL of this kind.
std::optional<std::vector<AclEntry>> aclEntries(const std::string& bytes) {
    if (bytes.size() < aclHeaderSize || (bytes.size() - aclHeaderSize) % aclEntrySize != 0 ||
        littleEndian(bytes, 0, 4) != aclVersion) {
        return std::nullopt;
    }
    std::vector<AclEntry> entries;
    for (std::size_t at = aclHeaderSize; at < bytes.size(); at += aclEntrySize) {
        entries.push_back({static_cast<std::uint16_t>(littleEndian(bytes, at, 2)),
                           static_cast<std::uint16_t>(littleEndian(bytes, at + 2, 2)), littleEndian(bytes, at + 4, 4)});
    }
    return entries;
}

}  // namespace

namespace FolderWriters {

Writers of(const struct stat& folder, const std::optional<std::string>& accessAcl, uid_t user) {
    if ((folder.st_mode & S_IWOTH) != 0) return Writers::others;
    std::optional<std::vector<AclEntry>> entries;
    if (accessAcl) {
        entries = aclEntries(*accessAcl);
        if (!entries) return Writers::othersThroughAcl;
    }
    // With a mask, the mode's group bits are the mask's: the owning group
    // writes only as its own entry and the mask both allow.
    std::optional<std::uint16_t> mask;
    std::optional<std::uint16_t> groupObject;
    if (entries) {
        for (const AclEntry& entry : *entries) {
            if (entry.tag == aclMask) mask = entry.permissions;
            if (entry.tag == aclGroupObject) groupObject = entry.permissions;
        }
    }
    const bool groupWrites = mask && groupObject ? (*groupObject & *mask & aclWrite) != 0
                                                 : (folder.st_mode & S_IWGRP) != 0;
    if (groupWrites && !privateGroupOf(folder.st_gid, folder.st_uid)) return Writers::others;
    if (entries) {
        const std::uint16_t allowed = mask.value_or(0xffff);
        for (const AclEntry& entry : *entries) {
            if ((entry.permissions & allowed & aclWrite) == 0) continue;
            // The owner's own entry plays no part: the owner's bits are the mode's.
            if (entry.tag == aclUser && entry.id != folder.st_uid) return Writers::othersThroughAcl;
            if (entry.tag == aclGroup && !privateGroupOf(entry.id, folder.st_uid)) return Writers::othersThroughAcl;
        }
    }
    if (folder.st_uid != user) return Writers::anotherOwner;
    return Writers::userAlone;
}

std::optional<std::string> accessAclOf(const std::filesystem::path& path) {
    std::string bytes;
    while (true) {
        const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
        if (size < 0) {
            // No ACL beyond the mode, or a file system that keeps none.
            if (errno == ENODATA || errno == ENOTSUP || errno == ENOSYS) return std::nullopt;
            return std::string();
        }
        bytes.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::getxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
        // Grown between the two questions: asked again.
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return errno == ENODATA ? std::nullopt : std::optional<std::string>(std::string());
        bytes.resize(static_cast<std::size_t>(got));
        return bytes;
    }
}

Writers of(const std::filesystem::path& path, const struct stat& folder, uid_t user) {
    return of(folder, accessAclOf(path), user);
}

std::optional<Nearest> nearestThere(const std::filesystem::path& path, uid_t user) {
    for (std::filesystem::path at = path;; at = at.parent_path()) {
        struct stat status {};
        if (::stat(at.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) return std::nullopt;
            return Nearest{at, status, of(at, status, user)};
        }
        if ((errno != ENOENT && errno != ENOTDIR) || at == at.parent_path() || !at.has_relative_path()) {
            return std::nullopt;
        }
    }
}

std::string why(Writers writers, const struct stat& folder) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(folder.st_mode & 07777));
    switch (writers) {
        case Writers::userAlone:
            break;
        case Writers::others:
            return std::string("is writable by other users (mode ") + mode + ")";
        case Writers::othersThroughAcl:
            return std::string("is writable by other users through its access ACL (mode ") + mode + ")";
        case Writers::anotherOwner:
            return "belongs to another user (uid " + std::to_string(folder.st_uid) + ")";
    }
    return {};
}

}  // namespace FolderWriters
