#include "DavivEruZiv/CommandLine/HeadlessCommands.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "DavivEruZiv/CommandLine/DeviceListing.h"
#include "DivorCaptureEngine/FixtureSession.h"
#include "DivorCaptureEngine/SessionConfiguration.h"
#include "DivorMacCore/Foundation/JSONText.h"

namespace HeadlessCommands {

void runIfRequested(const Arguments& arguments) {
    // The fixture, onboarding, launch, upload and listing commands are added
    // here in their precedence as their services arrive.
    if (arguments.makeFixtureSession) {
        // Relative to the working directory, "." and ".." resolved, no trailing
        // separator, so the printed path is the folder's plain path.
        std::filesystem::path folder =
            std::filesystem::absolute(*arguments.makeFixtureSession).lexically_normal();
        while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
        FixtureSession::write(folder, arguments.fixtureFrames, 30, 320, 240);
        std::exit(0);
    }
    if (arguments.listMonitors) std::exit(DeviceListing::listMonitors());
    if (arguments.listCameras) std::exit(DeviceListing::listCameras());
}

void describe(const CollectionPlan& plan) {
    nlohmann::json recipes = nlohmann::json::array();
    for (const PursuitRecipe& recipe : plan.pursuitRecipes) recipes.push_back(SessionConfiguration::pursuitRecipeMetadata(recipe));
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

    const std::string text = JSONText::pretty(description) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace HeadlessCommands
