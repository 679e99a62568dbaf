#pragma once
// The folders whose lock guards what a run writes, worked out from the same
// completed arguments and environment the run will use: the settings folder
// (always first: its lock file is the one the running copy is known by), the
// data folder and its sessions folder, the token's and the campaign's
// folders, and, for a store in the desktop keyring, the settings folder of
// the home the user database names, as every start by the user reaches that
// keyring whatever its variables say; where that home is missing or cannot
// be written (a service account's /nonexistent, a kiosk or container
// account), the settings folder of $HOME instead. Two starts meet wherever
// they would write one store, and nowhere else; a session folder, however it
// is reached (a link to it, a linked sessions folder, a bind mount), belongs
// to the sessions folder it lies in.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/CommandLine/StartUp.h"
#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DavivEruZiv/Services/UserInstanceLock.h"

namespace UserStoreFolders {

// What the stores' places depend on besides the arguments.
struct Facts {
    ProcessEnvironment::Environment environment;
    // Relative paths in the environment and the arguments are taken from here.
    std::filesystem::path workingDirectory;
    // The home the user database names for this user.
    std::filesystem::path databaseHome;
    // Whether a keyring can be reached at all (its session bus answers);
    // asked only for a run with a store there. Without one nothing reaches
    // the keyring, so nothing there needs guarding.
    std::function<bool()> keyringReachable;
    // Whether the settings folder of `databaseHome` can hold the keyring's
    // lock: it is there and this user's alone, or the nearest folder there
    // on its way, within the home, is this user's alone and writable.
    bool databaseHomeUsable = true;
    // This process's /proc/self/mountinfo, asked only for a session folder
    // to upload; none: bind mounts are not looked through.
    std::function<std::string()> mountTable = {};

    // This process's.
    static Facts live(const ProcessEnvironment::Environment& environment);
};

// None for a run that needs no lock (StartUp::lockNeeded).
std::vector<UserInstanceLock::Folder> of(StartUp::Run run, const Arguments& arguments, const Facts& facts);

// Whether the settings folder of `home` can hold a lock for this user, as
// Facts::databaseHomeUsable says.
bool canHoldLock(const std::filesystem::path& home);

}  // namespace UserStoreFolders
