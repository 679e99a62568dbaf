#pragma once
// The steps of start-up that decide what the program will do, before any
// window exists: taking in the bundle configuration and printing the plan
// summary, and keeping this run off the user's files while another copy
// holds them. Main thread.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DavivEruZiv/Services/UserInstanceLock.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"

namespace StartUp {

struct BundleFacts {
    // As the program bundle read it; none without a readable one.
    std::optional<BundleRuntimeConfig> configuration;
    bool runsInstalled = false;
    std::string defaultDataDirectory;
};

// Fills in what the command line left out: the control plane and the part
// size when it gave none; the mode, head bucket and data directory when their
// option's token appears nowhere in `argumentVector` (program path included).
// A launch simulation that the command line gives no control plane keeps
// none: it only reads, whatever the bundle configuration names. A configured
// head bucket that cannot be a label column throws RuntimeError.
void applyBundleConfiguration(Arguments& arguments, const std::vector<std::string>& argumentVector,
                              const BundleFacts& bundle);

// Which run the command line asks for, in the one precedence the program
// keeps: the workspace preview; then the first command of fixture, onboard,
// simulated launch, upload, monitor and camera listing; then the plan; then,
// with a control plane, the participant application, without one the
// standalone recorder. The entry point runs what this says and the lock is
// claimed for what this says, so the two cannot disagree. Only the choice
// between the recorder and the application follows the bundle
// configuration; whether a run only reads is the command line's alone.
enum class Run {
    workspacePreview,
    fixtureSession,
    onboarding,
    // --simulate-launch without --control-plane on the command line: it only
    // reads.
    launchSimulation,
    // --simulate-launch --control-plane <url>: it resumes an upload.
    resumingLaunchSimulation,
    sessionUpload,
    monitorListing,
    cameraListing,
    planDescription,
    standaloneRecorder,
    participantApplication,
};

// Every kind of run, in the enum's order. The tests hold it whole: a kind
// added to the enum and not here fails to build them.
inline constexpr std::array everyRun{
    Run::workspacePreview,
    Run::fixtureSession,
    Run::onboarding,
    Run::launchSimulation,
    Run::resumingLaunchSimulation,
    Run::sessionUpload,
    Run::monitorListing,
    Run::cameraListing,
    Run::planDescription,
    Run::standaloneRecorder,
    Run::participantApplication,
};

// The arguments as completed by applyBundleConfiguration: a configured
// control plane turns the recorder into the application.
Run requestedRun(const Arguments& arguments);

// A run that writes no file at all: no settings file or folder, no data
// folder, no lock, nothing beside them. Its settings live in memory only.
// (--help, like a command line that cannot be parsed, ends before any run.)
bool onlyReads(Run run);

// The lock `run` needs: the application's alone, a writing command's beside
// other commands; none for a run that leaves the user's files alone.
std::optional<UserInstanceLock::Holder> lockNeeded(Run run);

// A run that did not start because another copy holds the user's files ends
// with this code, after its one line.
inline constexpr int refusedExitCode = 3;

// The lines of a refused start, without the program's prefix: a second
// application, an application beside a command, a command (its option)
// beside the application.
inline const std::string applicationAlreadyRuns =
    "DavivEruZiv is already running for this user; this start ends and leaves its files alone";
inline const std::string commandHoldsUserFiles =
    "a DavivEruZiv command (--onboard, --upload-session or --simulate-launch) is using this user's files; "
    "start the application once it has ended";
std::string commandRefusedBesideApplication(const std::string& option);

struct UserFilesClaim {
    // Held until the process ends: the participant application's, or a
    // command's that writes the same files.
    std::optional<UserInstanceLock> lock;
    // The one line of a run that must not start, without the program's prefix.
    std::optional<std::string> refusal;
};

// Takes in every folder of `lockFolders` (UserStoreFolders::of, the
// settings folder first) the lock `run` needs (lockNeeded); nothing for a run
// that needs none. Once it holds them, says in one line each lock folder on a
// mount that keeps its locks to this computer (LocalLockMounts). Throws
// RuntimeError when the lock cannot be taken at all.
UserFilesClaim claimUserFiles(Run run, const std::vector<UserInstanceLock::Folder>& lockFolders);
// The settings folder's alone.
UserFilesClaim claimUserFiles(Run run, const std::filesystem::path& lockFolder);

// The five (or four, without pursuit) "[DavivEruZiv] " lines that tell what
// is about to be recorded.
void printPlanSummary(const CollectionConfig& config, const CollectionPlan& plan);

}  // namespace StartUp
