/*
 * Turns the parsed arguments into one kind of run and derives from it whether the run only reads,
 * which lock it needs and what a refused lock tells the user. It also fills in from the bundle's
 * configuration what the command line left open, and logs the resulting plan. That filling can
 * supply a control plane, which requestedRun looks at, so a run kind worked out before
 * applyBundleConfiguration may be out of date after it. The functions keep no state of their own;
 * the arguments and the lock belong to what is passed in and handed back.
 */
#include "DavivEruZiv/CommandLine/StartUp.h"

#include <algorithm>
#include <cstdio>

#include "DavivEruZiv/Services/LocalLockMounts.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

// Tells a value given on the command line from a default, which a plain field such as the mode or
// the data folder cannot show by itself. The token must match a whole argument.
bool given(const std::vector<std::string>& argumentVector, const char* token) {
    return std::find(argumentVector.begin(), argumentVector.end(), token) != argumentVector.end();
}

// The option a writing command's refusal names; none for a run that takes
// no command's lock.
std::string writerOption(StartUp::Run run) {
    using Run = StartUp::Run;
    switch (run) {
        case Run::onboarding:
            return "--onboard";
        case Run::resumingLaunchSimulation:
            return "--simulate-launch";
        case Run::sessionUpload:
            return "--upload-session";
        case Run::workspacePreview:
        case Run::fixtureSession:
        case Run::launchSimulation:
        case Run::monitorListing:
        case Run::cameraListing:
        case Run::planDescription:
        case Run::standaloneRecorder:
        case Run::participantApplication:
            break;
    }
    // claimUserFiles asks for a name only when lockNeeded answers `command`, so both switches must
    // name the same runs, or a refusal would begin without its option.
    return {};
}

}  // namespace

