#pragma once
// Who besides a user can write into a folder, from its owner and mode, as ssh
// judges a key's folder: a folder of another user's, or one its group or
// everyone may write, lets others make, replace or hold the names in it. A
// group-writable folder stays the user's alone when its group is the user's
// private group (named after the user, its primary group, no other member),
// as Debian's user-private groups and their umask 002 make every folder. The
// sticky bit changes nothing here: in a 1777 folder others still make a name
// first. Extended ACLs are not read.
#include <sys/stat.h>
#include <sys/types.h>

namespace FolderWriters {

enum class Writers {
    userAlone,
    // Its group (not the user's private one) or everyone may write it.
    others,
    // It belongs to another user, who may write it whatever its mode says.
    anotherOwner,
};

Writers of(const struct stat& folder, uid_t user);

}  // namespace FolderWriters
