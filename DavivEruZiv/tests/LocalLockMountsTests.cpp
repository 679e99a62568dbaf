/*
 * Checks how a folder is matched to the NFS mount that holds it, and whether locks taken there
 * stay on this computer. The table-driven test passes mount table text and a folder straight to
 * the lookup, so it needs no real mount. The last test goes through a whole claim of the user's
 * files instead: its parent run writes a made-up table, and a child run of the same test reads
 * that table as its own and compares the printed output.
 */
#include "DavivEruZiv/Services/LocalLockMounts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DavivEruZiv/CommandLine/StartUp.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

// Lines as the kernel writes them in /proc/self/mountinfo.
const std::string mountedRootLine = "23 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n";
const std::string nfs4LocalAll =
    "41 23 0:52 /home /home rw,relatime shared:30 - nfs4 files:/export/home "
    "rw,vers=4.2,rsize=1048576,wsize=1048576,namlen=255,hard,proto=tcp,timeo=600,retrans=2,sec=sys,"
    "clientaddr=10.0.0.5,local_lock=all,addr=10.0.0.2\n";
// Carries both nolock and local_lock=all; the case on this mount expects local_lock=all as the
// option named, so nolock is reported just where no local_lock is given.
const std::string nfsNolock =
    "42 23 0:53 /data /srv/data rw,relatime shared:31 - nfs files:/data "
    "rw,vers=3,rsize=1048576,wsize=1048576,namlen=255,hard,nolock,proto=tcp,timeo=600,retrans=2,sec=sys,"
    "mountaddr=10.0.0.2,mountvers=3,mountport=20048,mountproto=udp,local_lock=all,addr=10.0.0.2\n";
const std::string nfs4LocalNone =
    "43 23 0:54 / /lab rw,relatime shared:32 - nfs4 files:/lab "
    "rw,vers=4.2,hard,proto=tcp,sec=sys,clientaddr=10.0.0.5,local_lock=none,addr=10.0.0.2\n";
// Here flock() locks alone stay local. The expected answer is no mount, because fcntl locks still
// go to the server.
const std::string nfs4LocalFlock =
    "44 23 0:55 / /flock rw,relatime shared:33 - nfs4 files:/flock rw,vers=4.1,hard,local_lock=flock,addr=10.0.0.2\n";
const std::string nfs4LocalPosix =
    "45 23 0:56 / /posix rw,relatime shared:34 - nfs4 files:/posix rw,vers=4.1,hard,local_lock=posix,addr=10.0.0.2\n";
// The kernel writes a space in a path as \040, so the mount point must be unescaped before it is
// compared with a folder or shown.
const std::string mountWithEscapedSpaces =
    "46 23 0:57 / /mnt/lab\\040share rw,relatime shared:35 - nfs4 files:/lab\\040share "
    "rw,vers=4.2,hard,local_lock=all,addr=10.0.0.2\n";
const std::string localUnderNfs =
    "47 41 259:3 / /home/ada/scratch rw,relatime shared:36 - ext4 /dev/nvme0n1p3 rw\n";
// Mounted on the same point as localUnderNfs and hiding it. It is kept out of mountTable, where it
// would turn the answer of LongestMountPointWins from none to this mount.
const std::string nfsOverLocal = "48 47 0:58 / /home/ada/scratch rw,relatime shared:37 - nfs files:/s rw,vers=3,nolock,addr=10.0.0.2\n";

const std::string mountTable = mountedRootLine + nfs4LocalAll + nfsNolock + nfs4LocalNone + nfs4LocalFlock + nfs4LocalPosix +
                          mountWithEscapedSpaces + localUnderNfs;

struct MountCase {
    // Also becomes the suffix of the test's name, so it must be unique and hold letters, digits
    // and underscores alone.
    const char* name;
    std::string mountinfo;
    const char* folder;
    // None: the lock reaches every computer there (or it is no NFS mount).
    std::optional<LocalLockMounts::Mount> mount;
};

void PrintTo(const MountCase& c, std::ostream* out) { *out << c.name; }

