#include "DavivEruZiv/CommandLine/HeadlessCommands.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
#include "DavivEruZiv/Services/InterruptedRecordings.h"
#include "DavivEruZiv/CommandLine/DeviceListing.h"
#include "DavivEruZiv/Services/RequiredLibraries.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DivorCaptureEngine/FixtureSession.h"
#include "DivorCaptureEngine/SessionConfiguration.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"
#include "DivorMacCore/Upload/UnreadableUploadRecord.h"

namespace {

const std::string trainingReadyOutcome = "training_ready";

// Relative to the working directory, "." and ".." resolved, no trailing
// separator, so that a printed path is the folder's plain path.
std::filesystem::path directoryPath(const std::string& text) {
    std::filesystem::path folder = std::filesystem::absolute(text).lexically_normal();
    while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
    return folder;
}

int exitCodeFor(const UploadOutcome& outcome) { return outcome.serverStatus == trainingReadyOutcome ? 0 : 2; }

std::string stateLine(const UploadOutcome& outcome) {
    return "client_state=" + std::string(rawValue(outcome.state)) +
           " server_status=" + Log::escaped(outcome.serverStatus);
}

int onboard(const Arguments& arguments, const CollectionServices& services, const HeadlessCommands::PrintLine& print) {
    const OnboardingOptions& options = arguments.onboarding;
    if (!options.controlPlane) throw RuntimeError("--onboard needs --control-plane");
    if (!options.email) throw RuntimeError("--onboard needs --email");
    const auto store = services.tokenStore();
    // A token that can never be read is named and kept aside, not written
    // over unseen; one that may read later stops the claim before it is made.
    services.setAsideUnreadableTokens([&print](const std::string& line) { print("[onboard] " + line); });
    print("[onboard] onboarding_mode=email_direct");
    const CollectionToken token = services.claim(*options.email, *options.controlPlane).token();
    store->save(token);
    print("[onboard] masked_label=" + Log::escaped(token.maskedLabel));
    print("[onboard] collection_id=" + token.collectionID);
    print("[onboard] token_store=" + Log::escaped(store->describesLocation()));
    return 0;
}

// Names each upload record that fails alike at every read, as the
// application would before setting it aside, and leaves it where it is: a
// launch simulated without a control plane holds no lock and only reads. The
// route is decided as the scan decides it, without such a record.
void nameUnreadableRecords(const std::filesystem::path& dataRoot, const HeadlessCommands::PrintLine& print) {
    const auto folders = SessionFolderListing::visibleEntries(dataRoot / ResumeScanner::sessionsDirectoryName);
    if (!folders) return;
    for (const std::filesystem::path& folder : *folders) {
        try {
            static_cast<void>(PersistedUploadState::load(folder));
        } catch (const UndecodableRecordError& undecodable) {
            print("[launch] upload record " + Log::escaped(PersistedUploadState::url(folder).string()) +
                  " cannot be read (" + Log::escaped(undecodable.what()) +
                  "); left as it is: only the application or a launch with --control-plane sets it aside");
        } catch (const std::exception&) {
            // It may read at the next look; the scan skips it meanwhile.
        }
    }
}

int simulateLaunch(const Arguments& arguments, const CollectionServices& services,
                   const HeadlessCommands::PrintLine& print) {
    const std::filesystem::path dataRoot = BundleRuntimeConfig::resolveDataRoot(arguments.config.dataDir);
    // A folder that cannot be listed decides no route: it may hold an upload.
    const auto sessions = SessionFolderListing::list(dataRoot / ResumeScanner::sessionsDirectoryName);
    if (sessions.failure) throw RuntimeError(*sessions.failure);
    print("[launch] data_root=" + Log::escaped(dataRoot.string()));
    if (arguments.onboarding.controlPlane) {
        // A record no later read can take would hide its upload from the
        // resume; this run holds the user's files and sets it aside as the
        // application does.
        UnreadableUploadRecord::setAsideEverywhere(dataRoot,
                                                   [&print](const std::string& line) { print("[launch] " + line); });
    } else {
        nameUnreadableRecords(dataRoot, print);
    }
    const AppLaunchRoute route = ResumeScanner::route(dataRoot);
    // The participant application sets these aside before it decides
    // anything; the simulation only names them and leaves them for it.
    for (const std::filesystem::path& folder : InterruptedRecordings::find(dataRoot)) {
        print("[launch] interrupted_recording=" + Log::escaped(folder.string()));
    }
    print("[launch] route=" + route.name());
    if (!route.isResume()) {
        print("[launch] nothing to resume; a new collection would start here");
        return 0;
    }
    const ResumableSession& session = *route.session;
    print("[launch] session=" + Log::escaped(session.directory.string()));
    print("[launch] collection_id=" + session.collectionID());
    print("[launch] progress_before=" + std::to_string(session.confirmedParts()) + "/" +
          std::to_string(session.totalParts()));
    const OnboardingOptions& options = arguments.onboarding;
    if (!options.controlPlane) throw RuntimeError("--simulate-launch needs --control-plane to actually resume");
    const auto store = services.tokenStore();
    const UploadOutcome outcome = services.resume(session, *options.controlPlane, *store, options,
                                                  [&print](const std::string& line) { print("[launch] " + line); });
    print("[launch] " + stateLine(outcome));
    print("[launch] collection_id=" + outcome.collectionID);
    print("[launch] parts_uploaded_this_run=" + std::to_string(outcome.uploadedPartsThisRun));
    return exitCodeFor(outcome);
}

int uploadSession(const Arguments& arguments, const CollectionServices& services,
                  const HeadlessCommands::PrintLine& print) {
    const UploadOutcome outcome =
        services.uploadExistingSession(directoryPath(*arguments.uploadSession), arguments.onboarding,
                                       [&print](const std::string& line) { print("[upload] " + line); });
    print("[upload] " + stateLine(outcome));
    print("[upload] collection_id=" + outcome.collectionID);
    print("[upload] manifest=" + Log::escaped(outcome.manifestObjectKey));
    print("[upload] parts_uploaded_this_run=" + std::to_string(outcome.uploadedPartsThisRun));
    for (const std::string& line : CollectionServices::completionLines(outcome)) print("[upload] " + line);
    return exitCodeFor(outcome);
}

}  // namespace

