#pragma once
// A folder's access ACL as the kernel keeps it in its system.posix_acl_access
// attribute, made and set here without the ACL tools, which a machine may
// lack: a little-endian version 2, then entries of a tag, permissions and an
// id, in the kernel's order (the owner, named users, the owning group, named
// groups, the mask, everyone else).
#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace AccessAclAttribute {

enum Tag : std::uint16_t { owner = 0x01, user = 0x02, owningGroup = 0x04, group = 0x08, mask = 0x10, everyone = 0x20 };

struct Entry {
    Tag tag;
    // rwx as in a mode: 7, 5, 0.
    std::uint16_t permissions;
    std::uint32_t id = 0xffffffff;
};

inline std::string bytes(const std::vector<Entry>& entries, std::uint32_t version = 2) {
    std::string text;
    const auto put = [&text](std::uint32_t value, int size) {
        for (int index = 0; index < size; ++index) text.push_back(static_cast<char>((value >> (8 * index)) & 0xff));
    };
    put(version, 4);
    for (const Entry& entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return text;
}

// A 0700 folder whose ACL also lets `other` read, write and enter it, as
// `setfacl -m u:<other>:rwx` makes it (its mode then reads 0770). The reason
// this file system keeps no such ACL, if any.
inline std::optional<std::string> letWrite(const std::filesystem::path& folder, uid_t other) {
    const std::string acl = bytes({{owner, 7}, {user, 7, other}, {owningGroup, 0}, {mask, 7}, {everyone, 0}});
    if (::setxattr(folder.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0) return std::nullopt;
    if (errno == ENOTSUP) return std::string("the file system of ") + folder.string() + " keeps no ACLs";
    // Any other refusal is no fact of the machine (the attribute's own bytes
    // wrong, say): the test fails, naming it, instead of skipping.
    const std::string refused = std::string("an ACL cannot be set on ") + folder.string() + ": " + std::strerror(errno);
    ADD_FAILURE() << refused;
    return refused;
}

}  // namespace AccessAclAttribute
