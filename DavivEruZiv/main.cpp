#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QSettings>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/CommandLine/HeadlessCommands.h"
#include "DavivEruZiv/CommandLine/RuntimeError.h"
#include "DavivEruZiv/Coordination/StandaloneCollectionDelegate.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"

namespace {

void printPlanSummary(const CollectionConfig& config, const CollectionPlan& plan) {
    Log::app("mode=" + config.mode + " head_bucket=" + config.headBucket);
    Log::app("seed=" + std::to_string(config.randomSeed));
    if (!plan.pursuitRecipes.empty()) {
        const PursuitRecipe& recipe = plan.pursuitRecipes.front();
        std::string order;
        for (const PursuitShape shape : recipe.order) order += (order.empty() ? "" : ",") + PursuitShapes::rawValue(shape);
        Log::app("pursuit variant=" + std::to_string(recipe.variantID) + " order=" + order +
                 " extent=" + recipe.extentProfile + " pace=" + recipe.paceProfile);
    }
    char figures[96];
    std::snprintf(figures, sizeof figures, "planned duration=%.1fs nominal frames=%d", plan.durationSeconds(),
                  plan.plannedFrames());
    Log::app(figures);
    Log::app("data_dir=" + config.dataDir);
}

}  // namespace

int main(int argc, char** argv) {
    // Each line reaches a terminal or a pipe as soon as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        const Arguments arguments = Arguments::parse(std::vector<std::string>(argv + 1, argv + argc));
        // The settings file (language, diagnostics) lives under these names.
        QCoreApplication::setOrganizationName("DavivEruZiv");
        QCoreApplication::setApplicationName("DavivEruZiv");
        Copy::chooseLanguageIfUnset(QSettings());
        HeadlessCommands::runIfRequested(arguments);

        const CollectionPlan plan = TargetGenerator(arguments.config).buildPlan();
        if (plan.frames.empty()) throw RuntimeError("No target timeline generated.");
        if (arguments.describePlan) {
            HeadlessCommands::describe(plan);
            return 0;
        }
        printPlanSummary(arguments.config, plan);
        if (arguments.onboarding.controlPlane) {
            // The participant application serves collections of a control
            // plane; this build records only without one.
            return 0;
        }
        StandaloneCollectionDelegate::blockTerminationSignals();
        // Qt gets no options of its own: every argument was ours and checked.
        int qtArgc = 1;
        QApplication application(qtArgc, argv);
        StandaloneCollectionDelegate delegate(arguments.config, plan);
        delegate.install();
        return QApplication::exec();
    } catch (const std::exception& error) {
        Log::app(error.what());
        return 1;
    }
}
