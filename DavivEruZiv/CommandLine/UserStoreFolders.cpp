#include "DavivEruZiv/CommandLine/UserStoreFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
#include "DavivEruZiv/Services/FolderWriters.h"
#include "DavivEruZiv/Services/MountTable.h"
#include "DivorMacCore/Campaign/CollectionCampaignStoring.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/SecretServiceKeychain.h"
#include "DivorMacCore/Upload/ResumeScan.h"

namespace fs = std::filesystem;

namespace {

fs::path fromWorkingFolder(const fs::path& path, const fs::path& workingDirectory) {
    return (workingDirectory / path).lexically_normal();
}

// The folder of the token or campaign file the variable `name` names (a
// relative one taken from the working folder); none for an unset or empty
// one: that store is the keyring.
std::optional<fs::path> fileStoreFolder(const ProcessEnvironment::Environment& environment, const char* name,
                                        const fs::path& workingDirectory) {
    const auto found = environment.find(name);
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    return fromWorkingFolder(found->second, workingDirectory).parent_path();
}

UserInstanceLock::Folder fileStore(const fs::path& folder, const std::string& variable) {
    return {.path = folder,
            .remedy = "set " + variable + " to a file on a file system that can lock",
            .onlyWhenPresent = false,
            .role = "the folder of " + variable,
            .ownRemedy = "set " + variable + " to a file in a folder of your own"};
}

// The sessions folder a session folder lies in, with its links resolved and
// a bind mount of it (or of a folder above) looked through; none for a
// folder kept anywhere else, which no data folder holds.
std::optional<fs::path> sessionsFolderOf(const std::string& session, const UserStoreFolders::Facts& facts) {
    fs::path folder = fromWorkingFolder(session, facts.workingDirectory);
    while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
    std::error_code error;
    fs::path real = fs::weakly_canonical(folder, error);
    if (error) real = folder;
    if (facts.mountTable) real = MountTable::unbound(facts.mountTable(), real);
    fs::path sessions = real.parent_path();
    if (sessions.filename() != ResumeScanner::sessionsDirectoryName) return std::nullopt;
    return sessions;
}

}  // namespace

namespace UserStoreFolders {

bool canHoldLock(const fs::path& home) {
    const fs::path folder = home / ".config" / "DavivEruZiv";
    // The nearest folder there, within the home, is where the rest is made,
    // and only where that one is the user's alone.
    const auto nearest = FolderWriters::nearestThere(folder, ::geteuid());
    if (!nearest || nearest->writers != FolderWriters::Writers::userAlone) return false;
    const bool withinHome = nearest->folder == folder || nearest->folder == home / ".config" || nearest->folder == home;
    return withinHome && ::faccessat(AT_FDCWD, nearest->folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

Facts Facts::live(const ProcessEnvironment::Environment& environment) {
    std::error_code error;
    const fs::path databaseHome = BundleRuntimeConfig::homeFolder({});
    return {environment,
            fs::current_path(error),
            databaseHome,
            [] { return SecretServiceKeychain::sessionBusReachable(); },
            canHoldLock(databaseHome),
            [] { return MountTable::own(); }};
}

std::vector<UserInstanceLock::Folder> of(StartUp::Run run, const Arguments& arguments, const Facts& facts) {
    const auto holder = StartUp::lockNeeded(run);
    if (!holder) return {};
    const bool application = *holder == UserInstanceLock::Holder::application;
    std::vector<UserInstanceLock::Folder> folders{
        UserInstanceLock::settings(UserInstanceLock::folder(facts.environment, facts.databaseHome))};

    // The data folder and its sessions folder: the application makes them;
    // a command only writes into ones that are there.
    // An upload's folders are those its session lies in, whatever --data-dir says.
    const bool upload = run == StartUp::Run::sessionUpload;
    const std::string dataRemedy = upload ? "keep the session in a data folder on a file system that can lock"
                                          : "choose a data folder (--data-dir) on a file system that can lock";
    const std::string ownDataRemedy =
        upload ? "keep the session in a data folder of your own" : "choose a data folder (--data-dir) of your own";
    std::optional<fs::path> sessions;
    if (application || run == StartUp::Run::resumingLaunchSimulation) {
        sessions = fs::path(BundleRuntimeConfig::resolveDataRoot(arguments.config.dataDir, facts.workingDirectory)) /
                   ResumeScanner::sessionsDirectoryName;
    } else if (run == StartUp::Run::sessionUpload && arguments.uploadSession) {
        sessions = sessionsFolderOf(*arguments.uploadSession, facts);
    }
    if (sessions) {
        folders.push_back({.path = sessions->parent_path(),
                           .remedy = dataRemedy,
                           .onlyWhenPresent = !application,
                           .role = "the data folder",
                           .ownRemedy = ownDataRemedy});
        folders.push_back({.path = *sessions,
                           .remedy = dataRemedy,
                           .onlyWhenPresent = !application,
                           .role = "the sessions folder",
                           .ownRemedy = ownDataRemedy});
    }

    // Every locked run writes the token; only the application the campaign.
    bool keyring = false;
    const ProcessEnvironment::Environment& environment = facts.environment;
    const std::string& tokenVariable = CollectionTokenStore::fileOverrideEnvironmentKey;
    if (const auto folder = fileStoreFolder(environment, "ZORUZO_DIVOR_TOKEN_FILE", facts.workingDirectory)) {
        folders.push_back(fileStore(*folder, tokenVariable));
    } else {
        keyring = true;
    }
    if (application) {
        const std::string& campaignVariable = CollectionCampaignStore::fileOverrideEnvironmentKey;
        if (const auto folder = fileStoreFolder(environment, "ZORUZO_DIVOR_CAMPAIGN_FILE", facts.workingDirectory)) {
            folders.push_back(fileStore(*folder, campaignVariable));
        } else {
            keyring = true;
        }
    }
    if (keyring && facts.keyringReachable && facts.keyringReachable()) {
        // Where the user database's home cannot hold it, $HOME's settings
        // folder does (XDG_CONFIG_HOME left out, so that starts with one home
        // meet whatever their settings folders), or else the start's own.
        const bool fromDatabase = facts.databaseHomeUsable;
        fs::path folder = facts.databaseHome / ".config" / "DavivEruZiv";
        if (!fromDatabase) {
            const auto home = environment.find("HOME");
            const bool absolute = home != environment.end() && home->second.starts_with('/');
            folder = absolute ? (fs::path(home->second) / ".config" / "DavivEruZiv").lexically_normal()
                              : folders.front().path;
        }
        // Where it is the settings folder, that one lock serves both.
        if (folder != folders.front().path) {
            folders.push_back(
                {.path = folder,
                 .remedy = fromDatabase ? "keep the home the user database names on a file system that can lock"
                                        : "set HOME to a folder on a file system that can lock",
                 .onlyWhenPresent = false,
                 .role = "the folder of the desktop keyring's lock",
                 .ownRemedy = "set HOME to a folder of your own"});
        }
    }
    return folders;
}

}  // namespace UserStoreFolders