namespace HeadlessCommands {

RequiredLibraries::Needs librariesNeeded(StartUp::Run run) {
    using Run = StartUp::Run;
    // A resumed or uploaded session has its frames counted before it is sent.
    const bool uploads =
        run == Run::launchSimulation || run == Run::resumingLaunchSimulation || run == Run::sessionUpload;
    return {.video = run == Run::fixtureSession || uploads, .server = run == Run::onboarding || uploads};
}

std::optional<int> runRequested(const Arguments& arguments) {
    RequiredLibraries::require(librariesNeeded(StartUp::requestedRun(arguments)));
    const auto exitCode =
        run(arguments, CollectionServices::live(), [](const std::string& line) { Log::line("", line); });
    return exitCode;
}

std::optional<int> run(const Arguments& arguments, const CollectionServices& services, const PrintLine& print) {
    using Run = StartUp::Run;
    switch (StartUp::requestedRun(arguments)) {
        case Run::fixtureSession:
            FixtureSession::write(directoryPath(*arguments.makeFixtureSession), arguments.fixtureFrames, 30, 320, 240);
            return 0;
        case Run::onboarding:
            return onboard(arguments, services, print);
        case Run::launchSimulation:
        case Run::resumingLaunchSimulation:
            return simulateLaunch(arguments, services, print);
        case Run::sessionUpload:
            return uploadSession(arguments, services, print);
        case Run::monitorListing:
            return DeviceListing::listMonitors();
        case Run::cameraListing:
            return DeviceListing::listCameras();
        case Run::workspacePreview:
        case Run::planDescription:
        case Run::standaloneRecorder:
        case Run::participantApplication:
            break;
    }
    return std::nullopt;
}

bool describe(const CollectionPlan& plan) {
    nlohmann::json recipes = nlohmann::json::array();
    for (const PursuitRecipe& recipe : plan.pursuitRecipes) {
        recipes.push_back(SessionConfiguration::pursuitRecipeMetadata(recipe));
    }
    nlohmann::json counts = nlohmann::json::object();
    for (const auto& [mode, count] : plan.modeFrameCounts()) counts[mode] = count;

    nlohmann::json description = {
        {"mode", plan.mode},
        // A string, so that seeds above 2^53 survive readers that parse JSON
        // numbers as doubles.
        {"seed", std::to_string(plan.seed)},
        {"nominal_fps", plan.nominalFPS},
        {"planned_frames", plan.plannedFrames()},
        {"planned_duration_seconds", plan.durationSeconds()},
        {"mode_frame_counts", counts},
        {"pursuit_profile", PursuitRecipe::profileName},
        {"pursuit_variant_algorithm", PursuitRecipe::algorithmName},
        {"pursuit_variant_count", PursuitRecipe::variantCount},
        {"pursuit_planned_duration_seconds", plan.pursuitDurationSeconds()},
        {"pursuit_recipes", recipes},
        {"maximum_pursuit_speed_normalized_per_second", plan.maximumPursuitSpeed()},
    };
    if (!plan.pursuitRecipes.empty()) description["pursuit_variant_id"] = plan.pursuitRecipes.front().variantID;

    return Log::result(JSONText::pretty(description) + "\n");
}

}  // namespace HeadlessCommands
