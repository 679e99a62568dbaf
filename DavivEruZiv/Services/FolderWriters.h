#pragma once
// Who besides a user can write into a folder, from its owner, mode and
// access ACL, as ssh judges a key's folder: a folder of another user's, or
// one its group, everyone, or a user or group its ACL names may write, lets
// others make, replace or hold the names in it. A group-writable folder stays
// the user's alone when its group is the user's private group (the user's
// primary group, named after the user, no other member in any entry of the
// group database, and no other account's primary group), as Debian's
// user-private groups and their umask 002 make every folder. The sticky bit
// changes nothing here: in a 1777 folder others still make a name first.
// The ACL is read from its extended attribute as the kernel keeps it, so no
// ACL library is needed.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace FolderWriters {

enum class Writers {
    userAlone,
    // Its group (not the user's private one) or everyone may write it.
    others,
    // Its access ACL lets another user, or a group not the user's private
    // one, write it (or the ACL cannot be read).
    othersThroughAcl,
    // It belongs to another user, who may write it whatever its mode says.
    anotherOwner,
};

// From the owner and mode of `folder` and its access ACL as the
// system.posix_acl_access attribute holds it (none: no ACL beyond the mode).
Writers of(const struct stat& folder, const std::optional<std::string>& accessAcl, uid_t user);

// The folder at `path`, whose status is `folder`, with the ACL it has.
Writers of(const std::filesystem::path& path, const struct stat& folder, uid_t user);

// The attribute of the folder at `path`: none where it has no ACL beyond
// its mode (or its file system keeps none); an empty text where it cannot be
// read, which no ACL is.
std::optional<std::string> accessAclOf(const std::filesystem::path& path);

// The nearest folder that is there on the way to `path` (itself, when it is
// there), where a missing folder would be made.
struct Nearest {
    std::filesystem::path folder;
    struct stat status;
    Writers writers;
};

// None when a file that is not a folder, or one that cannot be examined, lies
// on the way first: making the folder then says why.
std::optional<Nearest> nearestThere(const std::filesystem::path& path, uid_t user);

// Why a folder is not the user's alone, for a line that names it: "belongs
// to another user (uid 1000)", "is writable by other users (mode 0770)" or
// "is writable by other users through its access ACL (mode 0770)". Empty
// for one that is.
std::string why(Writers writers, const struct stat& folder);

}  // namespace FolderWriters