// For example, /home/ada/scratch/data lies under /, /home and /home/ada/scratch. The longest is
// ext4, so the answer is none although /home is NFS with local locks; with nfsOverLocal appended,
// two lines share that longest point and the later one, nfs with nolock, is the answer. In
// DamagedLines the last line breaks off after its separator, and the whole line between the
// damaged ones must still be found.
const std::vector<MountCase> localLockMountCases = {
    {"Nfs4WithLocalLockAll", mountTable, "/home/ada/.config/DavivEruZiv", LocalLockMounts::Mount{"/home", "nfs4", "local_lock=all"}},
    {"NfsWithNolock", mountTable, "/srv/data/dataset", LocalLockMounts::Mount{"/srv/data", "nfs", "local_lock=all"}},
    {"NfsNolockAlone",
     mountedRootLine + "42 23 0:53 /data /srv/data rw - nfs files:/data rw,vers=3,nolock,addr=10.0.0.2\n",
     "/srv/data",
     LocalLockMounts::Mount{"/srv/data", "nfs", "nolock"}},
    {"Nfs4WithLocalLockNone", mountTable, "/lab/data", std::nullopt},
    {"Nfs4WithLocalFlockOnly", mountTable, "/flock/home", std::nullopt},
    {"Nfs4WithLocalPosix", mountTable, "/posix/home", LocalLockMounts::Mount{"/posix", "nfs4", "local_lock=posix"}},
    {"Ext4", mountTable, "/var/lib/data", std::nullopt},
    {"EscapedSpaces", mountTable, "/mnt/lab share/ada", LocalLockMounts::Mount{"/mnt/lab share", "nfs4", "local_lock=all"}},
    {"APrefixOfANameIsNoMountPoint", mountTable, "/mnt/lab sharedisk", std::nullopt},
    {"LongestMountPointWins", mountTable, "/home/ada/scratch/data", std::nullopt},
    {"TheLaterMountOnOnePointWins", mountTable + nfsOverLocal, "/home/ada/scratch/data",
     LocalLockMounts::Mount{"/home/ada/scratch", "nfs", "nolock"}},
    {"NoTable", "", "/home/ada", std::nullopt},
    {"DamagedLines", "garbage\n1 2 3\n" + nfs4LocalAll + "4 5 6 7 8 9 -\n", "/home/ada", LocalLockMounts::Mount{"/home", "nfs4", "local_lock=all"}},
};

class LocalLockMount : public testing::TestWithParam<MountCase> {};

TEST_P(LocalLockMount, IsTheNfsMountHoldingTheFolderWhoseLocksStayHere) {
    const MountCase& c = GetParam();
    const auto mount = LocalLockMounts::localLockMount(c.mountinfo, c.folder);
    // An ASSERT, since the lines below read both optionals: once they agree and mount holds a
    // value, c.mount holds one too.
    ASSERT_EQ(mount.has_value(), c.mount.has_value()) << (mount ? mount->mountPoint.string() : "none");
    if (!mount) return;
    EXPECT_EQ(mount->mountPoint, c.mount->mountPoint);
    EXPECT_EQ(mount->type, c.mount->type);
    EXPECT_EQ(mount->option, c.mount->option);
}

INSTANTIATE_TEST_SUITE_P(Mounts, LocalLockMount, testing::ValuesIn(localLockMountCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A start that takes the lock on such a mount (the machine's mountTable replaced
// by one that says so) names it in one line, once for all its lock files
// there; a refused start says nothing but its refusal.
TEST(LocalLockMountNotice, AStartOnAMountWithLocalLocksNamesItOnce) {
    const TestFolder root;
    if (!isTestChild()) {
        // The kernel lists mount points with links resolved, so a temporary folder reached through
        // a link would not match the made-up line otherwise.
        const fs::path real = fs::canonical(root.path);
        const std::string fixture = mountedRootLine + "60 23 0:70 / " + real.string() +
                                    " rw,relatime - nfs4 files:/home rw,vers=4.2,hard,local_lock=all,addr=10.0.0.2\n";
        const fs::path file = fs::temp_directory_path() / ("divor-mountinfo-" + root.path.filename().string());
        // The unnamed stream closes at the end of this statement, so the table is complete on disk
        // before the child starts.
        std::ofstream(file) << fixture;
        auto environment = RefusingFileSystem::mountTableFrom(file);
        // The child makes a TestFolder of its own above, so it has to be told which folder the
        // table names.
        environment["DIVOR_TEST_MOUNT_ROOT"] = real.string();
        EXPECT_EQ(runTestInChild(currentTestName(), environment), 0);
        fs::remove(file);
        return;
    }
    const fs::path mounted = std::getenv("DIVOR_TEST_MOUNT_ROOT");
    // Stops here if the replacement did not take effect; otherwise the missing notice below would
    // look like a failure of the claim.
    ASSERT_NE(LocalLockMounts::ownMountInfo().find(mounted.string()), std::string::npos)
        << "the made-up mountTable was not read in place of the machine's";
    // Three lock folders on one mount: the expected single line names the first, settings, and
    // nothing more for data and token.
    const std::vector<UserInstanceLock::Folder> folders = {
        {mounted / "settings", "a"}, {mounted / "data", "b"}, {mounted / "token", "c"}};

    captureStandardOutput();
    const StartUp::UserFilesClaim claim = StartUp::claimUserFiles(StartUp::Run::participantApplication, folders);
    // The first claim is still in scope, so this one finds the same folders taken. Both run under
    // one capture, which lets the exact comparison below also show that the refused start printed
    // nothing; its refusal comes back in the result.
    const StartUp::UserFilesClaim refused = StartUp::claimUserFiles(StartUp::Run::onboarding, folders);
    const std::string output = capturedStandardOutput();

    ASSERT_TRUE(claim.lock);
    ASSERT_TRUE(refused.refusal);
    EXPECT_EQ(output, "[DavivEruZiv] the lock in " + (mounted / "settings").string() +
                          " keeps out only copies on this computer: " + mounted.string() +
                          " is an nfs4 mount with local_lock=all, so a start on another computer sharing it is not "
                          "refused\n");
    // Reached only if no ASSERT above left the test early.
    childRan();
}

}  // namespace