namespace StartUp {

std::string commandRefusedBesideApplication(const std::string& option) {
    return option +
           " cannot run while DavivEruZiv is running for this user: it writes the files the application uses; quit "
           "the application first";
}

// The order of the tests is the precedence when several commands are given: --onboard together
// with --upload-session is an onboarding, and the upload is not run.
Run requestedRun(const Arguments& arguments) {
    if (arguments.previewWorkspace) return Run::workspacePreview;
    if (arguments.makeFixtureSession) return Run::fixtureSession;
    if (arguments.onboardIdentity) return Run::onboarding;
    if (arguments.simulateLaunch) {
        return arguments.onboarding.controlPlane ? Run::resumingLaunchSimulation : Run::launchSimulation;
    }
    if (arguments.uploadSession) return Run::sessionUpload;
    if (arguments.listMonitors) return Run::monitorListing;
    if (arguments.listCameras) return Run::cameraListing;
    if (arguments.describePlan) return Run::planDescription;
    // With no command given, the control plane alone decides between the participant application
    // and the standalone recorder.
    return arguments.onboarding.controlPlane ? Run::participantApplication : Run::standaloneRecorder;
}

bool onlyReads(Run run) {
    switch (run) {
        case Run::launchSimulation:
        case Run::monitorListing:
        case Run::cameraListing:
        case Run::planDescription:
            return true;
        // The preview may keep the language a participant picks; the
        // fixture writes its folder; the others write what they are for.
        case Run::workspacePreview:
        case Run::fixtureSession:
        case Run::onboarding:
        case Run::resumingLaunchSimulation:
        case Run::sessionUpload:
        case Run::standaloneRecorder:
        case Run::participantApplication:
            break;
    }
    return false;
}

// Not the opposite of onlyReads: a preview, a fixture and the standalone recorder may write, yet
// take no lock.
std::optional<UserInstanceLock::Holder> lockNeeded(Run run) {
    switch (run) {
        case Run::participantApplication:
            return UserInstanceLock::Holder::application;
        // They write the collection token, the campaign or upload records.
        case Run::onboarding:
        case Run::resumingLaunchSimulation:
        case Run::sessionUpload:
            return UserInstanceLock::Holder::command;
        case Run::workspacePreview:
        case Run::fixtureSession:
        case Run::launchSimulation:
        case Run::monitorListing:
        case Run::cameraListing:
        case Run::planDescription:
        case Run::standaloneRecorder:
            break;
    }
    return std::nullopt;
}

UserFilesClaim claimUserFiles(Run run, const std::vector<UserInstanceLock::Folder>& lockFolders) {
    const std::optional<UserInstanceLock::Holder> needed = lockNeeded(run);
    // Both lock and refusal stay empty here, so a missing lock alone does not mean that the run
    // was refused.
    if (!needed) return {};
    auto taken = UserInstanceLock::take(lockFolders, *needed);
    // The result holds either the lock or, when it could not be had, the kind of holder that has
    // it.
    if (auto* lock = std::get_if<UserInstanceLock>(&taken)) {
        // The notices ask the lock for its files, so they come before it is moved into the claim.
        for (const std::string& line : LocalLockMounts::notices(LocalLockMounts::ownMountInfo(), lock->files())) {
            Log::app(line);
        }
        return {.lock = std::move(*lock), .refusal = {}};
    }
    if (*needed == UserInstanceLock::Holder::command) {
        return {.lock = {}, .refusal = commandRefusedBesideApplication(writerOption(run))};
    }
    // Only the application's refusal depends on who holds the lock: a command at work and a second
    // application get different messages.
    const bool command = std::get<UserInstanceLock::Holder>(taken) == UserInstanceLock::Holder::command;
    return {.lock = {}, .refusal = command ? commandHoldsUserFiles : applicationAlreadyRuns};
}

UserFilesClaim claimUserFiles(Run run, const std::filesystem::path& lockFolder) {
    return claimUserFiles(run, {UserInstanceLock::settings(lockFolder)});
}

void applyBundleConfiguration(Arguments& arguments, const std::vector<std::string>& argumentVector,
                              const BundleFacts& bundle) {
    CollectionConfig& config = arguments.config;
    if (!bundle.configuration) {
        // Without a configuration the bundle's default folder applies only to an installed run;
        // otherwise the data folder stays as parsed.
        if (bundle.runsInstalled && !given(argumentVector, "--data-dir")) config.dataDir = bundle.defaultDataDirectory;
        return;
    }
    const BundleRuntimeConfig& configured = *bundle.configuration;
    OnboardingOptions& onboarding = arguments.onboarding;
    // A launch simulation given no plane on the command line was asked only
    // to look; the installed plane would make it set records aside and
    // resume an upload.
    if (!onboarding.controlPlane && requestedRun(arguments) != Run::launchSimulation) {
        // This can change what requestedRun answers: arguments without a command go from
        // standaloneRecorder to participantApplication, which needs the application's lock.
        onboarding.controlPlane = configured.controlPlane;
    }
    // An optional shows by being empty that the command line left it out, so no search of the
    // arguments is needed here.
    if (!onboarding.partSizeBytes) onboarding.partSizeBytes = configured.partSizeBytes;
    if (!given(argumentVector, "--mode") && configured.mode) config.mode = *configured.mode;
    // The configured label is checked only when it would be used, so an unusable one does not stop
    // a run that passes --head-bucket.
    if (!given(argumentVector, "--head-bucket") && configured.headBucket) {
        // The head bucket becomes a column of every label row, as on the command line.
        const std::string& bucket = *configured.headBucket;
        if (bucket.empty() || bucket.find_first_of(",\n\r") != std::string::npos) {
            throw RuntimeError("head_bucket in divor_config.json must be a nonempty CSV-safe label");
        }
        config.headBucket = bucket;
    }
    // Unlike the case without a configuration, the default folder is taken here whether or not the
    // run is installed.
    if (!given(argumentVector, "--data-dir")) config.dataDir = configured.dataDir.value_or(bundle.defaultDataDirectory);
}

void printPlanSummary(const CollectionConfig& config, const CollectionPlan& plan) {
    Log::app("mode=" + Log::escaped(config.mode) + " head_bucket=" + Log::escaped(config.headBucket));
    Log::app("seed=" + std::to_string(config.randomSeed));
    if (!plan.pursuitRecipes.empty()) {
        const PursuitRecipe& recipe = plan.pursuitRecipes.front();
        std::string order;
        for (const PursuitShape shape : recipe.order) {
            // The comma goes before every shape but the first, so three shapes give "a,b,c".
            order += (order.empty() ? "" : ",") + PursuitShapes::rawValue(shape);
        }
        Log::app("pursuit variant=" + std::to_string(recipe.variantID) + " order=" + order +
                 " extent=" + recipe.extentProfile + " pace=" + recipe.paceProfile);
    }
    // snprintf never writes past the buffer; a longer line would be cut at 95 characters.
    char figures[96];
    std::snprintf(figures, sizeof figures, "planned duration=%.1fs nominal frames=%d", plan.durationSeconds(),
                  plan.plannedFrames());
    Log::app(figures);
    Log::app("data_dir=" + Log::escaped(config.dataDir));
}

}  // namespace StartUp
