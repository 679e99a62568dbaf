#include "DavivEruZiv/Services/FolderWriters.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Far above any real entry; a group with more members is not looked into.
constexpr std::size_t entryLimit = 16 * 1024 * 1024;

std::vector<char> entryBuffer(int which) {
    const long suggested = ::sysconf(which);
    return std::vector<char>(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
}

// No account but the user's has the group as its primary group: those are
// its members too, though the group's own entry never names them.
bool noOtherAccountIn(gid_t groupId, uid_t user) {
    std::vector<char> buffer = entryBuffer(_SC_GETPW_R_SIZE_MAX);
    passwd account{};
    passwd* found = nullptr;
    bool alone = true;
    ::setpwent();
    while (true) {
        const int error = ::getpwent_r(&account, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < entryLimit) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // The end of the accounts, or a database that cannot be read to its
        // end: whoever it holds further cannot be known, so none is assumed.
        if (error != 0 || found == nullptr) {
            alone = alone && error == ENOENT;
            break;
        }
        if (account.pw_gid == groupId && account.pw_uid != user) {
            alone = false;
            break;
        }
    }
    ::endpwent();
    return alone;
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
    // Groups with many members outgrow the suggested buffer.
    std::vector<char> groupBuffer = entryBuffer(_SC_GETGR_R_SIZE_MAX);
    group entry{};
    group* foundGroup = nullptr;
    while ((error = ::getgrgid_r(groupId, &entry, groupBuffer.data(), groupBuffer.size(), &foundGroup)) == ERANGE &&
           groupBuffer.size() < entryLimit) {
        groupBuffer.resize(groupBuffer.size() * 2);
    }
    if (error != 0 || foundGroup == nullptr || std::strcmp(entry.gr_name, account.pw_name) != 0) return false;
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (std::strcmp(*member, account.pw_name) != 0) return false;
    }
    return noOtherAccountIn(groupId, user);
}

}  // namespace

namespace FolderWriters {

Writers of(const struct stat& folder, uid_t user) {
    if ((folder.st_mode & S_IWOTH) != 0) return Writers::others;
    if ((folder.st_mode & S_IWGRP) != 0 && !privateGroupOf(folder.st_gid, folder.st_uid)) return Writers::others;
    if (folder.st_uid != user) return Writers::anotherOwner;
    return Writers::userAlone;
}

}  // namespace FolderWriters
