/*
 * Feeds MountTable::unbound the text of a mount table and a folder, and compares the path it
 * returns with the one expected. Where another mount shows more of the same file system, the
 * answer is the folder's path under that mount; otherwise the folder comes back as it was given.
 * The tables are plain strings, so no case needs a real mount.
 */
#include "DavivEruZiv/Services/MountTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A folder reached through a bind mount, named where a mount of more of its
// file system shows it; the lines as the kernel writes them.
struct UnboundCase {
    const char* name;
    std::string mountinfo;
    const char* folder;
    const char* unbound;
};

void PrintTo(const UnboundCase& c, std::ostream* out) { *out << c.name; }

const std::string rootLine = "23 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n";
// The mount's root is /@home rather than /, so that prefix has to go before /home is put in front.
const std::string homeSubvolume = "24 23 0:31 /@home /home rw,relatime shared:2 - btrfs /dev/sda2 rw,subvol=/@home\n";

// In BoundFromASubvolume, /mnt/s shows /@home/ada/data/sessions of device 0:31, so /mnt/s/col_1 is
// /@home/ada/data/sessions/col_1 inside it; /home shows /@home of the same device, which gives
// /home/ada/data/sessions/col_1. The table writes a space as \040, while the folder and the answer
// hold a real space.
const std::vector<UnboundCase> unboundCases = {
    {"SessionFolderBound", rootLine + "90 23 259:2 /srv/data/sessions/col_1 /mnt/s rw - ext4 /dev/nvme0n1p2 rw\n",
     "/mnt/s", "/srv/data/sessions/col_1"},
    {"BelowABoundFolder", rootLine + "90 23 259:2 /srv/data /mnt/d rw - ext4 /dev/nvme0n1p2 rw\n",
     "/mnt/d/sessions/col_1", "/srv/data/sessions/col_1"},
    {"BoundFromASubvolume",
     rootLine + homeSubvolume + "91 23 0:31 /@home/ada/data/sessions /mnt/s rw - btrfs /dev/sda2 rw\n",
     "/mnt/s/col_1", "/home/ada/data/sessions/col_1"},
    {"PathWithASpace", rootLine + "90 23 259:2 /srv/lab\\040data /mnt/lab\\040d rw - ext4 /dev/nvme0n1p2 rw\n",
     "/mnt/lab d/sessions/col_1", "/srv/lab data/sessions/col_1"},
    {"NotBound", rootLine + homeSubvolume, "/home/ada/data/sessions/col_1", "/home/ada/data/sessions/col_1"},
    // A container that sees only the bound folder cannot name it otherwise.
    {"NoWiderMountInView", "90 1 259:2 /srv/data /data rw - ext4 /dev/nvme0n1p2 rw\n", "/data/sessions/col_1",
     "/data/sessions/col_1"},
    {"ADifferentFileSystemIsNoWiderMount",
     rootLine + "90 23 8:17 /exports/data /mnt/d rw - ext4 /dev/sdb1 rw\n", "/mnt/d/sessions",
     "/mnt/d/sessions"},
    {"NoTable", "", "/mnt/s", "/mnt/s"},
};

class MountTableUnbound : public testing::TestWithParam<UnboundCase> {};

TEST_P(MountTableUnbound, NamesTheFolderWhereItsFileSystemIsMountedWhole) {
    const UnboundCase& c = GetParam();
    EXPECT_EQ(MountTable::unbound(c.mountinfo, c.folder), std::filesystem::path(c.unbound));
}

INSTANTIATE_TEST_SUITE_P(Mounts, MountTableUnbound, testing::ValuesIn(unboundCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
