#include "DavivEruZiv/CommandLine/UserStoreFolders.h"


#include <optional>
#include <string>

#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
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

// The data folder a session folder belongs to: the one above its "sessions"
// folder, links resolved; none for a folder kept anywhere else, which no
// application's data folder holds.
std::optional<fs::path> dataFolderOfSession(const std::string& session, const fs::path& workingDirectory) {
    fs::path folder = fromWorkingFolder(session, workingDirectory);
    while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
    std::error_code error;
    fs::path sessions = fs::weakly_canonical(folder.parent_path(), error);
    if (error) sessions = folder.parent_path();
    if (sessions.filename() != ResumeScanner::sessionsDirectoryName) return std::nullopt;
    return sessions.parent_path();
}

}  // namespace

namespace UserStoreFolders {

Facts Facts::live(const ProcessEnvironment::Environment& environment) {
    std::error_code error;
    return {environment, fs::current_path(error), BundleRuntimeConfig::homeFolder({}), [] { return SecretServiceKeychain::sessionBusReachable(); }};
}

std::vector<UserInstanceLock::Folder> of(StartUp::Run run, const Arguments& arguments, const Facts& facts) {
    const auto holder = StartUp::lockNeeded(run);
    if (!holder) return {};
    const bool application = *holder == UserInstanceLock::Holder::application;
    std::vector<UserInstanceLock::Folder> folders{
        {UserInstanceLock::folder(facts.environment, facts.databaseHome),
         "set XDG_CONFIG_HOME to a folder on a file system that can lock"}};

    std::optional<fs::path> dataFolder;
    if (application || run == StartUp::Run::resumingLaunchSimulation) {
        dataFolder = BundleRuntimeConfig::resolveDataRoot(arguments.config.dataDir, facts.workingDirectory);
    } else if (run == StartUp::Run::sessionUpload && arguments.uploadSession) {
        dataFolder = dataFolderOfSession(*arguments.uploadSession, facts.workingDirectory);
    }
    // The application makes its data folder; a command only writes into one
    // that is there.
    if (dataFolder) {
        folders.push_back({*dataFolder, "choose a data folder (--data-dir) on a file system that can lock", !application});
    }

    // Every locked run writes the token; only the application the campaign.
    bool keyring = false;
    const ProcessEnvironment::Environment& environment = facts.environment;
    if (const auto folder = fileStoreFolder(environment, "ZORUZO_DIVOR_TOKEN_FILE", facts.workingDirectory)) {
        folders.push_back({*folder, "set " + CollectionTokenStore::fileOverrideEnvironmentKey +
                                        " to a file on a file system that can lock"});
    } else {
        keyring = true;
    }
    if (application) {
        if (const auto folder = fileStoreFolder(environment, "ZORUZO_DIVOR_CAMPAIGN_FILE", facts.workingDirectory)) {
            folders.push_back({*folder, "set " + CollectionCampaignStore::fileOverrideEnvironmentKey +
                                            " to a file on a file system that can lock"});
        } else {
            keyring = true;
        }
    }
    if (keyring && facts.keyringReachable && facts.keyringReachable()) {
        folders.push_back({facts.databaseHome / ".config" / "DavivEruZiv",
                           "keep the home the user database names on a file system that can lock"});
    }
    return folders;
}

}  // namespace UserStoreFolders
